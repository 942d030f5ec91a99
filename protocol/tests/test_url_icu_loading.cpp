// A program linked against the shared libraries maps ICU only once a host needs IDNA, so cmdgate's
// start and its ASCII request URLs never pay for ICU's libraries and data.
#include <link.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "url/url.h"

namespace {

bool icu_is_mapped() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (std::string_view(info->dlpi_name).find("libicuuc.so") != std::string_view::npos) {
                *static_cast<bool*>(data) = true;
            }
            return 0;
        },
        &found);
    return found;
}

TEST(IcuLoading, OnlyAHostThatNeedsIdnaLoadsIcu) {
    ASSERT_FALSE(icu_is_mapped()) << "the test program itself links ICU";
    for (const char* ascii : {"vok://x", "https://Example.COM/a?cmd=b", "vok://os/x?apps=a,b"}) {
        ASSERT_TRUE(vok::url::parse_url(ascii).ok()) << ascii;
    }
    EXPECT_FALSE(icu_is_mapped()) << "an ASCII host without \"xn--\" labels loaded ICU";

    auto idna = vok::url::parse_url(
        "https://B\xC3\xBC"
        "cher.example/");
    ASSERT_TRUE(idna.ok());
    EXPECT_EQ(idna->hostname(), "xn--bcher-kva.example");
    EXPECT_TRUE(icu_is_mapped());
}

}  // namespace
