// A signed-integer overflow on purpose, for the test that the fuzz build stops at the first
// sanitizer report instead of printing it and going on.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(std::int32_t)) return 0;
    std::int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    volatile std::int32_t sum = value + 1;  // overflows for INT32_MAX
    (void)sum;
    return 0;
}
