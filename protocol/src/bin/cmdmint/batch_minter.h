// Minting one chunk: for each user, the key body read, the command encrypted to it, the
// ciphertext signed, the URL composed; and each name's and key's mark for the duplicate checks.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "bin/cmdmint/batch_chunk.h"
#include "bip32_sec/maker.h"
#include "common/result.h"
#include "rsa_sec/rsa_maker.h"

namespace vok::cmdmint {

/// What one worker thread keeps for all its users: the OpenSSL objects made once.
struct MintWorker {
    rsa_sec::OaepEncryptor encryptor;
    rsa_sec::Sha256 sha256;

    static Result<MintWorker, std::string> make();
};

/// What every worker shares; it only reads, but for the flag that stops signing once the run
/// has failed anyway (the rest of the list is still checked).
struct Minter {
    std::string_view scheme;
    std::string_view plain;
    const bip32_sec::Signer& signer;
    std::atomic<bool>& failed;

    /// Fills chunk.marks and chunk.key_marks, and chunk.out or chunk.errors.
    void mint(Chunk& chunk, MintWorker& worker) const;
    /// Records a fault of `line` and marks the run failed.
    void fail(Chunk& chunk, std::uint64_t line, std::string reason) const;
};

/// The mark of `name` on `line`, from its SHA-256.
NameMark name_mark(std::span<const std::uint8_t, 32> name_digest, std::uint64_t line) noexcept;

/// The mark of a key body on `line`, from the body's SHA-256.
KeyMark key_mark(std::span<const std::uint8_t, 32> body_digest, std::uint64_t line) noexcept;

}  // namespace vok::cmdmint
