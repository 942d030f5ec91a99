#include "request/request.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "common/utf8.h"
#include "request/request_url.h"
#include "rsa_sec/rsa_sec.h"

namespace vok::request {
namespace {

// decrypt_command's refusals as the record names them.
DecryptionFailure decryption_failure(rsa_sec::Error code) {
    switch (code) {
    case rsa_sec::Error::ExponentTooSmall:
        return DecryptionFailure::ExponentTooSmall;
    case rsa_sec::Error::ExponentTooLarge:
        return DecryptionFailure::ExponentTooLarge;
    case rsa_sec::Error::KeyDamaged:
        return DecryptionFailure::KeyDamaged;
    case rsa_sec::Error::Decryption:
    default:  // the key file codes are failure reports and never come here
        return DecryptionFailure::DecryptionError;
    }
}

// The key reader's failure does not say why the file could not be opened; the file's absence
// is what a user who never pressed START meets, and what the handler explains.
FailureKind key_failure_kind(const std::string& key_path) {
    if (::access(key_path.c_str(), F_OK) != 0 && errno == ENOENT) return FailureKind::NoPrivateKey;
    return FailureKind::Other;
}

// One run from the request text to the plain command handed to execution; a failure report is
// returned, everything else has been reported.
Result<Unit, Failure> run_request(std::string_view request_text, const RequestFiles& files, RequestObserver& observer,
                                  const ShellRunner& shell, FailureKind& failure_kind) {
    auto request = split_request_url(request_text);
    if (!request) return err(Failure::fatal(std::move(request).error()));

    const std::string& path = request->path;
    observer.step(CertificatePathRead{path});

    if (path.empty()) {
        observer.step(Refused{RefusalReason::NoPath, {}, {}});
        return Unit{};
    }
    const auto cert_text = certificate_text(path);
    if (!cert_text) {
        observer.step(Refused{RefusalReason::NoCertificate, {}, {}});
        return Unit{};
    }
    auto certificate = decode_request_text(*cert_text);
    if (!request->command_text) {
        observer.step(Refused{RefusalReason::NoCommand, {}, {}});
        return Unit{};
    }
    auto encrypted = decode_request_text(*request->command_text);
    if (!certificate) return err(Failure::fatal("cannot decode the certificate: " + certificate.error()));
    if (!encrypted) return err(Failure::fatal("cannot decode the encrypted command: " + encrypted.error()));

    auto checked = bip32_sec::verify_certificate(*certificate, *encrypted, files.maker_key_path);
    if (!checked) return err(Failure::fatal(checked.error().diagnostic()));
    observer.step(CertificateChecked{checked->verified, checked->command_digest});
    if (!checked->verified) {
        observer.step(Refused{
            RefusalReason::InvalidCertificate, std::string(bip32_sec::error_text(bip32_sec::Error::NotVerified)), {}});
        return Unit{};
    }

    if (!files.private_key_path) return err(Failure::fatal("cannot find the home folder"));
    auto plain = rsa_sec::decrypt_command(std::move(encrypted).value(), *files.private_key_path);
    if (!plain) {
        const rsa_sec::Error code = plain.error().code;
        if (!rsa_sec::is_refusal(code)) {
            if (code == rsa_sec::Error::KeyFileUnreadable) failure_kind = key_failure_kind(*files.private_key_path);
            return err(Failure::fatal(plain.error().diagnostic()));
        }
        observer.step(Refused{RefusalReason::DecryptionFailure, std::string(rsa_sec::error_text(code)),
                              decryption_failure(code)});
        return Unit{};
    }

    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (auto fault = describe_utf8_error(text); !fault.empty()) {
        return err(Failure::fatal("Invalid UTF-8 sequence: " + fault));
    }
    return run_plain_command(text, files.catalogue_path, observer, shell);
}

}  // namespace

RequestRecord handle_request(std::string_view request_text, const RequestFiles& files, RequestObserver& observer,
                             const ShellRunner& shell) {
    RecordingObserver recorder(observer);
    FailureKind kind = FailureKind::Other;
    auto done = run_request(request_text, files, recorder, shell, kind);
    if (!done) recorder.step(Failed{kind, std::move(done).error().text});
    return recorder.record();
}

}  // namespace vok::request
