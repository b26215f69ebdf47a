#include "capture.hpp"

std::expected<void, std::string> run_capture(const CaptureArgs&) {
    return std::unexpected(std::string("capture is not built yet"));
}
