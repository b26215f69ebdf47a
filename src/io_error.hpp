#pragma once
// I/O errors as values: a coarse kind that callers branch on, and the platform's own text.

#include <cerrno>
#include <string>

#include <fmt/format.h>

enum class IoKind {
    NotFound,
    PermissionDenied,
    TimedOut,
    WouldBlock,
    Interrupted,
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    AddrInUse,
    AlreadyExists,
    ConnectionReset,
    Other,
};

struct IoError {
    IoKind kind = IoKind::Other;
    std::string text;
    // The file the error is about when that is not the one the caller named (write_private's
    // temporary file); empty otherwise. file_error names it in place of the caller's path.
    std::string file{};

    // The error of a failed system call, with the platform's wording.
    static IoError from_errno(int error);
    static IoError last() { return from_errno(errno); }
};

inline IoKind io_kind_of_errno(int error) {
    switch (error) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EAGAIN: return IoKind::WouldBlock;
        case EINTR: return IoKind::Interrupted;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EEXIST: return IoKind::AlreadyExists;
        case ECONNRESET:
        case EPIPE: return IoKind::ConnectionReset;
        case EINVAL: return IoKind::InvalidInput;
        default: return IoKind::Other;
    }
}

std::string errno_text(int error);


template <>
struct fmt::formatter<IoError> : fmt::formatter<std::string_view> {
    auto format(const IoError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
