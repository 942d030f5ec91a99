// The holders of secrets (common/secure.h): nothing turns a secret into a plain string or copies
// it, data() is never null, and every buffer they give back to the heap is wiped first.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/secure.h"
#include "freed_blocks.h"

namespace {

using vok::SecureArray;
using vok::SecureBytes;
using vok::SecureString;

// `std::string copy(secret);` and its relatives must not compile.
static_assert(!std::is_constructible_v<std::string, const SecureString&>);
static_assert(!std::is_constructible_v<std::string, SecureString&&>);
static_assert(!std::is_convertible_v<const SecureString&, std::string>);
static_assert(!std::is_convertible_v<const SecureString&, std::string_view>);
static_assert(!std::is_assignable_v<std::string&, const SecureString&>);
static_assert(!std::is_copy_constructible_v<SecureString> && !std::is_copy_assignable_v<SecureString>);
static_assert(std::is_nothrow_move_constructible_v<SecureString> && std::is_nothrow_move_assignable_v<SecureString>);
static_assert(std::is_constructible_v<SecureString, std::string_view>);

static_assert(!std::is_copy_constructible_v<SecureArray<32>> && !std::is_copy_assignable_v<SecureArray<32>>);
static_assert(std::is_nothrow_move_constructible_v<SecureArray<32>> &&
              std::is_nothrow_move_assignable_v<SecureArray<32>>);

// A secret long enough that no string keeps it inside the object.
constexpr std::string_view SECRET = "correct horse battery staple, and then some more words";

TEST(SecureString, DataIsNeverNull) {
    SecureString empty;
    const SecureString& as_const = empty;
    EXPECT_NE(empty.data(), nullptr);
    EXPECT_NE(as_const.data(), nullptr);
    EXPECT_EQ(as_const.data()[0], '\0');
    EXPECT_NE(empty.view().data(), nullptr);
    EXPECT_NE(empty.bytes().data(), nullptr);

    SecureString text(SECRET);
    text.clear();
    EXPECT_NE(text.data(), nullptr);
    SecureString moved(SECRET);
    SecureString taker(std::move(moved));
    EXPECT_NE(moved.data(), nullptr);  // NOLINT(bugprone-use-after-move): what a moved-from holder gives
}

TEST(SecureString, ReadsThroughViewAndMoves) {
    SecureString text(SECRET.substr(0, 7));
    text.append(SECRET.substr(7));
    EXPECT_EQ(text.view(), SECRET);
    EXPECT_EQ(text.size(), SECRET.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(text.bytes().data()), text.bytes().size()), SECRET);

    SecureString taker;
    taker = std::move(text);
    EXPECT_EQ(taker.view(), SECRET);
}

TEST(SecureArray, MoveTakesTheBytesAndClearsTheSource) {
    SecureArray<4> a;
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::uint8_t>(i + 1);
    SecureArray<4> b(std::move(a));
    EXPECT_EQ(b.view()[3], 4);
    for (std::uint8_t v : a.view()) EXPECT_EQ(v, 0);  // NOLINT(bugprone-use-after-move)
    SecureArray<4> c;
    c = std::move(b);
    EXPECT_EQ(c.view()[0], 1);
    for (std::uint8_t v : b.view()) EXPECT_EQ(v, 0);  // NOLINT(bugprone-use-after-move)
}

// Growth moves the characters to a new buffer; the old one goes back to the heap wiped, and so
// does the last one when the holder goes. A plain string, the control, leaves the text behind.
TEST(Wiping, NoReleasedBufferHoldsTheSecret) {
    {
        vok::test::FreedBlockLog log;
        {
            SecureString text;
            for (char c : SECRET) text.push_back(c);  // several reallocations
            SecureBytes bytes(SECRET.begin(), SECRET.end());
            bytes.insert(bytes.end(), SECRET.begin(), SECRET.end());
            SecureString moved(std::move(text));
        }
        log.stop();
        EXPECT_GT(log.blocks(), 2u);
        EXPECT_FALSE(log.contains_piece_of(SECRET));
    }
    vok::test::FreedBlockLog control;
    { std::string careless(SECRET); }
    control.stop();
    EXPECT_TRUE(control.contains_piece_of(SECRET));
}

}  // namespace
