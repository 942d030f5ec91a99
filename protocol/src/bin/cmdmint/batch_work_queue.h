// The chunks between the driver and the workers: handed out in order, waited for in order.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "bin/cmdmint/batch_chunk.h"

namespace vok::cmdmint {

/// The most users a run holds at once (read, minting or minted and not yet written), whatever
/// --jobs says: about 600 bytes each (name, body, URL), so about 5 MB. The output is written in
/// the list's order, so a worker the system holds back keeps its chunk from being written; the
/// others go on as long as there is room, and this much room rides out a busy machine's pauses.
inline constexpr std::size_t MAX_USERS_IN_FLIGHT = 8192;

/// How a run with `jobs` workers cuts its work: `chunks` units of `users` users each. Two
/// chunks per worker and two more, so that none waits while the oldest is written, and never
/// more than MAX_USERS_IN_FLIGHT users in all; chunks shrink (to 16 users) before the count of
/// chunks is capped. Pure.
struct InFlight {
    std::size_t chunks;
    std::size_t users;
};
InFlight plan_in_flight(unsigned jobs) noexcept;

class WorkQueue {
public:
    void push(Chunk* chunk);
    /// The next chunk to mint, or nothing once the queue is closed and empty.
    Chunk* pop();
    /// Marks `chunk` minted.
    void finish(Chunk* chunk);
    /// Waits until `chunk` is minted.
    void wait_for(const Chunk* chunk);
    /// Lets every pop return once the queue is empty.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<Chunk*> todo_;
    bool closed_ = false;
};

}  // namespace vok::cmdmint
