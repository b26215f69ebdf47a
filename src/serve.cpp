#include "serve.hpp"

std::expected<void, IoError> run_serve(ServeArgs) {
    return std::unexpected(IoError{IoKind::Other, "serve is not built yet"});
}
