// Reading the public conformance data (Wycheproof, Web Platform Tests) in tests.
//
// Link nlohmann_json::nlohmann_json (find_package(nlohmann_json 3.11 REQUIRED) in the test's
// .cmake file). The data folder is VOK_TESTDATA_DIR (protocol/tests/data), given to every test by
// vok_add_unit_test; a missing or unreadable file fails the test that reads it.
#pragma once
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vok::test {

/// Parses the JSON file at `relative` (e.g. "wycheproof/rsa_oaep_misc_test.json") under the
/// data folder. Throws std::runtime_error naming the full path when the file is missing,
/// unreadable or not JSON, so the test fails with the reason rather than passing on nothing.
inline nlohmann::json read_testdata_json(std::string_view relative) {
    const std::filesystem::path path = std::filesystem::path{VOK_TESTDATA_DIR} / std::string(relative);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open conformance data file " + path.string());
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("conformance data file " + path.string() + " is not valid JSON: " + e.what());
    }
}

/// Bytes from a lower- or upper-case hex string (Wycheproof's msg, ct, label fields).
/// Throws std::runtime_error on an odd length or a non-hex character.
inline std::string hex_to_bytes(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) throw std::runtime_error("odd-length hex string in conformance data");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("bad hex character in conformance data");
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

}  // namespace vok::test
