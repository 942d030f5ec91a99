// ICU's common library, loaded on first use by the parts that need Unicode's data only for text
// outside ASCII (internationalised hosts, shown lines), so a run on ASCII maps no ICU.
#pragma once
#include <dlfcn.h>
#include <unicode/uvernum.h>

// ICU's headers rename every entry point to carry the library's major version (uidna_close is
// uidna_close_72), and its soname carries the same number, so both names come from the headers
// the program was built with; the library loaded is the one it was built against.
#define VOK_ICU_NAME2(x) #x
#define VOK_ICU_NAME(x) VOK_ICU_NAME2(x)

namespace vok::icu {

inline constexpr const char* UC_SONAME = "libicuuc.so." U_ICU_VERSION_SHORT;

/// ICU's common library, opened on the first call and kept for the rest of the run (ICU registers
/// clean-up of its own, so it is never unloaded); nullptr when it cannot be loaded.
inline void* uc_library() {
    static void* const LIBRARY = dlopen(UC_SONAME, RTLD_NOW | RTLD_LOCAL);
    return LIBRARY;
}

/// Sets `out` to the entry point `name` (a VOK_ICU_NAME) of `library`; false when it has none.
template <class F>
bool find(void* library, const char* name, F& out) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<F>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's contract
    return true;
}

}  // namespace vok::icu
