#include "bin/keydesk/worker.h"

#include "bin/keydesk/server_tuning.h"

namespace vok::keydesk {

void Worker::add(Session& session) {
    sessions_.push_back(session);
    if (!sweeping_) {
        sweeping_ = true;
        sweep_overdue();
    }
}

void Worker::remove(Session&) {
    if (!gone_ && draining_ && sessions_.empty()) sweep_.cancel();
}

void Worker::drain(bool graceful) {
    draining_ = true;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& session = *it++;
        if (!graceful || session.idle()) session.close_now();
    }
    if (sessions_.empty()) sweep_.cancel();
    keep_running_.reset();
}

// Closes the connections whose deadline has passed, once a second while there are any.
void Worker::sweep_overdue() {
    auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& session = *it++;
        if (session.overdue(now)) session.close_now();
    }
    if (sessions_.empty()) {
        sweeping_ = false;
        return;
    }
    sweep_.expires_after(SWEEP_INTERVAL);
    sweep_.async_wait([this](beast::error_code ec) {
        if (ec) {
            sweeping_ = false;
            return;
        }
        sweep_overdue();
    });
}

}  // namespace vok::keydesk
