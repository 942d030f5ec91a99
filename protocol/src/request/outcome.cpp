#include "request/outcome.h"

#include <type_traits>

namespace vok::request {
namespace {

Verdict weigh(const RequestRecord& r) {
    if (r.failure) return Verdict::Failed;
    if (r.replay) return Verdict::Replayed;
    if (r.refusal) return Verdict::Refused;
    if (r.package || !r.fixes.empty()) return Verdict::Ran;
    return Verdict::NothingToRun;
}

}  // namespace

void add_step(RequestRecord& record, const Step& step) {
    std::visit(
        [&record](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, CertificatePathRead>) {
                record.certificate_path = s.path;
            } else if constexpr (std::is_same_v<S, CertificateChecked>) {
                record.certificate = s;
            } else if constexpr (std::is_same_v<S, Refused>) {
                record.refusal = s;
            } else if constexpr (std::is_same_v<S, PackageStarting>) {
                record.package = PackageRun{s, std::nullopt};
            } else if constexpr (std::is_same_v<S, TerminalEnded>) {
                if (record.package) record.package->terminal = s.status;
            } else if constexpr (std::is_same_v<S, FixStarting>) {
                record.fixes.push_back({s.name, std::nullopt});
            } else if constexpr (std::is_same_v<S, FixEnded>) {
                if (!record.fixes.empty()) record.fixes.back().status = s.status;
            } else if constexpr (std::is_same_v<S, Replayed>) {
                record.replay = s;
            } else {
                static_assert(std::is_same_v<S, Failed>, "every step has its place in the record");
                record.failure = s;
            }
        },
        step);
    record.verdict = weigh(record);
}

void RecordingObserver::step(const Step& step) {
    add_step(record_, step);
    next_.step(step);
}

}  // namespace vok::request
