// Result (common/result.h): a value or a typed failure, and the conversions that make a failure
// from what a step has at hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "common/result.h"

namespace {

using vok::err;
using vok::Failure;
using vok::Result;

enum class Code { A, B };

Result<int, Code> half(int n) {
    if (n % 2 != 0) return err(Code::B);
    return n / 2;
}

// A string literal converts: no std::string(...) around a fixed text.
Result<int, std::string> refuse() { return err("no"); }

TEST(Result, HoldsAValueOrAFailure) {
    const auto ok = half(4);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 2);
    const auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Code::B);
    EXPECT_EQ(refuse().error(), "no");
}

TEST(Result, MovesOutWhatItHolds) {
    Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(7);
    std::unique_ptr<int> taken = std::move(owned).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 7);

    Result<std::unique_ptr<int>, std::string> failed = err("gone");
    EXPECT_FALSE(failed.ok());
    const std::string text = std::move(failed).error();
    EXPECT_EQ(text, "gone");
}

TEST(Result, ArrowReachesTheValue) {
    Result<std::string, Code> r = std::string("abc");
    EXPECT_EQ(r->size(), 3u);
}

// Only a failure the result's error type can be made from converts.
static_assert(std::is_constructible_v<Result<int, std::string>, vok::Err<const char*>>);
static_assert(!std::is_constructible_v<Result<int, Code>, vok::Err<std::string>>);
static_assert(!std::is_convertible_v<Result<int, Code>, int>, "a result is never read as its value unchecked");

TEST(Failure, KindsAndTexts) {
    const Failure refusal = Failure::refusal("nothing to do");
    const Failure fatal = Failure::fatal("cannot read x");
    EXPECT_FALSE(refusal.is_fatal());
    EXPECT_TRUE(fatal.is_fatal());
    EXPECT_EQ(refusal.text, "nothing to do");
    EXPECT_EQ(fatal.kind, Failure::Kind::Fatal);
}

}  // namespace
