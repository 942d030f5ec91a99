#include "request/transcript.h"

#include <type_traits>

#include "request/result_texts.h"

namespace vok::request {
namespace {

void print_refusal(std::ostream& out, const Refused& r) {
    switch (r.reason) {
    case RefusalReason::NoPath:
        return;
    case RefusalReason::NoCertificate:
        out << texts::NO_CERTIFICATE << '\n';
        return;
    case RefusalReason::NoCommand:
        out << texts::NO_COMMAND << '\n';
        return;
    case RefusalReason::InvalidCertificate:
        out << texts::INVALID_CERTIFICATE << '\n' << r.detail << '\n';
        return;
    case RefusalReason::DecryptionFailure:
        out << texts::UNABLE_TO_DECRYPT << '\n' << r.detail << '\n';
        return;
    case RefusalReason::InvalidOperation:
        out << texts::INVALID_OPERATION << r.detail << '\n';
        return;
    case RefusalReason::InvalidPackageName:
        out << texts::INVALID_PACKAGE_NAME << '\n';
        return;
    }
}

}  // namespace

void print_failure_report(std::ostream& out, std::ostream& err, std::string_view diagnostic) {
    out.flush();
    err << texts::FAILURE_PREFIX << diagnostic << std::endl;
}

void TranscriptPrinter::step(const Step& step) {
    std::visit(
        [this](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, CertificatePathRead>) {
                out_ << texts::CERT_PATH << s.path << '\n';
            } else if constexpr (std::is_same_v<S, CertificateChecked>) {
                out_ << (s.verified ? texts::CERTIFICATE_VERIFIED : texts::CERTIFICATE_NOT_VERIFIED) << '\n'
                     << std::flush;
            } else if constexpr (std::is_same_v<S, Refused>) {
                print_refusal(out_, s);
            } else if constexpr (std::is_same_v<S, PackageStarting>) {
                if (takes_package_names(s.action)) {
                    std::string progress = s.list;
                    for (char& c : progress) {
                        if (c == ',') c = ' ';
                    }
                    out_ << texts::INSTALLING << progress << '\n';
                }
                out_.flush();
            } else if constexpr (std::is_same_v<S, FixStarting>) {
                out_.flush();
            } else if constexpr (std::is_same_v<S, Failed>) {
                print_failure_report(out_, err_, s.diagnostic);
            } else {
                // The ends of command lines and a replay print nothing of their own.
                static_assert(std::is_same_v<S, TerminalEnded> || std::is_same_v<S, FixEnded> ||
                              std::is_same_v<S, Replayed>);
            }
        },
        step);
}

}  // namespace vok::request
