#include "bin/cmdmint/batch_workers.h"

#include <exception>
#include <optional>
#include <string>

namespace vok::cmdmint {
namespace {

void work(WorkQueue& queue, const Minter& minter) {
    // A worker that cannot set up fails each chunk it takes, so the run still ends in order.
    std::optional<MintWorker> worker;
    std::string fault;
    if (auto made = MintWorker::make())
        worker.emplace(std::move(made).value());
    else
        fault = "cannot mint: " + made.error();
    while (Chunk* chunk = queue.pop()) {
        const std::uint64_t line = chunk->entries.empty() ? 0 : chunk->entries.front().line;
        try {
            if (worker)
                minter.mint(*chunk, *worker);
            else
                minter.fail(*chunk, line, fault);
        } catch (const std::exception& e) {
            minter.fail(*chunk, line, std::string("cannot mint: ") + e.what());
        }
        queue.finish(chunk);
    }
}

}  // namespace

Workers::Workers(WorkQueue& queue, const Minter& minter, unsigned jobs) : queue_(queue) {
    for (unsigned i = 0; i < jobs; ++i) threads_.emplace_back([&queue, &minter] { work(queue, minter); });
}

Workers::~Workers() {
    queue_.close();
    for (auto& t : threads_) t.join();
}

}  // namespace vok::cmdmint
