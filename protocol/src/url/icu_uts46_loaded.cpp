#include "common/icu_library.h"
#include "url/icu_uts46.h"

namespace vok::url::detail {

const Uts46Api* uts46_api() {
    // Looked up once, on the first internationalised host.
    static const Uts46Api* const API = []() -> const Uts46Api* {
        static Uts46Api api{};
        void* library = icu::uc_library();
        if (library == nullptr) return nullptr;
        if (!icu::find(library, VOK_ICU_NAME(uidna_openUTS46), api.open) ||
            !icu::find(library, VOK_ICU_NAME(uidna_close), api.close) ||
            !icu::find(library, VOK_ICU_NAME(uidna_nameToASCII_UTF8), api.name_to_ascii)) {
            return nullptr;
        }
        return &api;
    }();
    return API;
}

}  // namespace vok::url::detail
