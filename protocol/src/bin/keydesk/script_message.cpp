#include "bin/keydesk/script_message.h"

#include <vector>

#include "common/utf8.h"

namespace vok::keydesk {
namespace {

// The number of UTF-16 code units that valid UTF-8 `text` stands for.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
    }
    return units;
}

}  // namespace

std::optional<std::string> script_message_text(JSContextRef context, JSValueRef value) {
    JSValueRef exception = nullptr;
    JSStringRef string = JSValueToStringCopy(context, value, &exception);
    if (exception != nullptr || string == nullptr) {
        if (string != nullptr) JSStringRelease(string);
        return std::nullopt;
    }
    std::vector<char> bytes(JSStringGetMaximumUTF8CStringSize(string));
    std::size_t written = JSStringGetUTF8CString(string, bytes.data(), bytes.size());
    std::size_t string_length = JSStringGetLength(string);
    JSStringRelease(string);
    // The count includes the terminating zero.
    std::string text(bytes.data(), written > 0 ? written - 1 : 0);
    if (!is_utf8(text)) return std::nullopt;
    // The conversion stops quietly at a lone surrogate, which has no UTF-8 form; a shortened
    // text is not the message ("genkey" followed by one must not pass for "genkey").
    if (utf16_length(text) != string_length) return std::nullopt;
    return text;
}

std::string pubkey_page_script(std::string_view body) {
    std::string script = "window.localStorage.setItem('";
    script += PUBKEY_STORAGE_KEY;
    script += "', `";
    script += body;
    script += "`);";
    return script;
}

std::string double_click_time_page_script(int milliseconds) {
    return "window." + std::string(DOUBLE_CLICK_TIME_GLOBAL) + " = " + std::to_string(milliseconds) + ";";
}

}  // namespace vok::keydesk
