#include "bin/cmdmint/batch_minter.h"

#include "request/request_url.h"

namespace vok::cmdmint {

Result<MintWorker, std::string> MintWorker::make() {
    auto encryptor = rsa_sec::OaepEncryptor::make();
    if (!encryptor) return err(std::move(encryptor).error());
    auto sha256 = rsa_sec::Sha256::make();
    if (!sha256) return err(std::move(sha256).error());
    return MintWorker{std::move(encryptor).value(), std::move(sha256).value()};
}

NameMark name_mark(std::span<const std::uint8_t, 32> digest, std::uint64_t line) noexcept {
    NameMark mark{0, 0, static_cast<std::uint32_t>(line)};
    for (int i = 0; i < 8; ++i) mark.high = (mark.high << 8U) | digest[i];
    for (int i = 8; i < 12; ++i) mark.low = (mark.low << 8U) | digest[i];
    return mark;
}

KeyMark key_mark(std::span<const std::uint8_t, 32> digest, std::uint64_t line) noexcept {
    KeyMark mark{{0, 0}, static_cast<std::uint32_t>(line)};
    for (std::size_t i = 0; i < 8; ++i) mark.hash[i / 4] = (mark.hash[i / 4] << 8U) | digest[i];
    return mark;
}

void Minter::mint(Chunk& chunk, MintWorker& worker) const {
    for (const Entry& e : chunk.entries) {
        const std::string_view name(chunk.text.data() + e.name_at, e.name_size);
        const std::string_view body(chunk.text.data() + e.body_at, e.body_size);
        auto name_digest = worker.sha256({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        if (!name_digest) {
            fail(chunk, e.line, "cannot compute SHA-256");
            continue;
        }
        chunk.marks.push_back(name_mark(*name_digest, e.line));
        auto key = rsa_sec::parse_user_public_key_body(body);
        if (!key) {
            fail(chunk, e.line, "the key body is " + key.error());
            continue;
        }
        auto body_digest = worker.sha256({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        if (!body_digest) {
            fail(chunk, e.line, "cannot compute SHA-256");
            continue;
        }
        chunk.key_marks.push_back(key_mark(*body_digest, e.line));
        auto ciphertext = worker.encryptor.encrypt(*key, plain);
        if (!ciphertext) {
            fail(chunk, e.line, std::move(ciphertext).error());
            continue;
        }
        if (failed.load(std::memory_order_relaxed)) continue;
        auto digest = worker.sha256(*ciphertext);
        if (!digest) {
            fail(chunk, e.line, "cannot compute SHA-256");
            continue;
        }
        auto certificate = signer.sign_digest(*digest);
        if (!certificate) {
            fail(chunk, e.line, std::move(certificate).error());
            continue;
        }
        chunk.out.append(name);
        chunk.out.push_back('\t');
        chunk.out.append(request::compose_request_url(scheme, *certificate, *ciphertext));
        chunk.out.push_back('\n');
    }
}

void Minter::fail(Chunk& chunk, std::uint64_t line, std::string reason) const {
    chunk.errors.push_back({line, std::move(reason)});
    failed.store(true, std::memory_order_relaxed);
}

}  // namespace vok::cmdmint
