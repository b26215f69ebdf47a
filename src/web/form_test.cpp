/*
 * Exercises the form parser in three steps: decoding of ordinary and odd input, the empty body,
 * and a table that sets each limit beside the first input past it. The table also fixes which
 * error wins when an input breaks more than one rule.
 */
#include "web/form.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(Form, DecodesNamesAndValues) {
    // Six fields from seven pieces, as the empty one between "&&" is dropped. "d" has no "=" and
    // still counts, with an empty value. "%3D" is decoded after the split, so it stays part of the
    // value of "f".
    auto form = Form::parse("a=1&b=x+y%21&&c=&d&e=%zz%4&f=a%3Db");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->get("a"), "1");
    EXPECT_EQ(form->get("b"), "x y!");
    EXPECT_EQ(form->get("c"), "");
    EXPECT_EQ(form->get("d"), "");
    EXPECT_EQ(form->get("e"), "%zz%4");  // escapes that are not two hex digits stay as they are
    EXPECT_EQ(form->get("f"), "a=b");
    EXPECT_EQ(form->get("g"), std::nullopt);
    EXPECT_EQ(form->fields().size(), 6u);
}

TEST(Form, EmptyBodyIsAnEmptyForm) {
    auto form = Form::parse("");
    ASSERT_TRUE(form.has_value());
    EXPECT_TRUE(form->fields().empty());
}

TEST(Form, LimitsAtTheirBoundaries) {
    // Builds distinct names so that no duplicate error gets in the way: fields(3) is
    // "f0=v&f1=v&f2=v".
    const auto fields = [](int n) {
        std::string body;
        for (int i = 0; i < n; ++i) {
            body += (i ? "&f" : "f") + std::to_string(i) + "=v";
        }
        return body;
    };
    // Three raw bytes for each decoded one, to show that limits count decoded bytes.
    const auto escaped = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += "%41";
        }
        return s;
    };
    struct Case {
        std::string label;
        std::string body;
        std::optional<FormError> error;
    };
    // The piece cases sit on either side of 6241: "v=" and 6239 plus signs pass the piece check
    // and fail as a value, one more fails as a piece. 2049 escaped bytes make a piece of only
    // 6149, so there the value limit answers.
    const Case cases[] = {
        {"12 fields", fields(12), std::nullopt},
        {"13 fields", fields(13), FormError::TooManyFields},
        {"12 fields and empty pieces", fields(12) + "&&&", std::nullopt},
        {"32-byte name", std::string(32, 'n') + "=v", std::nullopt},
        {"33-byte name", std::string(33, 'n') + "=v", FormError::NameTooLong},
        {"escaped name of 32 bytes", std::string(30, 'n') + "%41%42=v", std::nullopt},
        {"2048-byte value", "v=" + std::string(2048, 'x'), std::nullopt},
        {"2049-byte value", "v=" + std::string(2049, 'x'), FormError::ValueTooLong},
        {"value of 2048 escaped bytes", "v=" + escaped(2048), std::nullopt},
        {"value of 2049 escaped bytes", "v=" + escaped(2049), FormError::ValueTooLong},
        {"piece of 6241 bytes", "v=" + std::string(6239, '+'), FormError::ValueTooLong},
        {"piece of 6242 bytes", "v=" + std::string(6240, '+'), FormError::PieceTooLong},
        {"duplicate", "a=1&b=2&a=3", FormError::DuplicateName},
        {"duplicate by escape", "a=1&%61=2", FormError::DuplicateName},
        {"bad utf-8 value", "a=%FF", FormError::NotUtf8},
        {"bad utf-8 name", "%C3=1", FormError::NotUtf8},
        {"replacement character", "a=%EF%BF%BD", FormError::NotUtf8},
        {"good utf-8", "a=%C3%A9t%C3%A9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto form = Form::parse(c.body);
        // A case without an error expects success; the label tells which row failed.
        if (c.error) {
            ASSERT_FALSE(form.has_value()) << c.label;
            EXPECT_EQ(form.error(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(form.has_value()) << c.label;
        }
    }
}

}  // namespace
}  // namespace web
