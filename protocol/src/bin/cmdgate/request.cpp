#include "bin/cmdgate/request.h"

#include <cstdint>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "rsa_sec/rsa_sec.h"
#include "url/url.h"

namespace vok::cmdgate {

Result<Unit, Failure> handle_request(std::string_view request_text, const RequestFiles& files,
                                     std::ostream& out, const ShellRunner& shell) {
    if (auto fault = describe_utf8_error(request_text); !fault.empty()) {
        return err(Failure::fatal("the request URL is not UTF-8: " + fault));
    }
    auto parsed = url::parse_url(request_text);
    if (!parsed) return err(Failure::fatal("the request is not an absolute URL: " + url::to_string(parsed.error())));
    const url::Url& request = *parsed;

    const std::string path = request.pathname();
    out << "cert path: " << path << '\n';

    auto pairs = url::parse_form_urlencoded(request.query().value_or(std::string()));
    auto cmd = url::last_pair_value(pairs, "cmd");

    if (path.empty()) return Unit{};
    if (path.front() != '/') {
        out << "Certificate signed by NORVAK is required.\n";
        return Unit{};
    }
    auto certificate = base64_decode(std::string_view(path).substr(1), Base64Alphabet::UrlSafe);
    if (!cmd) {
        out << "Encrypted command required.\n";
        return Unit{};
    }
    auto encrypted = base64_decode(*cmd, Base64Alphabet::UrlSafe);
    if (!certificate) return err(Failure::fatal("cannot decode the certificate: " + certificate.error()));
    if (!encrypted) return err(Failure::fatal("cannot decode the encrypted command: " + encrypted.error()));

    auto verified = bip32_sec::verify_certificate(*certificate, *encrypted, files.maker_key_path, out);
    if (!verified) {
        if (verified.error().is_fatal()) return err(std::move(verified).error());
        out << "Invalid certificate\n" << verified.error().text << '\n';
        return Unit{};
    }

    if (!files.private_key_path) return err(Failure::fatal("cannot find the home folder"));
    auto plain = rsa_sec::decrypt_command(std::move(encrypted).value(), *files.private_key_path);
    if (!plain) {
        if (plain.error().is_fatal()) return err(std::move(plain).error());
        out << "Unable to decrypt command.\n" << plain.error().text << '\n';
        return Unit{};
    }

    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (auto fault = describe_utf8_error(text); !fault.empty()) {
        return err(Failure::fatal("Invalid UTF-8 sequence: " + fault));
    }
    return run_plain_command(text, files.catalogue_path, out, shell);
}

}  // namespace vok::cmdgate
