// The local server's life: binding, the threads (one that accepts connections and hands each
// to a worker, one worker per logical CPU with an event loop of its own), the "VOK" event loop
// on the calling thread that takes the stop commands and the signals, and the stop itself.
#include "bin/keydesk/local_server.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bin/keydesk/listener.h"
#include "bin/keydesk/server_tuning.h"
#include "bin/keydesk/worker.h"

namespace vok::keydesk {

// The running server's command queue, shared with every ServerControl. Commands go onto the
// "VOK" loop; the stop completions wait here until the server has finished stopping.
class ServerState {
public:
    /// Run on the "VOK" loop for each stop request.
    using StopCommand = std::function<void(bool graceful)>;

    ServerState(net::io_context& loop, StopCommand command) : loop_(loop), command_(std::move(command)) {}

    std::future<void> request_stop(bool graceful) {
        std::promise<void> done;
        std::future<void> completion = done.get_future();
        std::lock_guard lock(mutex_);
        if (finished_) {
            done.set_value();
            return completion;
        }
        waiting_.push_back(std::move(done));
        net::post(loop_, [command = command_, graceful] { command(graceful); });
        return completion;
    }

    // On the loop, once every worker has stopped. Later requests complete at once.
    void finished() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        for (auto& done : waiting_) done.set_value();
        waiting_.clear();
    }

private:
    std::mutex mutex_;
    bool finished_ = false;
    std::vector<std::promise<void>> waiting_;
    net::io_context& loop_;
    StopCommand command_;
};

std::future<void> ServerControl::stop(bool graceful) const {
    if (auto state = state_.lock()) return state->request_stop(graceful);
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

namespace {

void name_this_thread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }
// Named by the starting thread, so that the name is there as soon as the thread is.
void name_thread(std::thread& thread, const char* name) noexcept { pthread_setname_np(thread.native_handle(), name); }

std::size_t logical_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

void run_until_out_of_work(net::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& error) {
            (void)std::fprintf(stderr, "keydesk: local server: %s\n", error.what());
        }
    }
}

// splice() to a socket whose peer has gone raises SIGPIPE, and it has no flag to say
// otherwise; blocked in the calling thread, the signal stays with it unseen, and splice fails
// with EPIPE as it should.
void block_broken_pipe_signal() noexcept {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// Lives on the "VOK" loop: starts the threads, takes stop commands and signals, and reports
// the end of the stop to the ServerState.
class Server {
public:
    Server(net::io_context& loop, std::unique_ptr<net::io_context> accept_loop, std::vector<tcp::acceptor> acceptors)
        : loop_(loop),
          accept_loop_(std::move(accept_loop)),
          listener_(std::move(acceptors), workers_),
          signals_(loop),
          limit_(loop),
          state_(std::make_shared<ServerState>(loop, [this](bool graceful) { begin_stop(graceful); })) {}

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    ~Server() {
        state_->finished();
        // Threads are still running only when starting failed half-way.
        accept_loop_->stop();
        if (accept_thread_.joinable()) accept_thread_.join();
        for (auto& worker : workers_) {
            worker->loop.stop();
            if (worker->thread.joinable()) worker->thread.join();
        }
    }

    const std::shared_ptr<ServerState>& state() const { return state_; }

    void start() {
        std::size_t count = logical_cpus();
        for (std::size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
        for (auto& worker : workers_) {
            Worker* w = worker.get();
            w->thread = std::thread([this, w] {
                block_broken_pipe_signal();
                run_until_out_of_work(w->loop);
                net::post(loop_, [this] { thread_ended(); });
            });
            name_thread(w->thread, "VOK worker");
        }
        listener_.start();
        accept_guard_.emplace(net::make_work_guard(*accept_loop_));
        accept_thread_ = std::thread([this] {
            run_until_out_of_work(*accept_loop_);
            net::post(loop_, [this] { accepting_ended(); });
        });
        name_thread(accept_thread_, "VOK accept");

        signals_.add(SIGINT);
        signals_.add(SIGTERM);
        signals_.add(SIGQUIT);
        wait_for_signal();
    }

    void begin_stop(bool graceful) {
        if (phase_ == Phase::Stopped || phase_ == Phase::Forced) return;
        if (phase_ == Phase::Graceful) {
            if (!graceful) force();
            return;
        }
        phase_ = graceful ? Phase::Graceful : Phase::Forced;
        net::post(*accept_loop_, [this] {
            listener_.close();
            accept_guard_.reset();
        });
        if (graceful) {
            limit_.expires_after(GRACEFUL_LIMIT);
            limit_.async_wait([this](beast::error_code ec) {
                if (!ec) begin_stop(false);
            });
        }
    }

private:
    enum class Phase { Running, Graceful, Forced, Stopped };

    void wait_for_signal() {
        signals_.async_wait([this](beast::error_code ec, int signal_number) {
            if (ec) return;
            // SIGTERM asks for a graceful stop; SIGINT and SIGQUIT for an immediate one.
            begin_stop(signal_number == SIGTERM);
            if (phase_ != Phase::Stopped) wait_for_signal();
        });
    }

    void force() {
        phase_ = Phase::Forced;
        limit_.cancel();
        if (accepting_ended_) tell_workers(false);
    }

    // Accepting has ended, so every connection is with its worker now.
    void accepting_ended() {
        accept_thread_.join();
        accepting_ended_ = true;
        tell_workers(phase_ == Phase::Graceful);
        thread_ended();
    }

    void tell_workers(bool graceful) {
        for (auto& worker : workers_) {
            Worker* w = worker.get();
            net::post(w->loop, [w, graceful] { w->drain(graceful); });
        }
    }

    void thread_ended() {
        if (++threads_ended_ < workers_.size() + 1) return;
        for (auto& worker : workers_) worker->thread.join();
        phase_ = Phase::Stopped;
        limit_.cancel();
        beast::error_code ignored;
        signals_.cancel(ignored);
        signals_.clear(ignored);
        state_->finished();
        loop_.stop();
    }

    net::io_context& loop_;
    std::unique_ptr<net::io_context> accept_loop_;
    std::vector<std::unique_ptr<Worker>> workers_;
    Listener listener_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> accept_guard_;
    std::thread accept_thread_;
    net::signal_set signals_;
    net::steady_timer limit_;
    std::shared_ptr<ServerState> state_;
    Phase phase_ = Phase::Running;
    bool accepting_ended_ = false;
    std::size_t threads_ended_ = 0;
};

// Once the server's signal handling is gone the default action (ending the process) would be
// back; the signals stay caught for the process's life instead, so that a signal that stopped
// the server cannot end the program later on. Another server still running keeps its handler.
void keep_stop_signals_harmless() {
    for (int signal_number : {SIGINT, SIGTERM, SIGQUIT}) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO))
            (void)std::signal(signal_number, SIG_IGN);
    }
}

}  // namespace

Result<Unit, std::string> run_local_server(std::string_view address, std::promise<std::uint16_t> port,
                                           std::promise<ServerControl> control) {
    name_this_thread("VOK");
    try {
        net::io_context loop{1};
        auto accept_loop = std::make_unique<net::io_context>(1);
        auto listeners = bind_listeners(*accept_loop, address);
        if (!listeners) return err(std::move(listeners.error()));
        std::uint16_t bound_port = listeners->front().local_endpoint().port();
        try {
            port.set_value(bound_port);
        } catch (const std::future_error& error) {
            return err(std::string("cannot send the port: ") + error.what());
        }

        Server server(loop, std::move(accept_loop), std::move(*listeners));
        server.start();
        try {
            control.set_value(ServerControl(server.state()));
        } catch (const std::future_error& error) {
            server.begin_stop(false);
            loop.run();
            keep_stop_signals_harmless();
            return err(std::string("cannot send the server control: ") + error.what());
        }
        loop.run();
        keep_stop_signals_harmless();
        return Unit{};
    } catch (const std::exception& error) {
        return err(std::string("local server: ") + error.what());
    }
}

}  // namespace vok::keydesk
