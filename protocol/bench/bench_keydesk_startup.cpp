// keydesk's start-up and memory as a user meets them, on a virtual display (Xvfb): from the exec
// to the server accepting a connection, to the server answering "GET /", to the window being
// mapped, and to START painted (the button's pixels in the window, read from the X server); then,
// one second later with the page loaded, the proportional set size (PSS) of the program and every
// process below it (the web and network processes, and the sandbox's helpers when there is one).
// Each sample is a fresh process, ended with SIGKILL after that.
// The anchor, measured in the same run and in turns with keydesk: WebKitGTK's own MiniBrowser
// (of the WebKitGTK keydesk links) opening the same page from the same server (keydesk's
// embedded server as asset_server, on a port of its own). Beside them, in the same turns:
//   - keydesk with one web engine lever turned the other way each (keydesk-lever-*), and
//   - the floor: MiniBrowser with keydesk's settings (no compositing, no DMA-BUF renderer, no page
//     cache).
// Goals: keydesk's START painted at most 0.5 x the anchor's; its PSS at most 0.7 x the anchor's.
//   bench_keydesk_startup [RUNS]      (default 15; also BENCH_STARTUP_RUNS; VOK_BENCH_KEYDESK
//                                      names another keydesk to measure instead of this build's;
//                                      VOK_BENCH_LEVERS=0 leaves the lever builds out)
// Prints the median and min-max of each milestone in milliseconds and of PSS in MiB. keydesk
// binds its fixed address, so the program moves into a network namespace of its own when it can
// (unless VOK_BENCH_NETNS says it runs in one already).
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keydesk_x11.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* KEYDESK_HOST = "127.3.6.9";
constexpr int KEYDESK_PORT = 3000;
constexpr auto SAMPLE_LIMIT = std::chrono::seconds(20);
// The web app's button colour; START is a band of it at least this wide and this tall.
constexpr std::uint32_t BUTTON_AMBER = 0xB45309;
constexpr int START_MIN_WIDTH = 40;
constexpr int START_MIN_ROWS = 20;
constexpr const char* ANCHOR_ADDRESS = "127.3.6.9:3001";

// A private network namespace with its loopback up, so that the fixed address is ours alone.
bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

double ms_since(Clock::time_point start, Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - start).count();
}

// A non-blocking connection to the fixed address: -1 while nothing listens there.
int try_connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(KEYDESK_PORT);
    ::inet_pton(AF_INET, KEYDESK_HOST, &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Sample {
    double accepting = 0;
    double answering = 0;
    double mapped = 0;
    double start_painted = 0;
    double pss_mib = 0;
};

// How long after START painted the memory is read: the page has loaded and settled.
constexpr auto SETTLE = std::chrono::seconds(1);

// PSS in kB of one process (smaps_rollup), 0 when it cannot be read.
long pss_kb(pid_t pid) {
    std::string rollup = vok::test::read_whole_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::size_t at = rollup.find("\nPss:");
    if (at == std::string::npos) return 0;
    return std::atol(rollup.c_str() + at + 5);
}

// The PSS of `root` and every process below it, in MiB.
double tree_pss_mib(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = vok::test::read_whole_file(entry.path().string() + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        parent_of[static_cast<pid_t>(std::atoi(name.c_str()))] =
            static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    }
    long total = 0;
    for (const auto& [pid, parent] : parent_of) {
        for (pid_t up = pid; up > 1;) {
            if (up == root) {
                total += pss_kb(pid);
                break;
            }
            auto it = parent_of.find(up);
            if (it == parent_of.end()) break;
            up = it->second;
        }
    }
    return static_cast<double>(total) / 1024.0;
}

// True once the window shows START: a band of button-coloured rows tall enough for the button.
bool shows_start(Display* display, Window window) {
    vok::test::Geometry size = vok::test::window_geometry(display, window);
    if (size.width <= 0 || size.height <= 0) return false;
    std::vector<std::uint32_t> pixels = vok::test::window_pixels(display, window, size);
    if (pixels.empty()) return false;
    for (const auto& band : vok::test::colour_bands(pixels, size.width, BUTTON_AMBER, START_MIN_WIDTH))
        if (band.bottom - band.top + 1 >= START_MIN_ROWS) return true;
    return false;
}

// Polls the first top-level window that `start` brings up until START shows in it; the exec to
// map and exec to START painted times, or nothing within SAMPLE_LIMIT.
struct Painted {
    Clock::time_point mapped, start_painted;
};
std::optional<Painted> wait_for_start(Display* display, Clock::time_point start, vok::test::Child& program,
                                      const std::function<bool()>& also_pending) {
    std::optional<Clock::time_point> mapped;
    std::optional<Window> window;
    while (Clock::now() - start < SAMPLE_LIMIT && program.running()) {
        while (::XPending(display) > 0) {
            XEvent event;
            ::XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && !mapped) {
                mapped = Clock::now();
                window = event.xmap.window;
            }
        }
        bool pending = also_pending();
        if (window && shows_start(display, *window)) {
            Clock::time_point painted = Clock::now();
            while (pending && Clock::now() - start < SAMPLE_LIMIT) pending = also_pending();
            if (pending) return std::nullopt;
            return Painted{*mapped, painted};
        }
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        ::poll(&wait, 1, 2);
    }
    return std::nullopt;
}

std::optional<Sample> one_start(Display* display, const std::string& display_name, const std::string& home,
                                const std::string& program) {
    ::XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    ::XSync(display, True);  // drops what earlier samples left in the queue

    Clock::time_point start = Clock::now();
    vok::test::Child keydesk({program}, vok::test::keydesk_environment(display_name, home), "/dev/null", "/dev/null");

    // The server's milestones are taken between the window's, on the same loop.
    std::optional<Clock::time_point> accepting, answering;
    int connection = -1;
    std::string reply;
    bool failed = false;
    const auto server_pending = [&]() -> bool {
        if (failed) return true;
        if (!accepting) {
            connection = try_connect();
            if (connection < 0) return true;
            accepting = Clock::now();
            const char request[] = "GET / HTTP/1.1\r\nHost: 127.3.6.9\r\nConnection: close\r\n\r\n";
            if (::send(connection, request, sizeof request - 1, MSG_NOSIGNAL) < 0) failed = true;
            return true;
        }
        if (answering) return false;
        pollfd wait{connection, POLLIN, 0};
        if (::poll(&wait, 1, 0) <= 0) return true;
        char chunk[512];
        ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
        if (reply.rfind("HTTP/1.1 200", 0) == 0) {
            answering = Clock::now();
            ::close(connection);
            connection = -1;
            return false;
        }
        if (n <= 0) failed = true;
        return true;
    };
    std::optional<Painted> painted = wait_for_start(display, start, keydesk, server_pending);
    if (connection >= 0) ::close(connection);
    double pss = 0;
    if (painted) {
        std::this_thread::sleep_for(SETTLE);
        pss = tree_pss_mib(keydesk.pid());
    }
    ::kill(keydesk.pid(), SIGKILL);
    (void)keydesk.wait_for_exit(std::chrono::seconds(5));
    if (!(accepting && answering && painted)) return std::nullopt;
    return Sample{ms_since(start, *accepting), ms_since(start, *answering), ms_since(start, painted->mapped),
                  ms_since(start, painted->start_painted), pss};
}

// The anchor: MiniBrowser opening `url`, exec to START painted.
// `with_keydesk_settings`: the floor, MiniBrowser set up as keydesk sets up its view.
std::optional<Sample> anchor_start(Display* display, const std::string& display_name, const std::string& home,
                                   const std::string& minibrowser, const std::string& url, bool with_keydesk_settings) {
    ::XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    ::XSync(display, True);
    auto env = vok::test::keydesk_environment(display_name, home);
    std::vector<std::string> argv{minibrowser};
    if (with_keydesk_settings) {
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
        argv.push_back("--enable-page-cache=false");
    }
    argv.push_back(url);
    Clock::time_point start = Clock::now();
    vok::test::Child browser(argv, env, "/dev/null", "/dev/null");
    std::optional<Painted> painted = wait_for_start(display, start, browser, [] { return false; });
    double pss = 0;
    if (painted) {
        std::this_thread::sleep_for(SETTLE);
        pss = tree_pss_mib(browser.pid());
    }
    ::kill(browser.pid(), SIGKILL);
    (void)browser.wait_for_exit(std::chrono::seconds(5));
    if (!painted) return std::nullopt;
    Sample sample;
    sample.mapped = ms_since(start, painted->mapped);
    sample.start_painted = ms_since(start, painted->start_painted);
    sample.pss_mib = pss;
    return sample;
}

// WebKitGTK's MiniBrowser of the API version keydesk links (its dynamic section names the
// library), or nothing when it is not installed. VOK_BENCH_MINIBROWSER overrides.
std::optional<std::string> find_minibrowser(const std::string& keydesk) {
    if (const char* given = std::getenv("VOK_BENCH_MINIBROWSER")) return std::string(given);
    std::string image = vok::test::read_whole_file(keydesk);
    const char* api = image.find("libwebkit2gtk-4.1.so") != std::string::npos ? "4.1" : "4.0";
    for (const char* libdir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        std::string candidate = std::string(libdir) + "/webkit2gtk-" + api + "/MiniBrowser";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The embedded server alone, for the anchor; "port N" on its standard output once it serves.
struct AnchorServer {
    explicit AnchorServer(const std::filesystem::path& work)
        : server({VOK_ASSET_SERVER, ANCHOR_ADDRESS}, {}, (work / "anchor-server.out").string(), "/dev/null") {
        std::string host = std::string(ANCHOR_ADDRESS).substr(0, std::string(ANCHOR_ADDRESS).find(':'));
        int port = std::atoi(std::string(ANCHOR_ADDRESS).substr(std::string(ANCHOR_ADDRESS).find(':') + 1).c_str());
        serving =
            vok::test::wait_until([&] { return vok::test::accepts_connections(host, port); }, std::chrono::seconds(20));
    }
    vok::test::Child server;
    bool serving = false;
};

void report(const std::string& what, std::vector<double> values, const char* unit = "ms") {
    if (values.empty()) {
        std::printf("%-44s no sample\n", what.c_str());
        return;
    }
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("%-44s %8.1f %-3s [%.1f-%.1f]\n", what.c_str(), median, unit, values.front(), values.back());
}

// One program measured in turns with the others: its samples, and its failed runs.
struct Subject {
    std::string name;
    std::string program;
    enum Kind { Keydesk, Anchor, Floor } kind;
    std::vector<Sample> samples;
    int failed = 0;

    std::vector<double> of(double Sample::*field) const {
        std::vector<double> values;
        for (const Sample& sample : samples) values.push_back(sample.*field);
        return values;
    }
};

// The lever builds, "NAME=PATH:NAME=PATH" as the build gives them.
std::vector<std::pair<std::string, std::string>> lever_programs() {
    std::vector<std::pair<std::string, std::string>> levers;
    std::string list = VOK_KEYDESK_LEVERS;
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(at, end - at);
        std::size_t equals = item.find('=');
        if (equals != std::string::npos) levers.emplace_back(item.substr(0, equals), item.substr(equals + 1));
        at = end + 1;
    }
    return levers;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    if (const char* text = std::getenv("BENCH_STARTUP_RUNS")) runs = std::atoi(text);
    if (argc > 1) runs = std::atoi(argv[1]);
    if (runs <= 0) runs = 15;
    // VOK_BENCH_KEYDESK: another keydesk build to measure, such as one from before a change.
    const char* other_keydesk = std::getenv("VOK_BENCH_KEYDESK");
    const std::string program = other_keydesk != nullptr && other_keydesk[0] != '\0' ? other_keydesk : VOK_KEYDESK;
    if (::access(program.c_str(), X_OK) != 0) {
        std::printf("bench_keydesk_startup: %s has not been built; skipped\n", program.c_str());
        return 0;
    }
    // VOK_BENCH_NETNS: the caller has made the namespace already (and may run a session bus in it).
    bool private_network = std::getenv("VOK_BENCH_NETNS") != nullptr || enter_private_network();
    if (!private_network && vok::test::accepts_connections(KEYDESK_HOST, KEYDESK_PORT)) {
        std::printf("bench_keydesk_startup: %s:%d is taken (no network namespace of our own); skipped\n", KEYDESK_HOST,
                    KEYDESK_PORT);
        return 0;
    }
    (void)::signal(SIGPIPE, SIG_IGN);

    std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("keydesk-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    std::optional<std::string> minibrowser = find_minibrowser(program);
    std::vector<Subject> subjects;
    subjects.push_back({"keydesk", program, Subject::Keydesk, {}, 0});
    const char* levers_wanted = std::getenv("VOK_BENCH_LEVERS");
    if (levers_wanted == nullptr || std::string(levers_wanted) != "0")
        for (const auto& [name, path] : lever_programs())
            if (::access(path.c_str(), X_OK) == 0)
                subjects.push_back({"keydesk, " + name, path, Subject::Keydesk, {}, 0});
    {
        vok::test::VirtualDisplay screen(1920, 1080, (work / "xvfb.log").string());
        std::optional<AnchorServer> anchor_server;
        if (minibrowser) anchor_server.emplace(work);
        if (anchor_server && anchor_server->serving) {
            subjects.push_back({"MiniBrowser (anchor)", *minibrowser, Subject::Anchor, {}, 0});
            subjects.push_back({"MiniBrowser with keydesk's settings (floor)", *minibrowser, Subject::Floor, {}, 0});
        }
        const std::string anchor_url = std::string("http://") + ANCHOR_ADDRESS + "/";
        // Each subject has a home folder of its own; its first start fills the page cache and
        // WebKit's caches there and is not counted.
        const auto sample = [&](const Subject& subject, std::size_t index) -> std::optional<Sample> {
            const std::string home = (work / ("home-" + std::to_string(index))).string();
            std::filesystem::create_directories(home);
            if (subject.kind == Subject::Keydesk)
                return one_start(screen.connection(), screen.name(), home, subject.program);
            return anchor_start(screen.connection(), screen.name(), home, subject.program, anchor_url,
                                subject.kind == Subject::Floor);
        };
        for (std::size_t s = 0; s < subjects.size(); ++s) (void)sample(subjects[s], s);
        for (int i = 0; i < runs; ++i)
            for (std::size_t s = 0; s < subjects.size(); ++s) {
                if (auto measured = sample(subjects[s], s))
                    subjects[s].samples.push_back(*measured);
                else
                    ++subjects[s].failed;
            }
    }
    std::filesystem::remove_all(work);

    std::printf("keydesk start-up under Xvfb, %s, %d runs each, in turns (median [min-max])%s\n", program.c_str(), runs,
                private_network ? "" : ", shared network");
    const Subject& keydesk = subjects.front();
    if (keydesk.samples.empty()) {
        std::printf("bench_keydesk_startup: no run completed\n");
        return 1;
    }
    report("exec -> server accepts", keydesk.of(&Sample::accepting));
    report("exec -> server answers GET /", keydesk.of(&Sample::answering));
    bool any_failed = false;
    for (const Subject& subject : subjects) {
        report(subject.name + ": exec -> window mapped", subject.of(&Sample::mapped));
        report(subject.name + ": exec -> START painted", subject.of(&Sample::start_painted));
        report(subject.name + ": PSS, all processes", subject.of(&Sample::pss_mib), "MiB");
        if (subject.failed > 0)
            std::printf("%s: runs without START painted: %d\n", subject.name.c_str(), subject.failed);
        any_failed = any_failed || subject.failed > 0;
    }
    if (!minibrowser) {
        std::printf("anchor: WebKitGTK's MiniBrowser is not installed; no ratio\n");
        return any_failed ? 1 : 0;
    }
    auto anchor =
        std::find_if(subjects.begin(), subjects.end(), [](const Subject& s) { return s.kind == Subject::Anchor; });
    if (anchor == subjects.end() || anchor->samples.empty()) {
        std::printf("anchor: no run completed\n");
        return 1;
    }
    std::printf("anchor: %s opening http://%s/ (the embedded server alone)\n", minibrowser->c_str(), ANCHOR_ADDRESS);
    const double anchor_paint = median_of(anchor->of(&Sample::start_painted));
    const double anchor_pss = median_of(anchor->of(&Sample::pss_mib));
    std::printf("%-44s %12s %12s\n", "ratios of medians to the anchor", "START painted", "PSS");
    for (const Subject& subject : subjects) {
        if (subject.samples.empty() || subject.kind == Subject::Anchor) continue;
        std::printf("%-44s %12.2f %12.2f\n", subject.name.c_str(),
                    median_of(subject.of(&Sample::start_painted)) / anchor_paint,
                    median_of(subject.of(&Sample::pss_mib)) / anchor_pss);
    }
    const double paint_ratio = median_of(keydesk.of(&Sample::start_painted)) / anchor_paint;
    const double pss_ratio = median_of(keydesk.of(&Sample::pss_mib)) / anchor_pss;
    std::printf("START painted, keydesk / anchor (medians): %.2f (goal <= 0.50)%s\n", paint_ratio,
                paint_ratio <= 0.5 ? "" : "  MISSED");
    std::printf("PSS, keydesk / anchor (medians): %.2f (goal <= 0.70)%s\n", pss_ratio,
                pss_ratio <= 0.7 ? "" : "  MISSED");
    return any_failed ? 1 : 0;
}
