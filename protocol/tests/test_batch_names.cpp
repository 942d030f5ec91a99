// The duplicate check: each repeated name told on its own line, against the first.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bin/cmdmint/batch_minter.h"
#include "bin/cmdmint/batch_names.h"

namespace {

vok::cmdmint::NameMark mark(std::uint8_t tag, std::uint64_t line) {
    std::array<std::uint8_t, 32> digest{};
    digest.fill(tag);
    return vok::cmdmint::name_mark(digest, line);
}

TEST(NameMarks, EachRepeatAgainstTheFirstInLineOrder) {
    vok::cmdmint::NameMarks names;
    names.add({mark(1, 1), mark(2, 2), mark(1, 7)});
    names.add({mark(3, 8), mark(2, 9), mark(1, 4), mark(4, 10)});
    const auto doubles = names.take_doubles();
    ASSERT_EQ(doubles.size(), 3u);
    EXPECT_EQ(doubles[0].line, 4u);
    EXPECT_EQ(doubles[0].reason, "the name is also on line 1");
    EXPECT_EQ(doubles[1].line, 7u);
    EXPECT_EQ(doubles[1].reason, "the name is also on line 1");
    EXPECT_EQ(doubles[2].line, 9u);
    EXPECT_EQ(doubles[2].reason, "the name is also on line 2");
    EXPECT_TRUE(names.take_doubles().empty());
}

// Marks differ where the digests' first 96 bits do, and only there.
TEST(NameMarks, TheFirst96BitsOfTheDigest) {
    std::array<std::uint8_t, 32> a{}, b{};
    b[31] = 1;  // beyond the mark
    EXPECT_EQ(vok::cmdmint::name_mark(a, 1), vok::cmdmint::name_mark(b, 1));
    b[11] = 1;
    EXPECT_NE(vok::cmdmint::name_mark(a, 1), vok::cmdmint::name_mark(b, 1));
}

}  // namespace
