// The local server's fixed settings and limits, in one place.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vok::keydesk {

// An idle kept-alive connection is closed after this.
inline constexpr auto KEEP_ALIVE = std::chrono::seconds(5);
// A new connection must have sent its first request by then.
inline constexpr auto FIRST_REQUEST = std::chrono::seconds(5);
// The time a closing connection gets to take its last bytes.
inline constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);
// A graceful stop closes what is left after this.
inline constexpr auto GRACEFUL_LIMIT = std::chrono::seconds(30);
// Deadlines are checked by a sweep once a second rather than by a timer per connection, which
// would cost a timer system call on every request.
inline constexpr auto SWEEP_INTERVAL = std::chrono::seconds(1);

inline constexpr int BACKLOG = 1024;
inline constexpr std::uint32_t HEADER_LIMIT = 8 * 1024;
inline constexpr std::uint64_t BODY_LIMIT = std::uint64_t{1024} * 1024;
inline constexpr std::size_t READ_BUFFER_LIMIT = std::size_t{16} * 1024;

// Bodies from this size on go to the socket by splicing (see BodySender).
inline constexpr std::size_t SPLICE_FROM = std::size_t{64} * 1024;
inline constexpr std::size_t PIPE_SIZE = std::size_t{1024} * 1024;

}  // namespace vok::keydesk
