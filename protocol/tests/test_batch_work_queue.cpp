// The chunks in flight: capped whatever --jobs says (8192 users, where --jobs 1024 once held
// 525,000), handed out and waited for in order.
#include <gtest/gtest.h>

#include <thread>

#include "bin/cmdmint/batch_work_queue.h"

namespace {

using vok::cmdmint::MAX_USERS_IN_FLIGHT;
using vok::cmdmint::plan_in_flight;

TEST(PlanInFlight, AtMostAFewThousandUsersWhateverTheJobs) {
    for (unsigned jobs = 1; jobs <= 1024; ++jobs) {
        const auto plan = plan_in_flight(jobs);
        EXPECT_LE(plan.chunks * plan.users, MAX_USERS_IN_FLIGHT) << jobs;
        EXPECT_GE(plan.users, 16u) << jobs;
        EXPECT_LE(plan.users, 256u) << jobs;
        // Every worker has a chunk and the writer one more, as long as the cap allows it.
        EXPECT_GE(plan.chunks, std::min<std::size_t>(jobs + 1, MAX_USERS_IN_FLIGHT / 16)) << jobs;
    }
    EXPECT_EQ(plan_in_flight(1).chunks, 4u);
    EXPECT_EQ(plan_in_flight(1).users, 256u);
    EXPECT_EQ(plan_in_flight(15).chunks, 32u);
    EXPECT_EQ(plan_in_flight(15).users, 256u);
    EXPECT_EQ(plan_in_flight(100).chunks, 202u);
    EXPECT_EQ(plan_in_flight(100).users, 40u);
    EXPECT_EQ(plan_in_flight(1024).chunks, 512u);
    EXPECT_EQ(plan_in_flight(1024).users, 16u);
}

TEST(WorkQueue, ChunksInOrderThenNothingOnceClosed) {
    vok::cmdmint::WorkQueue queue;
    vok::cmdmint::Chunk a, b;
    queue.push(&a);
    queue.push(&b);
    EXPECT_EQ(queue.pop(), &a);
    std::thread worker([&] {
        vok::cmdmint::Chunk* got = queue.pop();
        queue.finish(got);
        EXPECT_EQ(queue.pop(), nullptr);  // returns once closed
    });
    queue.wait_for(&b);
    EXPECT_TRUE(b.done);
    EXPECT_FALSE(a.done);
    queue.close();
    worker.join();
}

}  // namespace
