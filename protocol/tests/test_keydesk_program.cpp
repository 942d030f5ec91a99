// The whole of keydesk as a user meets it: START pressed in the real window makes the key
// files and shows the key, COPY puts it on the clipboard; then a command minted for that key is carried out by cmdgate,
// which finds the private key where keydesk left it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keydesk_x11.h"

namespace {

using namespace vok::test;
namespace fs = std::filesystem;

// The web app's button colour (background of START, COPY and SIGN OUT).
constexpr std::uint32_t BUTTON_AMBER = 0xB45309;

using Band = ColourBand;

// Horizontal bands of rows with at least `min_per_row` button-coloured pixels, top to bottom.
std::vector<Band> button_bands(Display* display, Window window, int min_per_row) {
    Geometry g = window_geometry(display, window);
    std::vector<std::uint32_t> pixels = window_pixels(display, window, g);
    if (pixels.size() != static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height)) return {};
    return colour_bands(pixels, g.width, BUTTON_AMBER, min_per_row);
}

std::vector<std::string> split_lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t at = text.find(end, start);
        if (at == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + end.size();
    }
    return lines;
}

int run_to_end(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
               const std::string& out, const std::string& err) {
    Child child(std::move(argv), env, out, err);
    auto status = child.wait_for_exit(60s);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Puts a file back as it was when the test leaves (the shared e2e data folder).
class RestoredFile {
public:
    explicit RestoredFile(fs::path path) : path_(std::move(path)) {
        if (fs::exists(path_)) saved_ = read_whole_file(path_.string());
    }
    ~RestoredFile() {
        std::error_code ignored;
        if (saved_)
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << *saved_;
        else
            fs::remove(path_, ignored);
    }

private:
    fs::path path_;
    std::optional<std::string> saved_;
};

// keydesk on its own display with a private home folder, on its sign-up page.
class KeydeskProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        keydesk.emplace(std::vector<std::string>{std::string(VOK_BIN_DIR) + "/keydesk"},
                        keydesk_environment(display.name(), home), out, err);
        ASSERT_TRUE(wait_until(
            [&] {
                auto windows = windows_titled(x, "VOK");
                if (windows.size() == 1) window = windows[0];
                return window.has_value() || !keydesk->running();
            },
            60s));
        ASSERT_TRUE(window) << read_whole_file(err);
        g = window_geometry(x, *window);

        // The first start lands on the sign-up page. START is its one button, below the logo
        // block (half the view high), whose artwork may share the button colour.
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<Band> bands = button_bands(x, *window, 20);
                if (!bands.empty() && bands.back().top > g.height / 2) start = bands.back();
                return start.has_value();
            },
            60s))
            << "no START button on screen";
        // Let the page settle (fonts, layout) and look again before pressing.
        std::this_thread::sleep_for(1s);
        if (auto again = button_bands(x, *window, 20); !again.empty()) start = again.back();
    }

    void press_start() { click_at(x, g.x + (start->left + start->right) / 2, g.y + (start->top + start->bottom) / 2); }

    // Standard output once it has `count` lines (or keydesk has ended).
    std::vector<std::string> output_lines(std::size_t count) {
        std::vector<std::string> lines;
        wait_until(
            [&] {
                lines = split_lines(read_whole_file(out), "\n");
                return lines.size() >= count || !keydesk->running();
            },
            60s);
        return lines;
    }

    void close_and_expect_success() {
        send_close_request(x, *window);
        auto ended = keydesk->wait_for_exit(40s);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << read_whole_file(err);
    }

    TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string out = dir.path() + "/stdout";
    const std::string err = dir.path() + "/stderr";
    VirtualDisplay display{1920, 1080, dir.path() + "/xvfb.log"};
    Display* x = display.connection();
    std::optional<Child> keydesk;
    std::optional<Window> window;
    Geometry g{};
    std::optional<Band> start;
};

TEST_F(KeydeskProgram, StartInTheWindowMakesTheKeysShowsAndCopiesThemAndCmdgateUsesThem) {
    EXPECT_TRUE(screenshot(display.name(), std::string(VOK_ARTIFACTS_DIR) + "/keydesk-signup.png"));
    press_start();

    // Standard output: the public key body, then "Responsed" once the page script has run.
    std::vector<std::string> lines = output_lines(2);
    ASSERT_EQ(lines.size(), 2u) << read_whole_file(out) << read_whole_file(err);
    const std::string body = lines[0];
    EXPECT_TRUE(std::regex_match(body, std::regex("[A-Za-z0-9+/]{216}"))) << body;
    EXPECT_EQ(lines[1], "Responsed");

    // The key files, byte for byte in form.
    const fs::path keys = fs::path(home) / ".vok";
    std::string public_pem = read_whole_file((keys / "user_public.pem").string());
    EXPECT_EQ(public_pem.size(), 278u);
    std::vector<std::string> public_lines = split_lines(public_pem, "\r\n");
    ASSERT_EQ(public_lines.size(), 6u);
    EXPECT_EQ(public_pem.substr(public_pem.size() - 2), "\r\n");
    EXPECT_EQ(public_lines[0], "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(public_lines[1] + public_lines[2] + public_lines[3] + public_lines[4], body);
    EXPECT_EQ(public_lines[5], "-----END PUBLIC KEY-----");
    EXPECT_EQ(public_pem.find('\n', 0), public_pem.find("\r\n") + 1);

    std::string private_pem = read_whole_file((keys / "user_private.pem").string());
    ASSERT_GT(private_pem.size(), 2u);
    EXPECT_EQ(private_pem.substr(private_pem.size() - 2), "\r\n");
    std::vector<std::string> private_lines = split_lines(private_pem, "\r\n");
    ASSERT_GE(private_lines.size(), 3u);
    EXPECT_EQ(private_lines.front(), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(private_lines.back(), "-----END PRIVATE KEY-----");
    for (std::size_t i = 1; i + 1 < private_lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(private_lines[i], std::regex("[A-Za-z0-9+/=]{1,64}"))) << private_lines[i];
        if (i + 2 < private_lines.size()) {
            EXPECT_EQ(private_lines[i].size(), 64u);
        }
    }
    struct stat status {};
    ASSERT_EQ(::stat((keys / "user_private.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // 2 s after START the page loads "/" again and, with "pubkey" in local storage, shows the
    // home page: the key with its COPY and SIGN OUT buttons, each as wide as the view less its
    // padding (START on the sign-up page is far narrower).
    std::vector<Band> home_buttons;
    EXPECT_TRUE(wait_until(
        [&] {
            home_buttons = button_bands(x, *window, g.width / 2);
            return home_buttons.size() == 2;
        },
        30s))
        << "the home page did not come up";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(screenshot(display.name(), std::string(VOK_ARTIFACTS_DIR) + "/keydesk-home.png"));

    // COPY, the upper of the two, puts the body on the desktop's clipboard; keydesk owns the
    // selection, so it is read while keydesk still runs.
    ASSERT_EQ(home_buttons.size(), 2u);
    const Band copy = home_buttons.front();
    click_at(x, g.x + (copy.left + copy.right) / 2, g.y + (copy.top + copy.bottom) / 2);
    std::string clipboard;
    EXPECT_TRUE(wait_until(
        [&] {
            run_to_end({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display.name()}},
                       dir.path() + "/clipboard", dir.path() + "/clipboard.err");
            clipboard = read_whole_file(dir.path() + "/clipboard");
            return clipboard == body;
        },
        10s))
        << "clipboard holds \"" << clipboard << "\" " << read_whole_file(dir.path() + "/clipboard.err");
    EXPECT_TRUE(screenshot(display.name(), std::string(VOK_ARTIFACTS_DIR) + "/keydesk-home-copied.png"));

    // Plain text only: every target the clipboard offers gives exactly the body, and none is
    // HTML. WebKit's own pasteboard target may stay, without HTML in it; the selection's meta
    // targets carry no content.
    const auto read_target = [&](const std::string& target) {
        run_to_end({"xclip", "-selection", "clipboard", "-o", "-t", target}, {{"DISPLAY", display.name()}},
                   dir.path() + "/target", dir.path() + "/target.err");
        return read_whole_file(dir.path() + "/target");
    };
    std::vector<std::string> targets = split_lines(read_target("TARGETS"), "\n");
    EXPECT_FALSE(targets.empty());
    std::string text_targets;
    for (const std::string& target : targets) {
        if (target == "TARGETS" || target == "TIMESTAMP" || target == "MULTIPLE" || target == "SAVE_TARGETS") continue;
        EXPECT_EQ(target.find("html"), std::string::npos) << "an HTML target: " << target;
        const std::string content = read_target(target);
        if (target == "org.webkitgtk.WebKit.custom-pasteboard-data") {
            EXPECT_EQ(content.find("html"), std::string::npos) << content;
            EXPECT_EQ(content.find('<'), std::string::npos) << content;
            continue;
        }
        EXPECT_EQ(content, body) << "target " << target;
        text_targets += target + " ";
    }
    EXPECT_NE(text_targets.find("UTF8_STRING"), std::string::npos) << text_targets;

    close_and_expect_success();

    // The maker's side: a maker key for the test build of cmdgate and a command for this body.
    const fs::path data = VOK_E2E_DATA_DIR;
    fs::create_directories(data);
    RestoredFile restore_maker_key(data / "pub.key");
    const std::string maker = dir.path() + "/maker";
    fs::create_directories(maker);
    ASSERT_EQ(run_to_end({std::string(VOK_BIN_DIR) + "/cmdmint", "maker-key", "--no-passphrase", maker}, {},
                         dir.path() + "/mint.out", dir.path() + "/mint.err"),
              0)
        << read_whole_file(dir.path() + "/mint.err");
    fs::copy_file(fs::path(maker) / "pub.key", data / "pub.key", fs::copy_options::overwrite_existing);
    ASSERT_EQ(run_to_end({std::string(VOK_BIN_DIR) + "/cmdmint", "request", "--maker-key", maker + "/maker_private.pem",
                          "--user-key", body, "vok://pacman/install?apps=vim,git"},
                         {}, dir.path() + "/url", dir.path() + "/mint.err"),
              0)
        << read_whole_file(dir.path() + "/mint.err");
    std::string url = read_whole_file(dir.path() + "/url");
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    ASSERT_FALSE(url.empty());

    const std::string log = dir.path() + "/standins.log";
    std::string path = std::string(VOK_SOURCE_DIR) +
                       "/protocol/tests/standins:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    int gate = run_to_end({VOK_CMDGATE_E2E_PROGRAM, url}, {{"HOME", home}, {"PATH", path}, {"VOK_STANDIN_LOG", log}},
                          dir.path() + "/gate.out", dir.path() + "/gate.err");
    std::string gate_out = read_whole_file(dir.path() + "/gate.out");
    EXPECT_EQ(gate, 0) << gate_out << read_whole_file(dir.path() + "/gate.err");
    std::vector<std::string> gate_lines = split_lines(gate_out, "\n");
    ASSERT_EQ(gate_lines.size(), 3u) << gate_out;
    EXPECT_EQ(gate_lines[0].rfind("cert path: /", 0), 0u) << gate_lines[0];
    EXPECT_EQ(gate_lines[1], "Success");
    EXPECT_EQ(gate_lines[2], "Installing: vim git");
    EXPECT_NE(read_whole_file(log).find("== pacman\n-S\n--noconfirm\nvim\ngit\n"), std::string::npos)
        << read_whole_file(log);
}

// Each "genkey" makes a fresh pair: two presses give two bodies and two replies, and the files
// keep the second pair.
TEST_F(KeydeskProgram, PressingStartTwiceMakesTwoPairsAndKeepsTheSecond) {
    // Both within the page's 2 s before it loads "/" again.
    press_start();
    std::this_thread::sleep_for(300ms);
    press_start();
    std::vector<std::string> lines = output_lines(4);
    ASSERT_EQ(lines.size(), 4u) << read_whole_file(out) << read_whole_file(err);

    std::vector<std::string> bodies;
    for (const auto& line : lines) {
        if (line != "Responsed") bodies.push_back(line);
    }
    ASSERT_EQ(bodies.size(), 2u) << read_whole_file(out);
    EXPECT_EQ(lines.front(), bodies[0]);
    EXPECT_EQ(lines.back(), "Responsed");
    EXPECT_NE(bodies[0], bodies[1]);

    std::string public_pem = read_whole_file(home + "/.vok/user_public.pem");
    std::vector<std::string> pem_lines = split_lines(public_pem, "\r\n");
    ASSERT_EQ(pem_lines.size(), 6u);
    EXPECT_EQ(pem_lines[1] + pem_lines[2] + pem_lines[3] + pem_lines[4], bodies[1]);
    close_and_expect_success();
}

}  // namespace
