// The plain command held to what cmdgate would do with it, before anything is signed.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "request/execution.h"

namespace vok::cmdmint {

/// Why cmdgate would refuse `check`'s command or do nothing for it, as one sentence, or
/// nothing when it runs. `catalogue` names the catalogue file the fix names were held to. Pure.
std::optional<std::string> command_fault(const request::PlainCheck& check, std::string_view catalogue);

}  // namespace vok::cmdmint
