// The script bridge's reading of page messages and the page script it answers with, run in a
// real JavaScriptCore context.
#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bin/keydesk/script_message.h"

namespace {

using vok::keydesk::double_click_time_page_script;
using vok::keydesk::pubkey_page_script;
using vok::keydesk::script_message_text;

class JsContext {
public:
    JsContext() : context_(JSGlobalContextCreate(nullptr)) {}
    ~JsContext() { JSGlobalContextRelease(context_); }
    JsContext(const JsContext&) = delete;
    JsContext& operator=(const JsContext&) = delete;

    JSGlobalContextRef get() const { return context_; }

    // The value of `source`; the test fails when evaluating it throws.
    JSValueRef evaluate(const std::string& source) {
        JSStringRef script = JSStringCreateWithUTF8CString(source.c_str());
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(context_, script, nullptr, nullptr, 0, &exception);
        JSStringRelease(script);
        EXPECT_EQ(exception, nullptr) << source;
        return value;
    }

private:
    JSGlobalContextRef context_;
};

struct MessageCase {
    const char* source;               // JavaScript expression the page would post
    std::optional<std::string> text;  // what the bridge reads from it; nothing = ignored
    bool genkey;
};

class ScriptMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ScriptMessage, IsReadAsItsStringFormAndOnlyExactGenkeyMatches) {
    const MessageCase& c = GetParam();
    JsContext js;
    std::optional<std::string> text = script_message_text(js.get(), js.evaluate(c.source));
    EXPECT_EQ(text, c.text) << c.source;
    EXPECT_EQ(text && *text == vok::keydesk::GENKEY_MESSAGE, c.genkey) << c.source;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ScriptMessage,
    ::testing::Values(MessageCase{"'genkey'", "genkey", true}, MessageCase{"['genkey']", "genkey", true},
                      MessageCase{"({toString() { return 'genkey'; }})", "genkey", true},
                      MessageCase{"'GenKey'", "GenKey", false}, MessageCase{"' genkey'", " genkey", false},
                      MessageCase{"'genkey\\n'", "genkey\n", false},
                      MessageCase{"'genkey\\u0000'", std::string("genkey\0", 7), false},
                      MessageCase{"['gen', 'key']", "gen,key", false}, MessageCase{"42", "42", false},
                      MessageCase{"null", "null", false}, MessageCase{"'kl\\u00e9'", "kl\xc3\xa9", false},
                      MessageCase{"'\\u{1F511}'", "\xf0\x9f\x94\x91", false},
                      // Conversion raises: ignored.
                      MessageCase{"({toString() { throw new Error('no'); }})", std::nullopt, false},
                      MessageCase{"Symbol('genkey')", std::nullopt, false},
                      // A lone surrogate has no UTF-8 form; JavaScriptCore would quietly cut the text there.
                      MessageCase{"'genkey\\uD800'", std::nullopt, false},
                      MessageCase{"'\\uDC00genkey'", std::nullopt, false}));

TEST(PubkeyPageScript, PutsTheBodyIntoLocalStorageUnchanged) {
    const std::string body =
        "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCeYUxbrfatGNzAqSOO+N/PqYr6BMFGWxcoFokfqfxdWJIjlO9ssUx/FLDMqbBowWxm4GMUL"
        "MxOt9B1Gnfbfex4alvhi8xwrlBEBabpEtPPS90aN/5Jgob79cUlJca0UcuQ9mxp9fY0DWK4kvDRpNlWISdO7ixTm2UQJ7PCyW5eawIDAQAB";
    std::string script = pubkey_page_script(body);
    EXPECT_EQ(script, "window.localStorage.setItem('pubkey', `" + body + "`);");

    JsContext js;
    js.evaluate("var stored = {}; var window = { localStorage: { setItem(k, v) { stored[k] = v; } } };");
    js.evaluate(script);
    std::optional<std::string> value = script_message_text(js.get(), js.evaluate("stored.pubkey"));
    EXPECT_EQ(value, body);
    EXPECT_EQ(script_message_text(js.get(), js.evaluate("Object.keys(stored).join()")), "pubkey");
}

// The page takes the time only as a finite positive number (gui/src/contract.js), so the script
// must give it one, under the name the page reads.
TEST(DoubleClickTimePageScript, GivesThePageANumberUnderItsName) {
    JsContext js;
    js.evaluate("var window = {};");
    js.evaluate(double_click_time_page_script(400));
    EXPECT_EQ(script_message_text(js.get(), js.evaluate("typeof window.vokDoubleClickTime")), "number");
    EXPECT_EQ(script_message_text(js.get(), js.evaluate("window.vokDoubleClickTime * 2")), "800");
}

}  // namespace
