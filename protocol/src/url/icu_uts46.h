// The three ICU functions the host parser needs for UTS #46, from ICU linked into the program or
// loaded on first use. Internal to the url module.
#pragma once
#include <unicode/uidna.h>

namespace vok::url::detail {

/// ICU's UTS #46 entry points. ASCII hosts never reach them, so a program linked against the
/// shared libraries maps ICU only for an internationalised host (icu_uts46_loaded.cpp); the
/// static cmdgate links them in (icu_uts46_linked.cpp). Which file a program gets is decided
/// per program by the url module's link rules (protocol/src/url/CMakeLists.txt).
struct Uts46Api {
    decltype(&uidna_openUTS46) open;
    decltype(&uidna_close) close;
    decltype(&uidna_nameToASCII_UTF8) name_to_ascii;
};

/// The entry points, or nullptr when ICU's library cannot be loaded.
const Uts46Api* uts46_api();

}  // namespace vok::url::detail
