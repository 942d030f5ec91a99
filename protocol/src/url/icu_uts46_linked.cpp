/*
 * Hands out ICU functions bound at link time, never nullptr.
 */
#include "url/icu_uts46.h"

namespace vok::url::detail {

const Uts46Api* uts46_api() {
    static constexpr Uts46Api API{uidna_openUTS46, uidna_close, uidna_nameToASCII_UTF8};
    return &API;
}

}  // namespace vok::url::detail
