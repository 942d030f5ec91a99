// Which code points a shown line replaces, from Unicode's own data as ICU carries it. ICU's
// common library is loaded on the first code point outside ASCII, as the URL parser loads it
// for an internationalised host, so a notification of plain ASCII maps no ICU.
#include <unicode/uchar.h>

#include "bin/cmdgate-notify/notification.h"
#include "common/icu_library.h"

namespace vok::notify {
namespace {

struct UcharApi {
    decltype(&u_charType) char_type;
    decltype(&u_hasBinaryProperty) has_binary_property;
};

// Loaded once and kept for the rest of the run; nullptr when ICU cannot be loaded.
const UcharApi* uchar_api() {
    static const UcharApi* const API = []() -> const UcharApi* {
        static UcharApi api{};
        void* library = icu::uc_library();
        if (library == nullptr) return nullptr;
        if (!icu::find(library, VOK_ICU_NAME(u_charType), api.char_type) ||
            !icu::find(library, VOK_ICU_NAME(u_hasBinaryProperty), api.has_binary_property))
            return nullptr;
        return &api;
    }();
    return API;
}

}  // namespace

bool is_hiding_code_point(char32_t c) noexcept {
    // In ASCII only the controls hide anything (Cc); no other class of the set has ASCII members.
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    const UcharApi* api = uchar_api();
    // Without Unicode's data nothing outside ASCII can be told safe to show.
    if (api == nullptr) return true;
    const auto code_point = static_cast<UChar32>(c);
    switch (static_cast<UCharCategory>(api->char_type(code_point))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_UNASSIGNED:           // Cn, noncharacters included
    case U_SURROGATE:            // Cs, never decoded from valid UTF-8
        return true;
    default:
        break;
    }
    return api->has_binary_property(code_point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0 ||
           api->has_binary_property(code_point, UCHAR_BIDI_CONTROL) != 0;
}

}  // namespace vok::notify
