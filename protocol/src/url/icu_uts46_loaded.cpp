#include <dlfcn.h>

#include "url/icu_uts46.h"

// ICU's headers rename every entry point to carry the library's major version (uidna_close is
// uidna_close_72), and its soname carries the same number, so both names come from the headers
// the program was built with; the library loaded is the one it was built against.
#define VOK_ICU_NAME2(x) #x
#define VOK_ICU_NAME(x) VOK_ICU_NAME2(x)

namespace vok::url::detail {
namespace {

constexpr const char* ICU_UC_SONAME = "libicuuc.so." U_ICU_VERSION_SHORT;

template <class F>
bool find(void* library, const char* name, F& out) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<F>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's contract
    return true;
}

}  // namespace

const Uts46Api* uts46_api() {
    // Loaded once, on the first internationalised host, and kept for the rest of the run; ICU
    // registers clean-up of its own, so the library is never unloaded.
    static const Uts46Api* const API = []() -> const Uts46Api* {
        static Uts46Api api{};
        void* library = dlopen(ICU_UC_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        if (!find(library, VOK_ICU_NAME(uidna_openUTS46), api.open) ||
            !find(library, VOK_ICU_NAME(uidna_close), api.close) ||
            !find(library, VOK_ICU_NAME(uidna_nameToASCII_UTF8), api.name_to_ascii)) {
            return nullptr;
        }
        return &api;
    }();
    return API;
}

}  // namespace vok::url::detail
