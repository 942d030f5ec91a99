// The listening sockets and the accepting thread's work: every accepted connection goes to the
// next worker in turn.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vok::keydesk {

class Worker;

/// Resolves `address` ("host:port", the host optionally in brackets) and makes a listening
/// socket on `loop` for each address it yields (address reuse on, close-on-exec, backlog 1024).
/// Keeps each that succeeded; fails with the last attempt's error when none did, or with
/// "Can not bind to address." when the text resolves to no address at all.
Result<std::vector<boost::asio::ip::tcp::acceptor>, std::string> bind_listeners(boost::asio::io_context& loop,
                                                                                std::string_view address);

/// Accepts on every listening socket and hands each connection to the workers in turn. Runs on
/// the listeners' loop (the accepting thread).
class Listener {
public:
    Listener(std::vector<boost::asio::ip::tcp::acceptor> acceptors, const std::vector<std::unique_ptr<Worker>>& workers)
        : acceptors_(std::move(acceptors)), workers_(workers) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// Starts accepting on every socket.
    void start();

    /// Closes every listening socket; the pending accepts end. On the listeners' loop.
    void close();

private:
    void accept_next(std::size_t index);

    std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
    const std::vector<std::unique_ptr<Worker>>& workers_;
    std::size_t next_worker_ = 0;
};

}  // namespace vok::keydesk
