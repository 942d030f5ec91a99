// The maker key's passphrase: asked on the terminal with echo off, or read from a file.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secure.h"

namespace vok::cmdmint {

/// Why no passphrase came.
struct PassphraseFault {
    enum class Kind {
        NoTerminal,  // no controlling terminal to ask on
        Cancelled,   // end of input or Ctrl-C at the prompt
        Mismatch,    // the two entries differ
        Empty,
        Unreadable,  // the passphrase file
    };
    Kind kind;
    std::string text;
};

/// Asks on the controlling terminal (/dev/tty) with `prompt`, echo and signals off while the
/// line is typed, and again with "Again: " when `confirm`. The terminal's settings are put
/// back on every way out.
Result<SecureString, PassphraseFault> ask_passphrase(std::string_view prompt, bool confirm);

/// The first line of the file at `path`, without its line end (CR LF or LF), as OpenSSL's
/// "-pass file:" reads it.
Result<SecureString, PassphraseFault> read_passphrase_file(const std::string& path);

}  // namespace vok::cmdmint
