/*
 * Pins down which texts News::create accepts, which error each refusal gives, the exact error
 * wording and the page layout. The table test goes through refusal, which reduces a result to the
 * error kind, or to nothing when the text was accepted.
 */
#include "news.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Kind = NewsError::Kind;

// For accepted texts it also checks that the text was kept byte for byte, so each passing row
// covers the lack of trimming too.
std::optional<Kind> refusal(std::string_view text) {
    auto news = News::create(text);
    if (news) {
        EXPECT_EQ(news->text(), text);
        return std::nullopt;
    }
    return news.error().kind;
}

TEST(News, ChecksInTheirOrder) {
    // Rows that break two rules fix the order of the checks: 1024 letters and a tab are TooLong,
    // not BadText. The 1024 and 1025 rows mark both sides of the limit.
    const std::pair<std::string, std::optional<Kind>> cases[] = {
        {"communism will win", std::nullopt},
        {"line one\nline two", std::nullopt},
        {"  kept untrimmed  ", std::nullopt},
        {"caf\xc3\xa9 \xe2\x82\xac", std::nullopt},
        {std::string(1024, 'n'), std::nullopt},
        {"", Kind::Empty},
        {"    ", Kind::Empty},
        {" \t\r\n ", Kind::Empty},
        {"\xc2\xa0\xe3\x80\x80", Kind::Empty},  // no-break and ideographic spaces
        {std::string(1025, 'n'), Kind::TooLong},
        {std::string(2000, ' '), Kind::Empty},  // emptiness is checked first
        {std::string(1024, 'n') + "\t", Kind::TooLong},
        {"tab\there", Kind::BadText},
        {"carriage\rreturn", Kind::BadText},
        {"delete\x7f", Kind::BadText},
        {"c1 \xc2\x85 control", Kind::BadText},
        {"c1 \xc2\x9f control", Kind::BadText},
        {"ends %} early", Kind::BadText},
        {"starts %{ late", Kind::BadText},
        {"%", std::nullopt},
        {"not utf-8 \xff", Kind::BadText},
        {"overlong \xc0\xaf", Kind::BadText},
        {"cut short \xe2\x82", Kind::BadText},
    };
    // The text is printed on failure to show which row went wrong.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(refusal(text), expected) << text;
    }
    // Kept out of the table because a plain literal would end at the NUL; the explicit length of 8
    // keeps all of "nul", the NUL and "byte".
    EXPECT_EQ(refusal(std::string("nul\0byte", 8)), Kind::BadText);
}

TEST(News, ErrorTexts) {
    EXPECT_EQ(NewsError{Kind::Empty}.to_string(), "news text is empty");
    EXPECT_EQ(NewsError{Kind::TooLong}.to_string(), "news text is longer than 1024 bytes");
    EXPECT_EQ(NewsError{Kind::BadText}.to_string(),
              "news text holds control characters or the markers \"%}\"/\"%{\"");
    // Goes through the fmt formatter rather than calling to_string directly.
    EXPECT_EQ(fmt::format("--news: {}", NewsError{Kind::Empty}), "--news: news text is empty");
}

TEST(News, PageWrapsTheTextInTheMarkers) {
    EXPECT_EQ(News::create("hello")->page(), "%}hello%{");
    EXPECT_EQ(News::create(" two\nlines ")->page(), "%} two\nlines %{");
}

}  // namespace
