// What happened to one request, as typed values: each step the pipeline reports to an observer
// at the moment it happens, and the record those steps add up to. Text is made from them at
// the edges (the transcript printer, the desktop notification), never read back.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "request/package_tools.h"

namespace vok::request {

/// How the shell of one command line ended: its exit status, 128 + the signal that ended it (as
/// a shell reports it), or not known when the wait found the child already reaped.
struct ShellStatus {
    int code = 0;
    bool known = true;

    bool is_zero() const noexcept { return known && code == 0; }
    friend bool operator==(const ShellStatus&, const ShellStatus&) = default;
};

enum class RefusalReason {
    NoPath,  // the request URL has an empty path: nothing to check, and nothing is printed
    NoCertificate,
    NoCommand,
    InvalidCertificate,
    DecryptionFailure,
    InvalidOperation,
    InvalidPackageName,
};

/// The refusal reasons of decrypt_command. KeyDamaged: the key file reads, but its numbers do
/// not belong together (a prime of another key in it, say); the transcript shows the same
/// reason line as ever ("internal error"), the desktop tells the user what it means.
enum class DecryptionFailure { DecryptionError, ExponentTooSmall, ExponentTooLarge, KeyDamaged };

enum class FailureKind {
    NoPrivateKey,   // the user's private key file does not exist
    HandledRecord,  // the URL handler's record of handled links cannot be read or written
    Other,
};

// The steps, in the order a run can report them.
struct CertificatePathRead {
    std::string path;
};
struct CertificateChecked {
    bool verified = false;
    std::array<std::uint8_t, 32> command_digest{};  // SHA-256 of the decoded encrypted command
};
struct Refused {
    RefusalReason reason = RefusalReason::NoCertificate;
    /// The reason line of an invalid certificate or a decryption failure (the fixed text of
    /// its code, made by the module that refused), the host of an invalid operation, the first
    /// refused package name; empty otherwise. Shown to people, never read to learn what
    /// happened: `reason` and `decryption` say that.
    std::string detail;
    DecryptionFailure decryption = DecryptionFailure::DecryptionError;  // for DecryptionFailure
};
struct PackageStarting {
    std::string operation;  // the plain command's host
    PackageAction action = PackageAction::Install;
    std::string tool;  // the tool's program
    std::string list;  // "apps" as given (install and remove)
    std::vector<std::string> names;
};
struct TerminalEnded {
    ShellStatus status;
};
struct FixStarting {
    std::string name;
};
struct FixEnded {
    std::string name;
    ShellStatus status;
};
struct Replayed {
    std::string handled_at;  // when the request was first handled, as shown to the user
};
struct Failed {
    FailureKind kind = FailureKind::Other;
    std::string diagnostic;
};

using Step = std::variant<CertificatePathRead, CertificateChecked, Refused, PackageStarting, TerminalEnded, FixStarting,
                          FixEnded, Replayed, Failed>;

/// The answer to "may this request run its first command line now?".
struct Admitted {};
using Admission = std::variant<Admitted, Replayed, Failed>;

class RequestObserver {
public:
    virtual ~RequestObserver() = default;
    /// Called as each step happens; a Failed step ends the run.
    virtual void step(const Step& step) = 0;
    /// Asked once per request, just before its first command line runs. Any answer but
    /// Admitted stops the request there: nothing runs, and the answer is its last step.
    virtual Admission admit() { return Admitted{}; }
};

/// The final verdict of a request.
enum class Verdict { NothingToRun, Ran, Refused, Replayed, Failed };

struct PackageRun {
    PackageStarting started;
    std::optional<ShellStatus> terminal;  // how the terminal line's shell ended, once it has
};

struct FixRun {
    std::string name;
    std::optional<ShellStatus> status;  // nothing while it runs, or when its shell never started
};

/// What the steps of one request add up to.
struct RequestRecord {
    Verdict verdict = Verdict::NothingToRun;
    std::optional<std::string> certificate_path;
    std::optional<CertificateChecked> certificate;
    std::optional<Refused> refusal;
    std::optional<PackageRun> package;
    std::vector<FixRun> fixes;
    std::optional<Replayed> replay;
    std::optional<Failed> failure;
};

/// Adds `step` to `record`. The verdict follows: a failure outweighs everything, then a replay,
/// a refusal, and a command line that started.
void add_step(RequestRecord& record, const Step& step);

/// Collects the steps into a record and passes every call on to `next`.
class RecordingObserver : public RequestObserver {
public:
    explicit RecordingObserver(RequestObserver& next) : next_(next) {}
    void step(const Step& step) override;
    Admission admit() override { return next_.admit(); }
    const RequestRecord& record() const noexcept { return record_; }

private:
    RequestObserver& next_;
    RequestRecord record_;
};

}  // namespace vok::request
