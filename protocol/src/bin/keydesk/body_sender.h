// The zero-copy path for large bodies. A body reaches the socket as a file does with sendfile:
// vmsplice lends the pages of the program's read-only data to a pipe, splice hands them on to
// the socket. Lending is safe because nothing ever writes to those pages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

namespace vok::keydesk {

/// A pipe that holds all of one large body, lent from the program's read-only data once; tee()
/// gives its pages to a connection's pipe without looking the memory up again.
class FilledPipe {
public:
    explicit FilledPipe(std::span<const std::uint8_t> body) noexcept;
    ~FilledPipe();
    FilledPipe(const FilledPipe&) = delete;
    FilledPipe& operator=(const FilledPipe&) = delete;

    /// The read end, or -1 when the pipe could not take the whole body.
    int read_end() const noexcept { return full_ ? ends_[0] : -1; }

private:
    int ends_[2] = {-1, -1};
    bool full_ = false;
};

/// One worker thread's filled pipes by body, each made at that body's first request there.
class FilledPipes {
public:
    const FilledPipe& for_body(std::span<const std::uint8_t> body);

private:
    std::map<const std::uint8_t*, FilledPipe> pipes_;
};

/// One connection's pipe and the body in it. The socket must be non-blocking.
class BodySender {
public:
    enum class Progress { Done, Blocked, Failed };

    BodySender() = default;
    ~BodySender();
    BodySender(const BodySender&) = delete;
    BodySender& operator=(const BodySender&) = delete;

    /// Readies the pipe for `size` bytes: made at the first large body, grown to hold them when
    /// it can. False when there is no pipe.
    bool prepare(std::size_t size) noexcept;

    /// Puts the response header into the pipe ahead of the body, so that one splice sends both
    /// as a single stream of full segments.
    bool put_header(std::string_view header) noexcept;

    /// Queues `body`, of which the worker's `filled` pipe gives at once what fits.
    void put_body(std::span<const std::uint8_t> body, const FilledPipe& filled) noexcept;

    /// Sends what `socket` takes. `blocked`: call again once the socket is writable.
    Progress send_to(int socket) noexcept;

private:
    int pipe_[2] = {-1, -1};
    std::size_t capacity_ = 0;
    std::size_t in_pipe_ = 0;
    std::span<const std::uint8_t> rest_;
};

}  // namespace vok::keydesk
