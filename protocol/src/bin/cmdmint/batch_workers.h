// The worker threads of a list run: each takes chunks from the queue and mints them with its
// own MintWorker; stopped and joined on every way out of the run.
#pragma once
#include <thread>
#include <vector>

#include "bin/cmdmint/batch_minter.h"
#include "bin/cmdmint/batch_work_queue.h"

namespace vok::cmdmint {

class Workers {
public:
    Workers(WorkQueue& queue, const Minter& minter, unsigned jobs);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    /// Closes the queue and waits for every thread.
    ~Workers();

private:
    WorkQueue& queue_;
    std::vector<std::thread> threads_;
};

}  // namespace vok::cmdmint
