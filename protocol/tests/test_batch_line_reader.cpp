// The list reader: lines as the list's rule cuts them, whatever the reads deliver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bin/cmdmint/batch_line_reader.h"
#include "bin/cmdmint/user_list.h"
#include "test_support.h"

namespace {

using vok::cmdmint::LineReader;

// Every line of `text` as the reader gives it: the text, or "TOO LONG".
std::vector<std::string> read_lines(int fd, std::uint64_t* consumed = nullptr) {
    LineReader reader(fd);
    std::vector<std::string> lines;
    std::string line;
    bool too_long = false;
    for (auto got = reader.next(line, too_long); got && *got; got = reader.next(line, too_long))
        lines.push_back(too_long ? "TOO LONG" : line);
    if (consumed) *consumed = reader.consumed();
    return lines;
}

std::vector<std::string> read_file(const std::string& text, std::uint64_t* consumed = nullptr) {
    vok::test::TempDir dir{"vok-batch"};
    const std::string path = dir.write("list", text);
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto lines = read_lines(fd, consumed);
    ::close(fd);
    return lines;
}

TEST(LineReader, LinesUpToTheLimitWithTheirLineEnd) {
    const std::string fits(vok::cmdmint::MAX_LIST_LINE - 1, 'x');
    const std::string over(vok::cmdmint::MAX_LIST_LINE, 'y');
    using Lines = std::vector<std::string>;
    const struct {
        const char* what;
        std::string text;
        Lines lines;
    } cases[] = {
        {"nothing", "", {}},
        {"line ends kept apart, CR left to the line parser", "a\nb\r\n\nlast", {"a", "b\r", "", "last"}},
        {"a last LF ends the last line", "a\n", {"a"}},
        {"65535 bytes and the LF fit", fits + "\nnext\n", {fits, "next"}},
        {"65536 bytes and the LF do not; the next line reads whole", over + "\nnext\n", {"TOO LONG", "next"}},
        {"a CR counts", fits.substr(1) + "\r\n", {fits.substr(1) + "\r"}},
        {"a CR over the limit", fits + "\r\n", {"TOO LONG"}},
        {"a last line without LF: the same limit", fits, {fits}},
        {"a last line without LF over it", over, {"TOO LONG"}},
        {"far over, across reads", std::string(600000, 'z') + "\nend", {"TOO LONG", "end"}},
    };
    for (const auto& c : cases) {
        std::uint64_t consumed = 0;
        EXPECT_EQ(read_file(c.text, &consumed), c.lines) << c.what;
        EXPECT_EQ(consumed, c.text.size()) << c.what;
    }
}

// A pipe delivers a few bytes at a time, lines cut anywhere: the same lines come out.
TEST(LineReader, APipeInSmallPiecesGivesTheSameLines) {
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        expected.push_back("user" + std::to_string(i) + "\t" + std::string(static_cast<std::size_t>(i % 300), 'k'));
        text += expected.back() + "\n";
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size(); at += 7) {
            const std::size_t n = std::min<std::size_t>(7, text.size() - at);
            if (::write(fds[1], text.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fds[1]);
    });
    EXPECT_EQ(read_lines(fds[0]), expected);
    writer.join();
    ::close(fds[0]);
}

}  // namespace
