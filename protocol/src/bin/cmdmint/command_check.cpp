#include "bin/cmdmint/command_check.h"

#include "bin/cmdmint/catalogue_check.h"

namespace vok::cmdmint {

std::optional<std::string> command_fault(const request::PlainCheck& check, std::string_view catalogue) {
    using request::PlainVerdict;
    const std::string detail = quoted(check.detail);
    switch (check.verdict) {
    case PlainVerdict::Runs:
        return std::nullopt;
    case PlainVerdict::NotAUrl:
        return "the command is not an absolute URL (" + check.detail + "); cmdgate would end with status 101";
    case PlainVerdict::OtherScheme:
        return "the command's scheme is " + detail + ", not \"vok\"; cmdgate would do nothing";
    case PlainVerdict::NoOperation:
        return std::string("the command names no operation (vok://OPERATION/...); cmdgate would do nothing");
    case PlainVerdict::UnknownOperation:
        return "the operation " + detail + " is not one cmdgate knows; it would refuse it (INVALID OPERATION)";
    case PlainVerdict::UnknownAction:
        return "the path " + detail +
               " is no package action (/install, /i, /remove, /r, /update, /u); cmdgate would do nothing";
    case PlainVerdict::NoPackageNames:
        return std::string("the command names no package (apps=NAME,...); cmdgate would install or remove nothing");
    case PlainVerdict::InvalidPackageName:
        return "the package name " + detail +
               " begins with \"-\" or holds a NUL; cmdgate would refuse it (Invalid package name.)";
    case PlainVerdict::NothingDefined:
        return "the operation " + detail + " does nothing in cmdgate";
    case PlainVerdict::NoFixNamed:
        return std::string("the command names no fix (ops=NAME,...); cmdgate would do nothing");
    case PlainVerdict::UnknownFix:
        return "the fix " + detail + " is not in " + std::string(catalogue) + "; cmdgate would skip it";
    }
    return std::string("the command cannot be checked");
}

}  // namespace vok::cmdmint
