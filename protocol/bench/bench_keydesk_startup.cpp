// keydesk's start-up as a user sees it, on a virtual display (Xvfb): from the exec to the
// server accepting a connection, to the server answering "GET /", and to the window being
// mapped. Each sample is a fresh keydesk process, ended with SIGKILL once its window is there.
//   bench_keydesk_startup [RUNS]      (default 15; also BENCH_STARTUP_RUNS)
// Prints the median and min-max of each milestone in milliseconds. keydesk binds its fixed
// address, so the program moves into a network namespace of its own when it can (unless
// VOK_BENCH_NETNS says it runs in one already).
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
#include <optional>
#include <string>
#include <vector>

#include "keydesk_x11.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* KEYDESK_HOST = "127.3.6.9";
constexpr int KEYDESK_PORT = 3000;
constexpr auto SAMPLE_LIMIT = std::chrono::seconds(20);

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
};

std::optional<Sample> one_start(Display* display, const std::string& display_name, const std::string& home,
                                const std::string& program) {
    ::XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    ::XSync(display, True);  // drops what earlier samples left in the queue

    Clock::time_point start = Clock::now();
    vok::test::Child keydesk({program}, vok::test::keydesk_environment(display_name, home), "/dev/null", "/dev/null");

    std::optional<Clock::time_point> accepting, answering, mapped;
    int connection = -1;
    std::string reply;
    while (!(answering && mapped)) {
        if (Clock::now() - start > SAMPLE_LIMIT || !keydesk.running()) break;
        while (::XPending(display) > 0) {
            XEvent event;
            ::XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && !mapped) mapped = Clock::now();
        }
        if (!accepting) {
            connection = try_connect();
            if (connection >= 0) {
                accepting = Clock::now();
                const char request[] = "GET / HTTP/1.1\r\nHost: 127.3.6.9\r\nConnection: close\r\n\r\n";
                if (::send(connection, request, sizeof request - 1, MSG_NOSIGNAL) < 0) break;
            }
        }
        std::vector<pollfd> waits{{ConnectionNumber(display), POLLIN, 0}};
        if (connection >= 0 && !answering) waits.push_back({connection, POLLIN, 0});
        ::poll(waits.data(), waits.size(), accepting ? 5 : 0);
        if (!accepting) ::usleep(200);
        if (waits.size() > 1 && (waits[1].revents & (POLLIN | POLLHUP)) != 0) {
            char chunk[512];
            ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
            if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
            if (reply.rfind("HTTP/1.1 200", 0) == 0 || n <= 0) {
                if (reply.rfind("HTTP/1.1 200", 0) != 0) break;
                answering = Clock::now();
                ::close(connection);
                connection = -1;
            }
        }
    }
    if (connection >= 0) ::close(connection);
    ::kill(keydesk.pid(), SIGKILL);
    (void)keydesk.wait_for_exit(std::chrono::seconds(5));
    if (!(accepting && answering && mapped)) return std::nullopt;
    return Sample{ms_since(start, *accepting), ms_since(start, *answering), ms_since(start, *mapped)};
}

void report(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("%-34s %8.1f ms  [%.1f-%.1f]\n", what, median, values.front(), values.back());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    if (const char* text = std::getenv("BENCH_STARTUP_RUNS")) runs = std::atoi(text);
    if (argc > 1) runs = std::atoi(argv[1]);
    if (runs <= 0) runs = 15;
    const std::string program = VOK_KEYDESK;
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
    std::filesystem::create_directories(work / "home");
    std::vector<double> accepting, answering, mapped;
    int failed = 0;
    {
        vok::test::VirtualDisplay screen(1920, 1080, (work / "xvfb.log").string());
        // The first start fills the page cache and WebKit's caches in the home folder; it is not counted.
        (void)one_start(screen.connection(), screen.name(), (work / "home").string(), program);
        for (int i = 0; i < runs; ++i) {
            auto sample = one_start(screen.connection(), screen.name(), (work / "home").string(), program);
            if (!sample) {
                ++failed;
                continue;
            }
            accepting.push_back(sample->accepting);
            answering.push_back(sample->answering);
            mapped.push_back(sample->mapped);
        }
    }
    std::filesystem::remove_all(work);

    std::printf("keydesk start-up under Xvfb, %s, %d runs (median [min-max])%s\n", program.c_str(), runs,
                private_network ? "" : ", shared network");
    if (accepting.empty()) {
        std::printf("bench_keydesk_startup: no run completed\n");
        return 1;
    }
    report("exec -> server accepts", accepting);
    report("exec -> server answers GET /", answering);
    report("exec -> window mapped", mapped);
    if (failed > 0) std::printf("runs without all three milestones: %d\n", failed);
    return failed > 0 ? 1 : 0;
}
