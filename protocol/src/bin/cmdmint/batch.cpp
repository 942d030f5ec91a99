#include "bin/cmdmint/batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bin/cmdmint/batch_chunk.h"
#include "bin/cmdmint/batch_line_reader.h"
#include "bin/cmdmint/batch_minter.h"
#include "bin/cmdmint/batch_names.h"
#include "bin/cmdmint/batch_output.h"
#include "bin/cmdmint/batch_progress.h"
#include "bin/cmdmint/batch_work_queue.h"
#include "bin/cmdmint/batch_workers.h"
#include "bin/cmdmint/user_list.h"
#include "common/file.h"

namespace vok::cmdmint {
namespace {

static_assert(LINE_TOO_LONG == "the line is longer than 65536 bytes" && MAX_LIST_LINE == 65536);

// The list's file descriptor, closed at the end unless it is standard input.
class ListFile {
public:
    static Result<ListFile, std::string> open(const std::string& path) {
        if (path == "-") return ListFile(STDIN_FILENO);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return err("cannot open " + path + ": " + std::strerror(errno));
        return ListFile(fd);
    }
    ListFile(ListFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ListFile& operator=(ListFile&&) = delete;
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;
    ~ListFile() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }
    int get() const { return fd_; }
    // The size of a regular file, for the progress line; nothing for a pipe.
    std::optional<std::uint64_t> size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    explicit ListFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

Result<BatchOutcome, std::string> mint_for_list(const BatchRequest& request, const bip32_sec::Signer& signer,
                                                int out_fd, int err_fd) {
    auto list = ListFile::open(request.list_path);
    if (!list) return err(std::move(list).error());
    auto held = HeldOutput::open();
    if (!held) return err(std::move(held).error());

    const unsigned jobs = std::max(1U, request.jobs);
    const InFlight plan = plan_in_flight(jobs);
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (std::size_t i = 0; i < plan.chunks; ++i) chunks.push_back(std::make_unique<Chunk>());
    std::atomic<bool> failed{false};
    const Minter minter{request.scheme, request.plain, signer, failed};
    WorkQueue queue;
    // More threads than chunks in flight would only wait.
    const Workers workers(queue, minter, static_cast<unsigned>(std::min<std::size_t>(jobs, plan.chunks)));

    Progress progress(request.progress, err_fd, list->size());
    const std::string& list_name = request.list_path;
    BatchOutcome outcome;
    NameMarks names;
    KeyMarks keys;
    auto report = [&](const LineError& e) -> Result<Unit, std::string> {
        ++outcome.bad_lines;
        return write_all(err_fd, std::string(progress.clear_line()) + "cmdmint: " + list_name + ":" +
                                     std::to_string(e.line) + ": " + e.reason + "\n");
    };

    // The driver: reads chunks while the ring has room, then writes the oldest once minted.
    LineReader reader(list->get());
    std::string line;
    bool too_long = false, read_all = false;
    std::uint64_t line_number = 0;
    std::size_t next_read = 0, next_write = 0;
    for (;;) {
        while (!read_all && next_read - next_write < plan.chunks) {
            Chunk& chunk = *chunks[next_read % plan.chunks];
            chunk.clear();
            while (chunk.entries.size() < plan.users) {
                auto got = reader.next(line, too_long);
                if (!got) return err("cannot read " + list_name + ": " + got.error());
                if (!*got) {
                    read_all = true;
                    break;
                }
                if (++line_number > std::numeric_limits<std::uint32_t>::max())
                    return err(list_name + " has more than 4294967295 lines");
                if (too_long) {
                    minter.fail(chunk, line_number, std::string(LINE_TOO_LONG));
                    continue;
                }
                auto parsed = parse_list_line(line);
                if (!parsed) {
                    minter.fail(chunk, line_number, std::move(parsed).error());
                    continue;
                }
                if (parsed->kind != ListLine::Kind::User) continue;
                const std::size_t at = chunk.text.size();
                chunk.text.append(parsed->name).append(parsed->body);
                chunk.entries.push_back(
                    {line_number, at, parsed->name.size(), at + parsed->name.size(), parsed->body.size()});
            }
            if (chunk.entries.empty() && chunk.errors.empty()) break;
            queue.push(&chunk);
            ++next_read;
        }
        if (next_write == next_read) break;

        Chunk& chunk = *chunks[next_write % plan.chunks];
        queue.wait_for(&chunk);
        std::stable_sort(chunk.errors.begin(), chunk.errors.end(),
                         [](const LineError& a, const LineError& b) { return a.line < b.line; });
        for (const auto& e : chunk.errors)
            if (auto r = report(e); !r) return err(std::move(r).error());
        names.add(chunk.marks);
        keys.add(chunk.key_marks);
        outcome.users += chunk.entries.size();
        if (outcome.bad_lines == 0)
            if (auto w = held->append(chunk.out); !w) return err(std::move(w).error());
        ++next_write;
        progress.update(outcome.users, reader.consumed(), false);
    }

    // A name twice would leave the maker two URLs under one name, at most one of them good.
    for (const auto& e : names.take_doubles())
        if (auto r = report(e); !r) return err(std::move(r).error());

    // One key under two names: warned of only in a run that mints.
    if (outcome.bad_lines > 0) {
        keys.drop();
        return outcome;
    }
    for (const auto& [later, first] : keys.take_repeats())
        if (auto w =
                write_all(err_fd, std::string(progress.clear_line()) + "cmdmint: warning: " + list_name + ":" +
                                      std::to_string(later) + ": the same key as line " + std::to_string(first) + "\n");
            !w)
            return err(std::move(w).error());

    if (outcome.users == 0) return err(list_name + ": no users in the list");
    progress.update(outcome.users, reader.consumed(), true);
    if (auto c = held->copy_to(out_fd); !c) return err(std::move(c).error());
    return outcome;
}

}  // namespace vok::cmdmint
