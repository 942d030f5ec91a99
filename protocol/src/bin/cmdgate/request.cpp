#include "bin/cmdgate/request.h"

#include <cstdint>
#include <vector>

#include "bin/cmdgate/request_url.h"
#include "bip32_sec/bip32_sec.h"
#include "common/utf8.h"
#include "rsa_sec/rsa_sec.h"

namespace vok::cmdgate {

Result<Unit, Failure> handle_request(std::string_view request_text, const RequestFiles& files, std::ostream& out,
                                     const ShellRunner& shell) {
    auto request = split_request_url(request_text);
    if (!request) return err(Failure::fatal(std::move(request).error()));

    const std::string& path = request->path;
    out << "cert path: " << path << '\n';

    if (path.empty()) return Unit{};
    const auto cert_text = certificate_text(path);
    if (!cert_text) {
        out << "Certificate signed by NORVAK is required.\n";
        return Unit{};
    }
    auto certificate = decode_request_text(*cert_text);
    if (!request->command_text) {
        out << "Encrypted command required.\n";
        return Unit{};
    }
    auto encrypted = decode_request_text(*request->command_text);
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
