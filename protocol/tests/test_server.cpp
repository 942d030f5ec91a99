// keydesk's local server, spoken to over loopback with raw sockets (so that malformed and
// half-sent requests can be written too), and its asset table against the web build folder.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/keydesk/embedded_assets.h"
#include "bin/keydesk/local_server.h"
#include "bin/keydesk/media_types.h"
#include "bin/keydesk/parse_error_status.h"
#include "bin/keydesk/request_handler.h"

// Tests an HTTP server that hands out files built into the program, mostly by starting it inside
// the test process and comparing raw socket replies with the embedded bytes. RunningServer runs
// the blocking server call on its own thread and learns the port and stop handle through promises,
// while Client sends hand-written requests and parses what comes back. The asset table, media
// types, request paths and parse error mapping are checked by direct calls. Signal tests start a
// separate program through AssetServerProcess, so that a signal does not reach the test process
// itself. Many cases depend on short sleeps that let the server read a partial request before the
// next step.
extern char** environ;

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vok::keydesk::ServerControl;

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string lower(std::string text) {
    // The cast to unsigned char matters because std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A response reduced to what the tests compare. Header names are unique keys here, so when a name
// is repeated in the response, the last value wins.
struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A blocking loopback client with deadlines on every wait.
class Client {
public:
    // `receive_buffer`: a small one makes the server wait until the client reads.
    Client(const std::string& host, std::uint16_t port, int receive_buffer = 0) {
        // SOCK_CLOEXEC keeps the descriptor out of programs spawned by this process. A child
        // holding a copy would keep the connection open after close().
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer size is set before connect because the window offered to the peer is settled
        // from the handshake on; a later change may not hold the server back in the same way.
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        // A refused connection is recorded rather than thrown, since one test expects the refusal
        // and reads it through connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    void close() {
        // Safe to call twice: the descriptor becomes -1 after the first call, so the destructor
        // cannot close a number that the system has since given to another file or socket.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The object is the single owner of its descriptor; a copy would close the same number a
    // second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    // Makes close() send a reset instead of an orderly end.
    void reset_on_close() {
        // Linger switched on with a time of zero makes close() discard unsent data and abort the
        // connection. The option does nothing until close() runs.
        linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }

    // The kernel may take part of the data, so the loop drops the accepted prefix and goes on with
    // the rest. MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a
    // SIGPIPE that would end the test process. True means the bytes were handed to the kernel, not
    // that the server read them.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One response; nothing when the connection closes or the deadline passes first.
    std::optional<Reply> read_reply(bool head = false, std::chrono::milliseconds timeout = 5000ms) {
        // A fresh parser is used for each reply, while unread bytes stay in pending_ between
        // calls. The body limit is raised to 16 MiB so that a large asset is not refused by the
        // parser's own default. For a HEAD reply skip() is essential: its content-length describes
        // a body that never comes, and the parser would otherwise wait for it or swallow the next
        // reply.
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{16} * 1024 * 1024);
        parser.skip(head);
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Parses from the buffer before touching the socket, because a previous receive may
            // already have brought in this reply. Stopping as soon as the parser is done leaves
            // the bytes of later pipelined replies in pending_ for the next call.
            while (!pending_.empty() && !parser.is_done()) {
                boost::beast::error_code ec;
                std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
                if (ec == http::error::need_more) break;
                if (ec) return std::nullopt;
                pending_.erase(0, used);
                // Without progress another pass would see the same input again, so more bytes are
                // fetched instead of spinning.
                if (used == 0) break;
            }
            if (parser.is_done()) break;
            int got = receive(deadline);
            if (got < 0) return std::nullopt;
            // An orderly close can be the legitimate end of a body that has no declared length,
            // and put_eof() completes such a message. If the header or a declared body is cut
            // short, it reports an error and the caller gets nothing.
            if (got == 0) {
                boost::beast::error_code ec;
                parser.put_eof(ec);
                if (ec || !parser.is_done()) return std::nullopt;
                break;
            }
        }
        Reply reply;
        auto& message = parser.get();
        reply.status = message.result_int();
        for (const auto& field : message)
            reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
        reply.body = message.body();
        return reply;
    }

    // Waits until the peer closes the connection; false when the deadline passes first.
    bool wait_closed(std::chrono::milliseconds timeout) {
        // The deadline covers the whole wait, so arriving data does not extend it. That data is
        // kept in pending_ and the loop goes on. A reset counts as closed too, since a peer that
        // closes with unread input may send a reset instead of an orderly end.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            int got = receive(deadline);
            if (got == 0) return true;
            if (got < 0) return errno_ == ECONNRESET;
        }
    }

    // Bytes that arrived but were not consumed by a parsed reply; empty when the replies read so
    // far account for everything received.
    std::string received() const { return pending_; }

private:
    // >0: bytes appended; 0: orderly close; <0: error or deadline.
    int receive(Clock::time_point deadline) {
        // The remaining time is cut to whole milliseconds, so less than one millisecond left
        // already counts as expired. This also keeps a negative value away from poll(), which
        // would take it as a wait without end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return errno_ = ETIMEDOUT, -1;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        // A timeout is stored as ETIMEDOUT so that wait_closed() can tell it from ECONNRESET. Both
        // come back as -1, and errno_ holds the difference.
        if (ready <= 0) return errno_ = ETIMEDOUT, -1;
        char chunk[65536];
        // poll() also wakes for a hang-up or an error, and recv() then tells them apart: 0 for an
        // orderly close, negative with errno for a reset.
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) return errno_ = errno, -1;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }

    int fd_ = -1;
    bool connected_ = false;
    int errno_ = 0;
    std::string pending_;
};

// A server on its own loopback address and an ephemeral port, stopped at the end of the test.
class RunningServer {
public:
    // Returns once the server has reported its port and its control handle, so a test can connect
    // straight away. Port 0 in the default address lets the system pick a free port, which keeps
    // tests from colliding.
    explicit RunningServer(const std::string& address = "127.0.0.1:0") {
        std::promise<std::uint16_t> port;
        std::promise<ServerControl> control;
        // The futures must be taken before the promises are moved into the thread, as a moved-from
        // promise has no shared state left.
        auto port_channel = port.get_future();
        auto control_channel = control.get_future();
        // The lambda is mutable because it moves its captured promises onward. The thread starts
        // in the constructor body, after the members are initialised, so outcome_ exists before
        // the thread can write it.
        thread_ = std::thread([this, address, p = std::move(port), c = std::move(control)]() mutable {
            auto served = vok::keydesk::run_local_server(address, std::move(p), std::move(c));
            outcome_ = served ? std::string() : served.error();
        });
        port_ = port_channel.get();
        control_ = control_channel.get();
    }
    ~RunningServer() {
        // An immediate stop is used so that a connection a test left open cannot delay the end.
        // The call also works after the server has ended, since stop() then completes at once.
        control_.stop(false).wait();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    const ServerControl& control() const { return control_; }
    // Client can be neither copied nor moved; returning the temporary directly works because C++17
    // builds it in the caller's variable.
    Client connect() const { return Client("127.0.0.1", port_); }
    // The server thread's end: empty after a clean stop.
    std::string join() {
        // outcome_ is written by the server thread, so it may be read only after this join. The
        // call blocks until the server ends, hence a stop has to be requested first.
        thread_.join();
        // An empty thread takes the place of the joined one, because the destructor joins again
        // and joining a finished std::thread object throws.
        thread_ = std::thread([] {});
        return outcome_;
    }

    // Opens a new connection for the request and closes it on return, so one request cannot affect
    // the next through shared connection state.
    std::optional<Reply> get(const std::string& request, bool head = false) const {
        Client client = connect();
        if (!client.send(request)) return std::nullopt;
        return client.read_reply(head);
    }

private:
    std::thread thread_;
    std::uint16_t port_ = 0;
    ServerControl control_;
    std::string outcome_;
};

// Builds a complete request head. `extra` has to consist of whole header lines, each ending in
// CRLF, because the blank line that ends the head is added right after it. A body is appended by
// the caller.
std::string request(std::string_view method, std::string_view target, std::string_view extra = "") {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Compression is offered on purpose: the check that no content-encoding comes back would mean
    // little if the client had not offered any.
    text.append("Accept-Encoding: gzip, deflate, br\r\n");
    text.append(extra).append("\r\n");
    return text;
}

// A missing asset gives an empty string, the same as an empty file would, so tests use it for
// names that are known to exist.
std::string bytes_of_asset(std::string_view name) {
    auto data = vok::keydesk::find_embedded_asset(name);
    return data ? text_of(*data) : std::string();
}

// A file in a folder of the web build, for the cases about slashes; the build always has one.
std::string nested_asset() {
    // Gives the first name with a slash, or an empty string if there is none; the tests that need
    // it assert that it is not empty.
    for (const auto& asset : vok::keydesk::embedded_assets())
        if (asset.name.find('/') != std::string_view::npos) return std::string(asset.name);
    return {};
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "a/b/c" with "/" to "%2F" becomes "a%2Fb%2Fc". `from` must not be empty, since
// an empty pattern matches at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The length check compares with the body that was read, so this does not suit HEAD replies, whose
// content-length describes a body that is not sent. The ASSERT leaves this helper only; the
// calling test continues.
void expect_common_headers(const Reply& reply) {
    ASSERT_TRUE(reply.has("date"));
    EXPECT_THAT(reply.headers.at("date"),
                testing::MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
    EXPECT_EQ(reply.headers.at("content-length"), std::to_string(reply.body.size()));
    for (const char* absent : {"etag", "last-modified", "cache-control", "content-encoding", "expires"})
        EXPECT_FALSE(reply.has(absent)) << absent;
}

// ---------------------------------------------------------------------------------------------
// The asset table

TEST(EmbeddedAssets, HoldsEveryRegularFileOfTheWebBuildByteForByte) {
    namespace fs = std::filesystem;
    // Both sides are gathered into maps from name to bytes, so the final comparison catches
    // missing files, extra files and changed contents in one step, whatever order they are listed
    // in.
    std::map<std::string, std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(VOK_WEB_BUILD_DIR)) {
        // is_regular_file() follows symbolic links, so a link to a file would pass without the
        // second condition.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Names are relative to the build folder and use forward slashes, the form in which the
        // table stores them.
        on_disk[fs::relative(entry.path(), VOK_WEB_BUILD_DIR).generic_string()] = bytes.str();
    }
    // Guards against an empty or wrong folder, where two empty maps would compare equal and the
    // test would prove nothing.
    ASSERT_FALSE(on_disk.empty());
    ASSERT_TRUE(on_disk.count("index.html"));

    std::map<std::string, std::string> embedded;
    for (const auto& asset : vok::keydesk::embedded_assets()) {
        // emplace() reports false for a name already present. Without this check a repeated entry
        // would vanish in the map and go unnoticed.
        EXPECT_TRUE(embedded.emplace(std::string(asset.name), text_of(asset.data)).second) << "repeated " << asset.name;
        EXPECT_NE(asset.name.front(), '/');
    }
    EXPECT_EQ(embedded, on_disk);
}

// Comparing data pointers shows that both spellings lead to the same stored bytes, not merely to
// equal ones. The missing names then show that nothing else is normalised: no case folding,
// trimming, leading slash, "./" or folder lookup.
TEST(EmbeddedAssets, LookupIsExactAfterTurningBackslashesIntoSlashes) {
    std::string nested = nested_asset();
    ASSERT_FALSE(nested.empty());
    std::string folder = nested.substr(0, nested.find('/'));
    auto nested_data = vok::keydesk::find_embedded_asset(nested);
    ASSERT_TRUE(nested_data);
    auto with_backslashes = vok::keydesk::find_embedded_asset(replace_all(nested, "/", "\\"));
    ASSERT_TRUE(with_backslashes);
    EXPECT_EQ(with_backslashes->data(), nested_data->data());
    EXPECT_TRUE(vok::keydesk::find_embedded_asset("index.html"));

    for (const std::string& missing : {std::string(""), std::string("/index.html"), std::string("Index.html"),
                                       std::string("index.html "), std::string("index"), folder, folder + "/",
                                       folder + "\\", "/" + nested, nested + "/", std::string("./index.html")})
        EXPECT_FALSE(vok::keydesk::find_embedded_asset(missing)) << '"' << missing << '"';
}

// The text after the last dot of the last path component decides. For "main.3d2d2492.chunk.js.map"
// that is "map", giving text/plain although ".js" stands earlier, and for "a.html/README" the last
// component has no dot, so the default type applies.
TEST(MediaType, ByTheLastComponentsExtensionIgnoringCase) {
    struct Case {
        const char* name;
        const char* type;
    };
    for (const Case& c : std::vector<Case>{
             {"index.html", "text/html"},
             {"static/js/main.3d2d2492.chunk.js", "application/javascript"},
             {"static/js/main.3d2d2492.chunk.js.map", "text/plain"},
             {"static/css/main.3b5f56cb.chunk.css", "text/css"},
             {"asset-manifest.json", "application/json"},
             {"static/js/2.125d7eb8.chunk.js.LICENSE.txt", "text/plain"},
             {"logo512.png", "image/png"},
             {"static/media/logo.c0f87a63.svg", "image/svg+xml"},
             {"INDEX.HTML", "text/html"},
             {"photo.JpG", "image/jpeg"},
             {"font.woff2", "font/woff2"},
             {"README", "application/octet-stream"},
             {".html", "application/octet-stream"},  // a leading dot only: no extension
             {"static/.js", "application/octet-stream"},
             {"a.html/README", "application/octet-stream"},  // the folder's dot does not count
             {"archive.", "application/octet-stream"},
             {"data.unknown", "application/octet-stream"},
             {"data.averyveryverylongextension", "application/octet-stream"},
             {"", "application/octet-stream"},
         })
        EXPECT_EQ(vok::keydesk::media_type_for(c.name), c.type) << c.name;
}

// The path ends at the first '?' or '#', and percent escapes stay as they are: "/a%2Fb?x=1?y"
// gives "/a%2Fb". A full URL loses its scheme and authority and yields "/" if no path follows.
// Targets that are neither a full URL nor start with a slash give no path.
TEST(RequestPath, RawPathOfEachTargetForm) {
    using vok::keydesk::request_path;
    EXPECT_EQ(request_path("/"), "/");
    EXPECT_EQ(request_path("/a%2Fb?x=1?y"), "/a%2Fb");
    EXPECT_EQ(request_path("/index.html#top"), "/index.html");
    EXPECT_EQ(request_path("http://127.3.6.9:3000/static/x.js?v=2"), "/static/x.js");
    EXPECT_EQ(request_path("http://127.3.6.9:3000"), "/");
    EXPECT_EQ(request_path("http://127.3.6.9:3000?q"), "/");
    EXPECT_EQ(request_path("*"), std::nullopt);
    EXPECT_EQ(request_path("127.3.6.9:3000"), std::nullopt);
    EXPECT_EQ(request_path(""), std::nullopt);
    EXPECT_EQ(request_path("index.html"), std::nullopt);
}

// The table has two groups: input that was too large or wrongly formed maps to a status that can
// still be sent, while an ended, timed out or cancelled connection maps to nothing because no
// answer is useful there.
TEST(ParseErrorStatus, RefusedFormsGetA4xxAndAGoneOrSilentPeerGetsNothing) {
    using vok::keydesk::status_for_parse_error;
    struct Case {
        boost::beast::error_code error;
        std::optional<http::status> status;
    };
    for (const Case& c : std::vector<Case>{
             {http::error::header_limit, http::status::request_header_fields_too_large},
             {http::error::buffer_overflow, http::status::request_header_fields_too_large},
             {http::error::body_limit, http::status::payload_too_large},
             {http::error::bad_method, http::status::bad_request},
             {http::error::bad_version, http::status::bad_request},
             {http::error::bad_content_length, http::status::bad_request},
             {http::error::bad_chunk, http::status::bad_request},
             {http::error::end_of_stream, std::nullopt},
             {http::error::partial_message, std::nullopt},
             {http::error::short_read, std::nullopt},
             {boost::asio::error::connection_reset, std::nullopt},
             {boost::asio::error::operation_aborted, std::nullopt},
         })
        EXPECT_EQ(status_for_parse_error(c.error), c.status) << c.error.message();
}

// ---------------------------------------------------------------------------------------------
// Requests over loopback

TEST(LocalServer, AnswersTheTableOfRequests) {
    // The expected bodies come from the embedded table and not from fixed text, so a new web build
    // does not require changes here.
    RunningServer server;
    const std::string index = bytes_of_asset("index.html");
    const std::string nested = nested_asset();
    ASSERT_FALSE(nested.empty());
    const std::string nested_bytes = bytes_of_asset(nested);
    const std::string nested_type(vok::keydesk::media_type_for(nested));
    // Everything up to and including the last slash, so the request names the innermost folder of
    // the nested file and must not produce a listing or an index page.
    const std::string folder = nested.substr(0, nested.rfind('/') + 1);
    const std::string not_found = "404 Not found";

    struct Case {
        std::string request;
        unsigned status;
        std::string body;
        std::string type;  // empty: no content-type
    };
    // The cases show that the query is ignored, backslashes count as slashes, and escapes are not
    // decoded, so "%2F" and "%6C" lead to 404. The method does not restrict access: POST, PUT,
    // DELETE and even PURGE receive the page. Targets without a path, as with OPTIONS * and
    // CONNECT, get a 404 with an empty body instead of the usual text.
    const std::vector<Case> cases{
        {request("GET", "/"), 200, index, "text/html"},
        {request("GET", "/index.html"), 200, index, "text/html"},
        {request("GET", "/?a=1&b=2"), 200, index, "text/html"},
        {request("GET", "/index.html?x=%2F"), 200, index, "text/html"},
        {request("GET", "http://127.3.6.9:3000/index.html"), 200, index, "text/html"},
        {request("GET", "/" + nested), 200, nested_bytes, nested_type},
        {request("GET", "/" + replace_all(nested, "/", "\\")), 200, nested_bytes, nested_type},
        {request("GET", "/signup"), 404, not_found, ""},
        {request("GET", "/favicon.ico"), 404, not_found, ""},
        {request("GET", "/" + replace_all(nested, "/", "%2F")), 404, not_found, ""},
        {request("GET", "/index.htm%6C"), 404, not_found, ""},
        {request("GET", "//index.html"), 404, not_found, ""},
        {request("GET", "/INDEX.HTML"), 404, not_found, ""},
        {request("GET", "/" + folder), 404, not_found, ""},
        {request("GET", "/" + nested + "/"), 404, not_found, ""},
        {request("POST", "/"), 200, index, "text/html"},
        {request("PUT", "/"), 200, index, "text/html"},
        {request("DELETE", "/"), 200, index, "text/html"},
        {request("PURGE", "/"), 200, index, "text/html"},
        {request("POST", "/", "Content-Type: text/plain\r\nContent-Length: 5\r\n") + "hello", 200, index, "text/html"},
        {request("OPTIONS", "*"), 404, "", ""},
        {request("CONNECT", "127.3.6.9:443"), 404, "", ""},
        {"GET /index.html HTTP/1.0\r\n\r\n", 200, index, "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto reply = server.get(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        // The absence of the header is tested separately because operator[] on the map would
        // create an empty value and hide the difference between a missing and an empty header.
        if (c.type.empty())
            EXPECT_FALSE(reply->has("content-type"));
        else
            EXPECT_EQ(reply->headers["content-type"], c.type);
        expect_common_headers(*reply);
    }
}

TEST(LocalServer, HeadGivesTheHeadersOfGetWithoutABody) {
    RunningServer server;
    Client client = server.connect();
    ASSERT_TRUE(client.send(request("HEAD", "/")));
    auto head = client.read_reply(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->headers["content-type"], "text/html");
    EXPECT_EQ(head->headers["content-length"], std::to_string(bytes_of_asset("index.html").size()));
    EXPECT_TRUE(head->has("date"));
    // Nothing of a body follows: the next answer on the same connection starts right away.
    ASSERT_TRUE(client.send(request("HEAD", "/signup")));
    // Had the first answer carried a body, its bytes would stand before this status line and the
    // parse would fail. The expected length 13 is that of "404 Not found", the body a GET would
    // receive.
    auto missing = client.read_reply(/*head=*/true);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->headers["content-length"], "13");
    EXPECT_EQ(client.received(), "");
}

TEST(LocalServer, ServesEveryEmbeddedFileWithItsMediaType) {
    RunningServer server;
    // Reusing the connection also checks the framing: a reply with a wrong length would shift the
    // start of the next one.
    Client client = server.connect();  // all over one kept-alive connection
    for (const auto& asset : vok::keydesk::embedded_assets()) {
        SCOPED_TRACE(std::string(asset.name));
        ASSERT_TRUE(client.send(request("GET", "/" + std::string(asset.name))));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->headers["content-type"], vok::keydesk::media_type_for(asset.name));
        EXPECT_EQ(reply->body, text_of(asset.data));
        expect_common_headers(*reply);
    }
}

TEST(LocalServer, AnswersPipelinedRequestsInOrder) {
    RunningServer server;
    Client client = server.connect();
    // The HEAD request sits in the middle so that a body wrongly sent for it would spoil the third
    // reply. The second read has to be told about HEAD, or it would take the third reply as its
    // body.
    ASSERT_TRUE(client.send(request("GET", "/signup") + request("HEAD", "/") + request("GET", "/index.html")));
    auto first = client.read_reply();
    auto second = client.read_reply(/*head=*/true);
    auto third = client.read_reply();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 404u);
    EXPECT_EQ(second->status, 200u);
    EXPECT_EQ(third->body, bytes_of_asset("index.html"));
}

TEST(LocalServer, LargeBodiesArriveWholeAlsoAtASlowReader) {
    RunningServer server;
    // The largest asset gives the best chance of filling the socket buffers.
    const vok::keydesk::EmbeddedAsset* largest = nullptr;
    for (const auto& asset : vok::keydesk::embedded_assets())
        if (!largest || asset.data.size() > largest->data.size()) largest = &asset;
    ASSERT_TRUE(largest);
    const std::string target = "/" + std::string(largest->name);
    const std::string expected = text_of(largest->data);

    // Pipelined requests that the reader leaves unread for a while, more than the socket
    // buffers hold: the server has to wait until it can send again.
    Client slow("127.0.0.1", server.port(), 4096);
    std::string pipelined;
    // Requests 1, 5, 9 and 13 ask for the index page and the other twelve for the large file, so
    // replies sent out of order or mixed together would show up as a wrong body.
    for (int i = 0; i < 16; ++i) pipelined += request("GET", i % 4 == 1 ? "/" : target);
    ASSERT_TRUE(slow.send(pipelined));
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 16; ++i) {
        auto reply = slow.read_reply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, i % 4 == 1 ? bytes_of_asset("index.html") : expected) << i;
    }

    // Readers that go away in the middle of a body, some with a reset.
    for (int i = 0; i < 20; ++i) {
        // The client is destroyed at the end of each round, which closes it with replies still on
        // the way. The pause runs from 0 to 3 ms to hit different moments: even rounds wait 0 or 2
        // ms and reset, odd rounds wait 1 or 3 ms and close without that option.
        Client leaving("127.0.0.1", server.port(), 4096);
        ASSERT_TRUE(leaving.send(request("GET", target) + request("GET", target)));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        if (i % 2 == 0) leaving.reset_on_close();
    }
    // A complete reply on a new connection shows that the abandoned transfers did not harm the
    // server.
    auto after = server.get(request("GET", target));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, expected);

    // Several connections at once, several times each.
    std::vector<std::thread> readers;
    // Each thread counts in its own int, so no lock is needed, and the counts are read after the
    // joins. A failed send ends a thread early and leaves its count below 4, which the final check
    // reports.
    std::vector<int> whole(8, 0);
    for (std::size_t i = 0; i < whole.size(); ++i)
        readers.emplace_back([&, i] {
            Client client = server.connect();
            for (int round = 0; round < 4; ++round) {
                if (!client.send(request("GET", target))) return;
                auto reply = client.read_reply();
                if (reply && reply->body == expected) ++whole[i];
            }
        });
    for (auto& reader : readers) reader.join();
    EXPECT_THAT(whole, testing::Each(4));
}

TEST(LocalServer, MalformedRequestsAreRefusedOrDroppedAndTheServerGoesOn) {
    RunningServer server;
    // The entry of zero bytes is built with an explicit length of 8, since a plain literal would
    // end at its first zero. The other entries break the request line, a header, the length
    // fields, a chunk size or a size limit.
    const std::vector<std::string> malformed{
        "GARBAGE\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET /\x01 HTTP/1.1\r\n\r\n",
        std::string("\0\0\0\0\r\n\r\n", 8),
        "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
    };
    for (const std::string& bytes : malformed) {
        SCOPED_TRACE(bytes.substr(0, 60));
        Client client = server.connect();
        // The result is ignored on purpose: the server may refuse and close before it has taken
        // all the bytes.
        client.send(bytes);
        auto reply = client.read_reply(false, 3000ms);
        // Silence is accepted as well as an answer, but an answer has to be a 4xx with the usual
        // headers.
        if (reply) {
            EXPECT_GE(reply->status, 400u);
            EXPECT_LT(reply->status, 500u);
            expect_common_headers(*reply);
        }
        // The connection must end in either case, because after a malformed request the start of
        // the next one is unknown. The wait is longer than the idle timeout of about five seconds,
        // so a connection dropped by that timeout passes too.
        EXPECT_TRUE(client.wait_closed(8000ms));
    }
    auto after = server.get(request("GET", "/"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200u);
}

TEST(LocalServer, ClosesIdleConnectionsAfterAboutFiveSeconds) {
    RunningServer server;
    Client kept_alive = server.connect();
    ASSERT_TRUE(kept_alive.send(request("GET", "/")));
    ASSERT_TRUE(kept_alive.read_reply());
    Client silent = server.connect();  // never sends its first request
    ASSERT_TRUE(silent.connected());

    // Both connections are idle over the same period and share one start time, so the test takes
    // about five seconds instead of ten. The server's timers began slightly before this point,
    // which is one reason for a lower bound under five.
    auto start = Clock::now();
    auto closed_after = [&](Client& client) {
        EXPECT_TRUE(client.wait_closed(15000ms));
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double idle = closed_after(kept_alive);
    double first = closed_after(silent);
    EXPECT_GE(idle, 4.0);
    EXPECT_LE(idle, 9.0);
    EXPECT_GE(first, 4.0);
    EXPECT_LE(first, 9.0);
}

TEST(LocalServer, RunsOneWorkerPerLogicalCpuAndOneAcceptingThread) {
    RunningServer server;
    std::map<std::string, int> names;
    // The server runs inside this process, so its threads appear here, one folder per thread, with
    // the thread's name in "comm". Names not found count as 0 through operator[].
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, which can be fewer than the machine has, for
    // example in a container with a restricted CPU set.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(names["VOK worker"], CPU_COUNT(&set));
    EXPECT_EQ(names["VOK accept"], 1);
}

// ---------------------------------------------------------------------------------------------
// Stopping

TEST(LocalServerStop, GracefulStopLetsARequestInFlightFinish) {
    RunningServer server;
    Client busy = server.connect();
    ASSERT_TRUE(busy.send("GET /index.html HTTP/1.1\r\nHost: x\r\n"));  // the request is not complete yet
    Client idle = server.connect();
    ASSERT_TRUE(idle.send(request("GET", "/")));
    ASSERT_TRUE(idle.read_reply());
    // Gives the server time to read the partial request. Without the pause the stop could find
    // that connection still without any request and close it like the idle one.
    std::this_thread::sleep_for(200ms);

    auto stopped = server.control().stop(true);
    EXPECT_TRUE(idle.wait_closed(3000ms));  // nothing in flight there: closed at once
    // The future must stay pending while the unfinished request is open; becoming ready here would
    // mean that the stop had not waited for it.
    EXPECT_EQ(stopped.wait_for(500ms), std::future_status::timeout);
    Client late("127.0.0.1", server.port());
    EXPECT_FALSE(late.connected());  // no longer listening

    // The blank line completes the request after the stop was asked for. The reply must still be
    // whole, and its "connection: close" tells the client not to send another request here.
    ASSERT_TRUE(busy.send("\r\n"));
    auto reply = busy.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, bytes_of_asset("index.html"));
    EXPECT_EQ(lower(reply->headers["connection"]), "close");
    EXPECT_TRUE(busy.wait_closed(3000ms));
    busy.close();
    EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(server.join(), "");
    // The server is gone: a stop completes at once.
    EXPECT_EQ(server.control().stop(true).wait_for(0s), std::future_status::ready);
}

TEST(LocalServerStop, ImmediateStopClosesOpenConnections) {
    RunningServer server;
    Client busy = server.connect();
    ASSERT_TRUE(busy.send("GET /index.html HTTP/1.1\r\n"));
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    // The graceful stop cannot finish by itself, as the request never receives its final blank
    // line. The immediate stop has to release both futures, which is why the first is checked with
    // no waiting time once the second is ready.
    auto graceful = server.control().stop(true);
    auto immediate = server.control().stop(false);  // overrides the graceful one
    EXPECT_EQ(immediate.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(graceful.wait_for(0s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(busy.wait_closed(1000ms));
    EXPECT_EQ(server.join(), "");
}

TEST(LocalServerStop, StopFromManyThreadsCompletesForEach) {
    RunningServer server;
    // The vector has its full size before the threads start, so each writes to its own element and
    // nothing is reallocated under them. Even indexes ask for a graceful stop and odd ones for an
    // immediate stop, mixing both kinds.
    std::vector<std::future<void>> completions(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < completions.size(); ++i)
        threads.emplace_back([&, i] { completions[i] = server.control().stop(i % 2 == 0); });
    for (auto& thread : threads) thread.join();
    for (auto& completion : completions) EXPECT_EQ(completion.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.join(), "");
}

TEST(LocalServerStop, ADefaultHandleHasNoServerAndCompletesAtOnce) {
    EXPECT_EQ(ServerControl().stop(true).wait_for(0s), std::future_status::ready);
}

// ---------------------------------------------------------------------------------------------
// Binding

TEST(LocalServerBind, ServesSideBySideOnOtherLoopbackAddresses) {
    RunningServer a("127.0.0.1:0");
    RunningServer b("127.44.0.2:0");
    Client client("127.44.0.2", b.port());
    ASSERT_TRUE(client.send(request("GET", "/")));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

TEST(LocalServerBind, ATakenAddressFailsWithTheSystemsError) {
    RunningServer holder("127.0.0.1:0");
    std::promise<std::uint16_t> port;
    std::promise<ServerControl> control;
    auto port_channel = port.get_future();
    auto control_channel = control.get_future();
    // Called directly on the test thread, which works because the call returns when binding fails.
    // If it did succeed, it would go on serving and the test would hang.
    auto served = vok::keydesk::run_local_server("127.0.0.1:" + std::to_string(holder.port()), std::move(port),
                                                 std::move(control));
    ASSERT_FALSE(served);
    EXPECT_THAT(served.error(), testing::HasSubstr(std::strerror(EADDRINUSE)));
    // The promises are destroyed without a value, so get() throws instead of waiting forever. A
    // caller blocked on either channel therefore notices the failed start.
    EXPECT_THROW(port_channel.get(), std::future_error);  // both channels close without a value
    EXPECT_THROW(control_channel.get(), std::future_error);
}

TEST(LocalServerBind, AnAddressThatResolvesToNothingCannotBeBound) {
    // An unknown service name, a missing port and an empty string all give the server's own fixed
    // message, unlike a taken address, where the system's error text is reported.
    for (const char* address : {"127.0.0.1:no-such-service", "127.0.0.1", ""}) {
        std::promise<std::uint16_t> port;
        std::promise<ServerControl> control;
        auto served = vok::keydesk::run_local_server(address, std::move(port), std::move(control));
        ASSERT_FALSE(served) << address;
        EXPECT_EQ(served.error(), "Can not bind to address.") << address;
    }
}

// ---------------------------------------------------------------------------------------------
// Signals, sent to asset_server (the server alone in a process of its own)

class AssetServerProcess {
public:
    // Starts the program with its standard output on a pipe and waits for the line that announces
    // the port. On failure port() stays 0, so tests check it before they do anything else.
    AssetServerProcess() {
        int out[2];
        // Both pipe ends close by themselves when the child starts its program. The copy made onto
        // descriptor 1 does not inherit that flag and remains as its output.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Ignored signals and the signal mask are inherited by a new program. Resetting both makes
        // the child's reaction independent of how the tests were started, for instance from a
        // shell that ignores SIGINT in background jobs.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        // The two signal sets take effect only when their flags are set here.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        char program[] = VOK_ASSET_SERVER;
        char address[] = "127.0.0.1:0";
        char* argv[] = {program, address, nullptr};
        if (posix_spawn(&pid_, program, &actions, &attributes, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        // With the parent's copy of the write end closed, a child that exits early produces an end
        // of file, so the loop below stops instead of waiting for its full timeout.
        std::string line;
        char c;
        // Reads byte by byte up to the newline, waiting at most 10 seconds for each byte, so a
        // silent child cannot block the test forever.
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // The number starts after the five characters of "port ", so "port 40123" gives 40123. Any
        // other line leaves the port at 0.
        if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~AssetServerProcess() {
        // A child that wait() has already collected must not be signalled, since its process
        // number may belong to another process by now. Otherwise it is killed and collected so
        // that a failed test leaves no process behind.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::uint16_t port() const { return port_; }
    // Needs a started child: with pid_ at -1, kill() would address every process this user may
    // signal. The tests make sure of it by asserting a port other than 0 first.
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status, or nothing while it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        // Polls every 20 ms, at least once even with a zero timeout. The value is the raw status
        // from waitpid(), to be read with WIFEXITED and WEXITSTATUS.
        auto deadline = Clock::now() + timeout;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process number is free for reuse from here on, so the destructor has to
                // leave it alone.
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool reaped_ = false;
};

TEST(LocalServerSignals, SigtermStopsGracefullyAndTheProgramEndsNormally) {
    AssetServerProcess process;
    ASSERT_NE(process.port(), 0);
    Client busy("127.0.0.1", process.port());
    ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    // The server has to have read the partial request before the signal arrives, or there would be
    // nothing in flight for the graceful stop to wait for.
    std::this_thread::sleep_for(200ms);
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(500ms), std::nullopt);  // still serving the request in flight
    ASSERT_TRUE(busy.send("\r\n"));
    auto reply = busy.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    busy.close();
    auto status = process.wait(3000ms);
    ASSERT_TRUE(status);
    // Tells a normal end from death by the signal: if SIGTERM had its default effect, the process
    // would be reported as killed and WIFEXITED would be false.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(LocalServerSignals, SigintAndSigquitStopAtOnce) {
    for (int number : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(number);
        AssetServerProcess process;
        ASSERT_NE(process.port(), 0);
        Client busy("127.0.0.1", process.port());
        // The request is left unfinished, so a graceful stop would keep waiting for it. An end
        // within 3 seconds shows that these two signals do not wait.
        ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\n"));
        std::this_thread::sleep_for(200ms);
        process.signal(number);
        auto status = process.wait(3000ms);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));  // caught: the server stopped, the program ended itself
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_TRUE(busy.wait_closed(1000ms));
    }
}

}  // namespace
