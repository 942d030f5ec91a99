#include "bin/cmdmint/batch_work_queue.h"

#include <algorithm>

namespace vok::cmdmint {
namespace {

constexpr std::size_t MOST_USERS_PER_CHUNK = 256;  // handing over costs nothing next to minting
constexpr std::size_t LEAST_USERS_PER_CHUNK = 16;

}  // namespace

InFlight plan_in_flight(unsigned jobs) noexcept {
    const std::size_t wanted = 2 * std::size_t{std::max(1U, jobs)} + 2;
    const std::size_t chunks = std::min(wanted, MAX_USERS_IN_FLIGHT / LEAST_USERS_PER_CHUNK);
    const std::size_t users = std::clamp(MAX_USERS_IN_FLIGHT / chunks, LEAST_USERS_PER_CHUNK, MOST_USERS_PER_CHUNK);
    return {chunks, users};
}

void WorkQueue::push(Chunk* chunk) {
    const std::lock_guard lock(mutex_);
    todo_.push_back(chunk);
    work_.notify_one();
}

Chunk* WorkQueue::pop() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !todo_.empty() || closed_; });
    if (todo_.empty()) return nullptr;
    Chunk* chunk = todo_.front();
    todo_.pop_front();
    return chunk;
}

void WorkQueue::finish(Chunk* chunk) {
    const std::lock_guard lock(mutex_);
    chunk->done = true;
    finished_.notify_all();
}

void WorkQueue::wait_for(const Chunk* chunk) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return chunk->done; });
}

void WorkQueue::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    work_.notify_all();
}

}  // namespace vok::cmdmint
