// One worker thread's share of the server: its single-threaded event loop and the connections
// it serves. Touched only from that thread once the thread runs, so nothing in it is locked.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "bin/keydesk/body_sender.h"
#include "bin/keydesk/http_date.h"
#include "bin/keydesk/session.h"

namespace vok::keydesk {

class Worker {
public:
    Worker() = default;
    ~Worker() { gone_ = true; }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// Stopping: no connection is kept alive any more.
    bool draining() const { return draining_; }

    /// A session starts: it is listed, and its deadline watched from now on.
    void add(Session& session);

    /// A session has gone. A draining worker ends once its last connection has gone (no new
    /// ones come by then).
    void remove(Session& session);

    /// Begins the end of this worker's loop: closes every connection (graceful: only the idle
    /// ones) and keeps nothing alive any more, so the loop runs out once the rest have finished.
    void drain(bool graceful);

private:
    void sweep_overdue();

    // Declared before the loop: the sessions that the loop still holds at the end are
    // destroyed with it and find the list and the flags still there.
    SessionList sessions_;
    bool sweeping_ = false;
    bool draining_ = false;
    bool gone_ = false;  // being destroyed: the sessions that the loop still holds go with it

public:
    FilledPipes filled_pipes;
    HttpDate date;
    net::io_context loop{1};

private:
    net::steady_timer sweep_{loop};
    net::executor_work_guard<net::io_context::executor_type> keep_running_ = net::make_work_guard(loop);

public:
    std::thread thread;
};

}  // namespace vok::keydesk
