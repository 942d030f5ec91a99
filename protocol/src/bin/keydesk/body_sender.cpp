#include "bin/keydesk/body_sender.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bin/keydesk/server_tuning.h"

namespace vok::keydesk {
namespace {

// Asks for a pipe of `wanted` bytes (at most PIPE_SIZE) and returns what it holds.
std::size_t resize_pipe(int write_end, std::size_t wanted) noexcept {
    ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(std::min(wanted, PIPE_SIZE)));
    int size = ::fcntl(write_end, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// vmsplice takes a pointer to writable memory in its type only; the pages are only read.
iovec lend(std::span<const std::uint8_t> bytes) noexcept {
    return {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

FilledPipe::FilledPipe(std::span<const std::uint8_t> body) noexcept {
    if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) return;
    if (resize_pipe(ends_[1], body.size()) < body.size()) return;
    while (!body.empty()) {
        iovec piece = lend(body);
        ssize_t lent = ::vmsplice(ends_[1], &piece, 1, SPLICE_F_NONBLOCK);
        if (lent <= 0) return;
        body = body.subspan(static_cast<std::size_t>(lent));
    }
    full_ = true;
}

FilledPipe::~FilledPipe() {
    for (int end : ends_)
        if (end >= 0) ::close(end);
}

const FilledPipe& FilledPipes::for_body(std::span<const std::uint8_t> body) {
    return pipes_.try_emplace(body.data(), body).first->second;
}

BodySender::~BodySender() {
    for (int end : pipe_)
        if (end >= 0) ::close(end);
}

bool BodySender::prepare(std::size_t size) noexcept {
    if (pipe_[0] < 0 && ::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (capacity_ < size && capacity_ < PIPE_SIZE) {
        capacity_ = resize_pipe(pipe_[1], size);
        if (capacity_ == 0) capacity_ = 4096;
    }
    return true;
}

bool BodySender::put_header(std::string_view header) noexcept {
    if (::write(pipe_[1], header.data(), header.size()) != static_cast<ssize_t>(header.size())) return false;
    in_pipe_ += header.size();
    return true;
}

void BodySender::put_body(std::span<const std::uint8_t> body, const FilledPipe& filled) noexcept {
    rest_ = body;
    if (filled.read_end() < 0) return;
    // All of the body's pages at once, as far as they fit; the rest is lent piece by piece.
    ssize_t copied = ::tee(filled.read_end(), pipe_[1], body.size(), SPLICE_F_NONBLOCK);
    if (copied <= 0) return;
    rest_ = rest_.subspan(static_cast<std::size_t>(copied));
    in_pipe_ += static_cast<std::size_t>(copied);
}

BodySender::Progress BodySender::send_to(int socket) noexcept {
    while (!rest_.empty() || in_pipe_ > 0) {
        if (in_pipe_ == 0) {
            iovec piece = lend(rest_.first(std::min(rest_.size(), capacity_)));
            ssize_t lent = ::vmsplice(pipe_[1], &piece, 1, SPLICE_F_NONBLOCK);
            if (lent <= 0) return Progress::Failed;
            rest_ = rest_.subspan(static_cast<std::size_t>(lent));
            in_pipe_ = static_cast<std::size_t>(lent);
        }
        unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (rest_.empty() ? 0u : SPLICE_F_MORE);
        ssize_t sent = ::splice(pipe_[0], nullptr, socket, nullptr, in_pipe_, flags);
        if (sent < 0 && errno == EAGAIN) return Progress::Blocked;
        if (sent <= 0) return Progress::Failed;
        in_pipe_ -= static_cast<std::size_t>(sent);
    }
    return Progress::Done;
}

}  // namespace vok::keydesk
