#include "io_error.hpp"

#include <cstring>

std::string errno_text(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error);
}

namespace {

// Time-outs are what a waiting socket reports most, so their texts are made once.
const std::string& timeout_text(int error) {
    static const std::string would_block = errno_text(EAGAIN);
    static const std::string timed_out = errno_text(ETIMEDOUT);
    return error == ETIMEDOUT ? timed_out : would_block;
}

}  // namespace

IoError IoError::from_errno(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
        return IoError{io_kind_of_errno(error), timeout_text(error)};
    }
    return IoError{io_kind_of_errno(error), errno_text(error)};
}
