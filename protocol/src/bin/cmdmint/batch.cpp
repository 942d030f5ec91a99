#include "bin/cmdmint/batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bin/cmdmint/user_list.h"
#include "common/bearssl_api.h"
#include "common/file.h"
#include "request/request_url.h"
#include "rsa_sec/rsa_maker.h"

namespace vok::cmdmint {
namespace {

// Users per unit of work: large enough that handing work over costs nothing next to minting,
// small enough that the units in flight stay a few megabytes.
constexpr std::size_t CHUNK_USERS = 256;
constexpr std::size_t READ_BUFFER = std::size_t{256} * 1024;
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(500);

struct Entry {
    std::uint64_t line;
    std::size_t name_at, name_size, body_at, body_size;  // in Chunk::text
};

struct LineError {
    std::uint64_t line;
    std::string reason;
};

// A name's place in the duplicate check: 96 bits of its SHA-256 and its line. Sixteen bytes
// a user, where keeping the names themselves would cost as much as the names; two different
// names share 96 bits with a chance of about n^2 / 2^97.
struct NameMark {
    std::uint64_t high;
    std::uint32_t low;
    std::uint32_t line;
    auto operator<=>(const NameMark&) const = default;
};

// A key's place in the check for one key under two names: 64 bits of the SHA-256 of its body
// and its line, twelve bytes a user.
struct KeyMark {
    std::array<std::uint32_t, 2> hash;
    std::uint32_t line;
    auto operator<=>(const KeyMark&) const = default;
};

struct Chunk {
    std::string text;  // names and bodies, back to back
    std::vector<Entry> entries;
    std::vector<LineError> errors;
    std::vector<NameMark> marks;
    std::vector<KeyMark> key_marks;
    std::string out;  // NAME TAB URL LF for each entry, when nothing failed
    bool done = false;

    void clear() {
        text.clear();
        entries.clear();
        errors.clear();
        marks.clear();
        key_marks.clear();
        out.clear();
        done = false;
    }
};

class WorkQueue {
public:
    void push(Chunk* chunk) {
        const std::lock_guard lock(mutex_);
        todo_.push_back(chunk);
        work_.notify_one();
    }
    // The next chunk to mint, or nothing once the queue is closed and empty.
    Chunk* pop() {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !todo_.empty() || closed_; });
        if (todo_.empty()) return nullptr;
        Chunk* chunk = todo_.front();
        todo_.pop_front();
        return chunk;
    }
    void finish(Chunk* chunk) {
        const std::lock_guard lock(mutex_);
        chunk->done = true;
        finished_.notify_all();
    }
    void wait_for(const Chunk* chunk) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return chunk->done; });
    }
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        work_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<Chunk*> todo_;
    bool closed_ = false;
};

NameMark mark_of(std::string_view name, std::uint64_t line) {
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, name.data(), name.size());
    unsigned char digest[br_sha256_SIZE];
    br_sha256_out(&ctx, digest);
    NameMark mark{0, 0, static_cast<std::uint32_t>(line)};
    for (int i = 0; i < 8; ++i) mark.high = (mark.high << 8) | digest[i];
    for (int i = 8; i < 12; ++i) mark.low = (mark.low << 8) | digest[i];
    return mark;
}

// What every worker shares; it only reads, but for the flag that stops signing once the run
// has failed anyway (the rest of the list is still checked).
struct Minter {
    const BatchRequest& request;
    const bip32_sec::MakerSecret& secret;
    const secp256k1_context* signing;
    std::atomic<bool>& failed;

    void mint(Chunk& chunk) const {
        for (const Entry& e : chunk.entries) {
            const std::string_view name(chunk.text.data() + e.name_at, e.name_size);
            const std::string_view body(chunk.text.data() + e.body_at, e.body_size);
            chunk.marks.push_back(mark_of(name, e.line));
            auto key = rsa_sec::parse_user_public_key_body(body);
            if (!key) {
                fail(chunk, e.line, "the key body is " + key.error());
                continue;
            }
            const NameMark body_mark = mark_of(body, e.line);
            chunk.key_marks.push_back(
                {{static_cast<std::uint32_t>(body_mark.high >> 32U), static_cast<std::uint32_t>(body_mark.high)},
                 body_mark.line});
            auto ciphertext = rsa_sec::encrypt_command(*key, request.plain);
            if (!ciphertext) {
                fail(chunk, e.line, std::move(ciphertext).error());
                continue;
            }
            if (failed.load(std::memory_order_relaxed)) continue;
            auto certificate = bip32_sec::sign_certificate(signing, secret, *ciphertext);
            if (!certificate) {
                fail(chunk, e.line, std::move(certificate).error());
                continue;
            }
            chunk.out.append(name);
            chunk.out.push_back('\t');
            chunk.out.append(request::compose_request_url(request.scheme, *certificate, *ciphertext));
            chunk.out.push_back('\n');
        }
    }

    void fail(Chunk& chunk, std::uint64_t line, std::string reason) const {
        chunk.errors.push_back({line, std::move(reason)});
        failed.store(true, std::memory_order_relaxed);
    }
};

// The worker threads, stopped and joined on every way out of the run.
class Workers {
public:
    Workers(WorkQueue& queue, const Minter& minter, unsigned jobs) : queue_(queue) {
        for (unsigned i = 0; i < jobs; ++i)
            threads_.emplace_back([&queue, &minter] {
                while (Chunk* chunk = queue.pop()) {
                    try {
                        minter.mint(*chunk);
                    } catch (const std::exception& e) {
                        const std::uint64_t line = chunk->entries.empty() ? 0 : chunk->entries.front().line;
                        minter.fail(*chunk, line, std::string("cannot mint: ") + e.what());
                    }
                    queue.finish(chunk);
                }
            });
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        queue_.close();
        for (auto& t : threads_) t.join();
    }

private:
    WorkQueue& queue_;
    std::vector<std::thread> threads_;
};

// The list's lines one at a time, through a fixed buffer; a line longer than MAX_LIST_LINE is
// cut there (and reported by the caller), so memory stays bounded whatever the file holds.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(READ_BUFFER) {}

    // The next line without its LF in `line`; false at the end of the input.
    Result<bool, std::string> next(std::string& line, bool& too_long) {
        line.clear();
        too_long = false;
        bool started = false;
        for (;;) {
            if (pos_ == end_) {
                if (eof_) return started;
                const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return err(std::string(std::strerror(errno)));
                }
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
                if (n == 0) {
                    eof_ = true;
                    return started;
                }
            }
            started = true;
            const char* from = buffer_.data() + pos_;
            const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
            const std::size_t piece = lf ? static_cast<std::size_t>(lf - from) : end_ - pos_;
            if (line.size() + piece > MAX_LIST_LINE) {
                too_long = true;
                line.clear();
            } else if (!too_long) {
                line.append(from, piece);
            }
            pos_ += piece;
            if (lf) {
                ++pos_;
                return true;
            }
        }
    }

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

Result<int, std::string> open_list(const std::string& path) {
    if (path == "-") return STDIN_FILENO;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

// An unlinked file for the output until the whole list has passed; no other process sees it.
Result<int, std::string> open_scratch_file() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = dir + "/cmdmint-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return err("cannot make a temporary file in " + dir + ": " + std::strerror(errno));
    ::unlink(pattern.c_str());
    return fd;
}

Result<Unit, std::string> copy_out(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(std::string("cannot read the temporary file: ") + std::strerror(errno));
        if (n == 0) return Unit{};
        if (auto w = write_all(to, {buffer.data(), static_cast<std::size_t>(n)}); !w)
            return err("cannot write the result: " + w.error());
        at += n;
    }
}

// The users a regular file lists, for the progress line; nothing for a pipe.
std::optional<std::uint64_t> count_users(const std::string& path) {
    if (path == "-") return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::uint64_t> users;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        LineReader reader(fd);
        std::string line;
        bool too_long = false;
        std::uint64_t n = 0;
        for (auto got = reader.next(line, too_long); got && *got; got = reader.next(line, too_long)) {
            auto parsed = parse_list_line(line);
            if (!parsed || parsed->kind == ListLine::Kind::User) ++n;
        }
        users = n;
    }
    ::close(fd);
    return users;
}

class Progress {
public:
    Progress(bool on, int fd, std::optional<std::uint64_t> total) : on_(on), fd_(fd), total_(total) {}

    void update(std::uint64_t minted, bool last) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - shown_ < PROGRESS_EVERY) return;
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const auto rate = static_cast<unsigned long long>(seconds > 0 ? static_cast<double>(minted) / seconds : 0);
        char text[128];
        if (total_)
            (void)std::snprintf(text, sizeof text, "\rminted %llu of %llu, %llu/s\033[K%s",
                                static_cast<unsigned long long>(minted), static_cast<unsigned long long>(*total_), rate,
                                last ? "\n" : "");
        else
            (void)std::snprintf(text, sizeof text, "\rminted %llu, %llu/s\033[K%s",
                                static_cast<unsigned long long>(minted), rate, last ? "\n" : "");
        (void)write_all(fd_, text);
        showing_ = !last;
    }
    // Before another line goes to the same terminal: the progress line is cleared first.
    std::string_view clear_line() const { return showing_ ? "\r\033[K" : ""; }

private:
    bool on_;
    int fd_;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), shown_{};
    bool showing_ = false;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }
    int get() const { return fd_; }

private:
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

Result<BatchOutcome, std::string> mint_for_list(const BatchRequest& request, const bip32_sec::MakerSecret& secret,
                                                const secp256k1_context* signing, int out_fd, int err_fd) {
    auto list_fd = open_list(request.list_path);
    if (!list_fd) return err(std::move(list_fd).error());
    const FileDescriptor list(*list_fd);
    auto scratch_fd = open_scratch_file();
    if (!scratch_fd) return err(std::move(scratch_fd).error());
    const FileDescriptor scratch(*scratch_fd);

    const unsigned jobs = std::max(1U, request.jobs);
    const std::size_t ring = 2 * std::size_t{jobs} + 2;
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (std::size_t i = 0; i < ring; ++i) chunks.push_back(std::make_unique<Chunk>());
    std::atomic<bool> failed{false};
    const Minter minter{request, secret, signing, failed};
    WorkQueue queue;
    const Workers workers(queue, minter, jobs);

    Progress progress(request.progress, err_fd,
                      request.progress ? count_users(request.list_path) : std::optional<std::uint64_t>{});
    const std::string& list_name = request.list_path;
    BatchOutcome outcome;
    std::vector<NameMark> names;
    std::vector<KeyMark> keys;
    auto report = [&](const LineError& e) -> Result<Unit, std::string> {
        ++outcome.bad_lines;
        return write_all(err_fd, std::string(progress.clear_line()) + "cmdmint: " + list_name + ":" +
                                     std::to_string(e.line) + ": " + e.reason + "\n");
    };

    LineReader reader(list.get());
    std::string line;
    bool too_long = false, read_all = false;
    std::uint64_t line_number = 0;
    std::size_t next_read = 0, next_write = 0;
    for (;;) {
        while (!read_all && next_read - next_write < ring) {
            Chunk& chunk = *chunks[next_read % ring];
            chunk.clear();
            while (chunk.entries.size() < CHUNK_USERS) {
                auto got = reader.next(line, too_long);
                if (!got) return err("cannot read " + list_name + ": " + got.error());
                if (!*got) {
                    read_all = true;
                    break;
                }
                if (++line_number > std::numeric_limits<std::uint32_t>::max())
                    return err(list_name + " has more than 4294967295 lines");
                if (too_long) {
                    minter.fail(chunk, line_number, "the line is longer than 65536 bytes");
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

        Chunk& chunk = *chunks[next_write % ring];
        queue.wait_for(&chunk);
        std::stable_sort(chunk.errors.begin(), chunk.errors.end(),
                         [](const LineError& a, const LineError& b) { return a.line < b.line; });
        for (const auto& e : chunk.errors)
            if (auto r = report(e); !r) return err(std::move(r).error());
        names.insert(names.end(), chunk.marks.begin(), chunk.marks.end());
        keys.insert(keys.end(), chunk.key_marks.begin(), chunk.key_marks.end());
        outcome.users += chunk.entries.size();
        if (outcome.bad_lines == 0)
            if (auto w = write_all(scratch.get(), chunk.out); !w)
                return err("cannot write the temporary file: " + w.error());
        ++next_write;
        progress.update(outcome.users, false);
    }

    // A name twice would leave the maker two URLs under one name, at most one of them good.
    std::sort(names.begin(), names.end());
    std::vector<LineError> doubles;
    for (std::size_t i = 1; i < names.size(); ++i) {
        std::size_t first = i - 1;
        while (i < names.size() && names[i].high == names[first].high && names[i].low == names[first].low) {
            doubles.push_back({names[i].line, "the name is also on line " + std::to_string(names[first].line)});
            ++i;
        }
    }
    std::vector<NameMark>().swap(names);
    std::sort(doubles.begin(), doubles.end(), [](const LineError& a, const LineError& b) { return a.line < b.line; });
    for (const auto& e : doubles)
        if (auto r = report(e); !r) return err(std::move(r).error());

    // One key under two names is allowed (one person, two accounts) but more often a copying slip.
    // Each later line with its first line, eight bytes a repeat; told only with URLs minted.
    if (outcome.bad_lines > 0) keys.clear();
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> same_keys;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        const std::size_t first = i - 1;
        while (i < keys.size() && keys[i].hash == keys[first].hash) {
            same_keys.emplace_back(keys[i].line, keys[first].line);
            ++i;
        }
    }
    std::vector<KeyMark>().swap(keys);
    std::sort(same_keys.begin(), same_keys.end());
    for (const auto& [later, first] : same_keys)
        if (auto w =
                write_all(err_fd, std::string(progress.clear_line()) + "cmdmint: warning: " + list_name + ":" +
                                      std::to_string(later) + ": the same key as line " + std::to_string(first) + "\n");
            !w)
            return err(std::move(w).error());

    if (outcome.bad_lines > 0) return outcome;
    if (outcome.users == 0) return err(list_name + ": no users in the list");
    progress.update(outcome.users, true);
    if (auto c = copy_out(scratch.get(), out_fd); !c) return err(std::move(c).error());
    return outcome;
}

}  // namespace vok::cmdmint
