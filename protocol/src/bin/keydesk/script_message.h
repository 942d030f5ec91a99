// What the page posts to the script bridge and what the bridge runs in the page in return;
// JavaScriptCore only, no window.
#pragma once
#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vok::keydesk {

// The contract between the page and the program. The web app keeps its side in
// gui/src/contract.js; a change here is a change there.

/// The name the page posts to (window.webkit.messageHandlers.vok).
inline constexpr const char* SCRIPT_MESSAGE_HANDLER = "vok";

/// The signal of the user content manager that carries the page's messages to that handler.
inline constexpr const char* SCRIPT_MESSAGE_SIGNAL = "script-message-received::vok";
static_assert(std::string_view(SCRIPT_MESSAGE_SIGNAL).substr(0, 25) == "script-message-received::" &&
              std::string_view(SCRIPT_MESSAGE_SIGNAL).substr(25) == SCRIPT_MESSAGE_HANDLER);

/// The one message the native side understands.
inline constexpr std::string_view GENKEY_MESSAGE = "genkey";

/// The page's local storage key under which the page script puts the public key body.
inline constexpr std::string_view PUBKEY_STORAGE_KEY = "pubkey";

/// How long the page waits after posting "genkey" before it loads its home page, which reads
/// the key. The program does not synchronise with it: a slower key generation sends the user
/// back to the sign-up page, and the key lands in local storage afterwards.
inline constexpr std::chrono::milliseconds GENKEY_RELOAD_DELAY{2000};

/// The page global under which the program puts the desktop's double-click time in
/// milliseconds, before the page's own scripts run.
inline constexpr std::string_view DOUBLE_CLICK_TIME_GLOBAL = "vokDoubleClickTime";

/// The UTF-8 text of `value`'s JavaScript string form in `context`. Nothing when the conversion
/// raises an exception, or when the string has no UTF-8 form (its bytes are not valid UTF-8, or
/// it holds a lone surrogate).
std::optional<std::string> script_message_text(JSContextRef context, JSValueRef value);

/// The page script that puts `body` into the page's local storage under PUBKEY_STORAGE_KEY. The
/// body is base64 text, which holds neither "`" nor "$", so it goes into the template literal as
/// it is.
std::string pubkey_page_script(std::string_view body);

/// The page script that sets DOUBLE_CLICK_TIME_GLOBAL to `milliseconds`.
std::string double_click_time_page_script(int milliseconds);

}  // namespace vok::keydesk
