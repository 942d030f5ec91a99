// The one DER reader (common/der.h), called directly: lengths in their shortest definite form,
// INTEGERs in theirs, and nothing taken from the input when an element is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/der.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace der = vok::der;

Bytes with_content(Bytes head, std::size_t n) {
    head.insert(head.end(), n, 0x5A);
    return head;
}

TEST(Der, LengthForms) {
    struct Case {
        const char* name;
        Bytes in;
        std::optional<std::size_t> content;  // nothing: refused
    } cases[] = {
        {"empty content", {0x04, 0x00}, 0},
        {"short form", with_content({0x04, 0x03}, 3), 3},
        {"short form, 127", with_content({0x04, 0x7F}, 127), 127},
        {"long form, 128", with_content({0x04, 0x81, 0x80}, 128), 128},
        {"long form, two bytes", with_content({0x04, 0x82, 0x01, 0x00}, 256), 256},
        {"long form where the short one was due", with_content({0x04, 0x81, 0x7F}, 127), std::nullopt},
        {"long form with a leading zero byte", with_content({0x04, 0x82, 0x00, 0x80}, 128), std::nullopt},
        {"indefinite length", {0x04, 0x80, 0x00, 0x00}, std::nullopt},
        {"content cut off", with_content({0x04, 0x05}, 4), std::nullopt},
        {"length bytes cut off", {0x04, 0x82, 0x01}, std::nullopt},
        {"more length bytes than a size holds", with_content({0x04, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0), std::nullopt},
        {"tag only", {0x04}, std::nullopt},
        {"nothing", {}, std::nullopt},
        {"another tag", {0x02, 0x01, 0x00}, std::nullopt},
    };
    for (const auto& c : cases) {
        der::ByteSpan in = c.in;
        auto content = der::take(in, der::OCTET_STRING);
        ASSERT_EQ(content.has_value(), c.content.has_value()) << c.name;
        if (content) {
            EXPECT_EQ(content->size(), *c.content) << c.name;
            EXPECT_TRUE(in.empty()) << c.name;
            EXPECT_EQ(content->data() + content->size(), c.in.data() + c.in.size()) << c.name;
        } else {
            EXPECT_EQ(in.size(), c.in.size()) << c.name << ": a refused element takes nothing";
        }
    }
}

TEST(Der, TakesOneElementAtATime) {
    const Bytes in_bytes = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0xAA, 0xFF};
    der::ByteSpan in = in_bytes;
    auto sequence = der::take(in, der::SEQUENCE);
    ASSERT_TRUE(sequence);
    EXPECT_EQ(in.size(), 1u);  // what follows the element stays
    EXPECT_TRUE(der::take_small_integer(*sequence, 5));
    auto octets = der::take(*sequence, der::OCTET_STRING);
    ASSERT_TRUE(octets);
    EXPECT_EQ(Bytes(octets->begin(), octets->end()), Bytes{0xAA});
    EXPECT_TRUE(sequence->empty());
    EXPECT_EQ(der::context(0), 0xA0);
    EXPECT_EQ(der::context(1), 0xA1);
}

// Each INTEGER reader: the value's bytes without the sign byte, or a refusal.
TEST(Der, IntegerForms) {
    struct Case {
        const char* name;
        Bytes in;
        std::optional<Bytes> non_negative;  // nothing: refused
        bool positive;                      // whether take_positive_integer accepts it too
    } cases[] = {
        {"zero", {0x02, 0x01, 0x00}, Bytes{}, false},
        {"one", {0x02, 0x01, 0x01}, Bytes{0x01}, true},
        {"127", {0x02, 0x01, 0x7F}, Bytes{0x7F}, true},
        {"128 with its sign byte", {0x02, 0x02, 0x00, 0x80}, Bytes{0x80}, true},
        {"two bytes", {0x02, 0x02, 0x01, 0x00}, Bytes{0x01, 0x00}, true},
        {"a redundant leading 00", {0x02, 0x02, 0x00, 0x7F}, std::nullopt, false},
        {"zero in two bytes", {0x02, 0x02, 0x00, 0x00}, std::nullopt, false},
        {"negative", {0x02, 0x01, 0x80}, std::nullopt, false},
        {"negative with a redundant FF", {0x02, 0x02, 0xFF, 0x80}, std::nullopt, false},
        {"minus one", {0x02, 0x01, 0xFF}, std::nullopt, false},
        {"no content", {0x02, 0x00}, std::nullopt, false},
        {"not an INTEGER", {0x04, 0x01, 0x01}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        der::ByteSpan in = c.in;
        auto value = der::take_non_negative_integer(in);
        ASSERT_EQ(value.has_value(), c.non_negative.has_value()) << c.name;
        if (value) {
            EXPECT_EQ(Bytes(value->begin(), value->end()), *c.non_negative) << c.name;
            EXPECT_TRUE(in.empty()) << c.name;
        } else {
            EXPECT_EQ(in.size(), c.in.size()) << c.name;
        }
        der::ByteSpan again = c.in;
        EXPECT_EQ(der::take_positive_integer(again).has_value(), c.positive) << c.name;
        EXPECT_EQ(again.empty(), c.positive) << c.name;
    }
}

TEST(Der, SmallIntegerIsExactlyOneContentByte) {
    const Bytes one = {0x02, 0x01, 0x01};
    der::ByteSpan in = one;
    EXPECT_FALSE(der::take_small_integer(in, 0));
    EXPECT_EQ(in.size(), 3u);
    EXPECT_TRUE(der::take_small_integer(in, 1));
    EXPECT_TRUE(in.empty());
    const Bytes padded = {0x02, 0x02, 0x00, 0x01};
    der::ByteSpan p = padded;
    EXPECT_FALSE(der::take_small_integer(p, 1));
}

}  // namespace
