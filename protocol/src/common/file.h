// Whole-file reads and complete writes on file descriptors.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secure.h"

namespace vok {

/// Reads the file at `path` whole, into a holder that wipes it (key files come through here).
/// The failure text names the path and the OS error; nothing read is left behind on failure.
Result<SecureString, std::string> read_file(const std::string& path);

/// As read_file, then requires the bytes to be valid UTF-8.
Result<SecureString, std::string> read_text_file(const std::string& path);

/// Writes every byte of `data` to `fd`: short writes continue with the rest, interrupted
/// writes are repeated, and a write that accepts no bytes is a failure.
Result<Unit, std::string> write_all(int fd, std::string_view data);

}  // namespace vok
