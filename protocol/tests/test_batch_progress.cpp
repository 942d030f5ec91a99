// The progress line's text.
#include <gtest/gtest.h>

#include "bin/cmdmint/batch_progress.h"

namespace {

TEST(Progress, TheShareOfTheFileReadOrJustTheCount) {
    using vok::cmdmint::progress_text;
    EXPECT_EQ(progress_text(1200, 0.375, 30000, false), "\rminted 1200 (37%), 30000/s\033[K");
    EXPECT_EQ(progress_text(300, 1.0, 12, true), "\rminted 300 (100%), 12/s\033[K\n");
    EXPECT_EQ(progress_text(5, 1.7, 1, false), "\rminted 5 (100%), 1/s\033[K");  // a file that grew
    EXPECT_EQ(progress_text(42, std::nullopt, 7, true), "\rminted 42, 7/s\033[K\n");
}

}  // namespace
