#pragma once
// The news text that `serve --news` publishes: checked once at start-up, then served by the QoS
// HTTP service at "/news" between the markers the game looks for.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxNewsBytes = 1024;

struct NewsError {
    enum class Kind {
        Empty,    // "news text is empty"
        TooLong,  // "news text is longer than 1024 bytes"
        BadText,  // "news text holds control characters or the markers \"%}\"/\"%{\""
    };
    Kind kind;

    std::string to_string() const;
    bool operator==(const NewsError&) const = default;
};

class News {
  public:
    // Refuses, in this order: a text that is empty once white space is trimmed from both ends; one
    // over 1024 bytes; one that is not UTF-8, holds a control character other than the line feed
    // (U+0000..U+001F, U+007F..U+009F) or contains either page marker. Keeps the text untrimmed.
    static std::expected<News, NewsError> create(std::string_view text);

    const std::string& text() const { return text_; }
    // The body of the news page: "%}", the text, "%{".
    std::string page() const;

  private:
    explicit News(std::string_view text) : text_(text) {}
    std::string text_;
};

template <>
struct fmt::formatter<NewsError> : fmt::formatter<std::string_view> {
    auto format(const NewsError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
