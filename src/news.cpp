/*
 * Checks a news text and wraps it in the page markers. News::create is the way to get a checked
 * News: it runs the checks for emptiness, length and content in that order and reports the first
 * that fails. The emptiness and content checks both decode the text with code_points, because
 * white space and control characters are defined on code points, not bytes. page relies on those
 * checks and only joins the pieces.
 */
#include "news.hpp"

#include <optional>
#include <vector>

namespace {

// create refuses a text containing either marker, so a page has each of them exactly once, at its
// two ends.
constexpr std::string_view kPageStart = "%}";
constexpr std::string_view kPageEnd = "%{";

// The code points of a UTF-8 text, or nothing when it is not UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> points;
    // Each code point takes at least one byte, so this is enough for any text.
    points.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        // The lowest value that needs this many bytes; a smaller result is an overlong form.
        char32_t smallest = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
            smallest = 0x10000;
        } else {
            // A continuation byte without a lead (0x80 to 0xBF) or a byte from 0xF8 up.
            return std::nullopt;
        }
        // The sequence runs past the end: E2 82 announces three bytes but has two.
        if (text.size() - i < length) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 =
            // 0xE9.
            point = point << 6 | (next & 0x3F);
        }
        // C0 AF decodes to 0x2F, below the 0x80 that two bytes require, so it is refused.
        if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

// Unicode White_Space, the set that trimming a text removes.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Tab and carriage return are refused although they count as white space; only the line feed
// passes.
bool is_refused_control(char32_t c) {
    return (c <= 0x1F && c != 0x0A) || (c >= 0x7F && c <= 0x9F);
}

bool only_white_space(std::string_view text) {
    const auto points = code_points(text);
    if (!points) {
        // Not UTF-8: there is something other than white space, refused later as bad text.
        return false;
    }
    for (char32_t c : *points) {
        if (!is_white_space(c)) {
            return false;
        }
    }
    // An empty text has no code points and so ends here as well.
    return true;
}

bool is_bad_text(std::string_view text) {
    if (text.contains(kPageStart) || text.contains(kPageEnd)) {
        return true;
    }
    const auto points = code_points(text);
    if (!points) {
        return true;
    }
    for (char32_t c : *points) {
        if (is_refused_control(c)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string NewsError::to_string() const {
    switch (kind) {
        case Kind::Empty:
            return "news text is empty";
        case Kind::TooLong:
            return fmt::format("news text is longer than {} bytes", kMaxNewsBytes);
        case Kind::BadText:
            return fmt::format("news text holds control characters or the markers \"{}\"/\"{}\"",
                               kPageStart, kPageEnd);
    }
    // Reached only if kind holds a value outside the enumeration.
    return "news text error";
}

// The order decides which error is reported: 2000 spaces are Empty, not TooLong.
std::expected<News, NewsError> News::create(std::string_view text) {
    if (only_white_space(text)) {
        return std::unexpected(NewsError{NewsError::Kind::Empty});
    }
    // Counts bytes, not characters, so an é uses up two.
    if (text.size() > kMaxNewsBytes) {
        return std::unexpected(NewsError{NewsError::Kind::TooLong});
    }
    if (is_bad_text(text)) {
        return std::unexpected(NewsError{NewsError::Kind::BadText});
    }
    return News(text);
}

std::string News::page() const {
    std::string page;
    page.reserve(kPageStart.size() + text_.size() + kPageEnd.size());
    page.append(kPageStart).append(text_).append(kPageEnd);
    return page;
}
