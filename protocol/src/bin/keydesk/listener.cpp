#include "bin/keydesk/listener.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <sstream>

#include "bin/keydesk/server_tuning.h"
#include "bin/keydesk/worker.h"

namespace vok::keydesk {

Result<std::vector<tcp::acceptor>, std::string> bind_listeners(net::io_context& loop, std::string_view address) {
    constexpr const char* UNRESOLVED = "Can not bind to address.";
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return err(UNRESOLVED);
    std::string host(address.substr(0, colon));
    std::string service(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    beast::error_code ec;
    tcp::resolver resolver(loop);
    tcp::resolver::results_type endpoints = resolver.resolve(host, service, ec);
    if (ec || endpoints.empty()) return err(UNRESOLVED);

    std::vector<tcp::acceptor> bound;
    std::string last_error;
    for (const auto& entry : endpoints) {
        tcp::endpoint endpoint = entry.endpoint();
        tcp::acceptor acceptor(loop);
        const char* step = "open a socket for";
        if (!acceptor.open(endpoint.protocol(), ec)) {
            // The web view's helper processes are started after the bind and inherit every
            // descriptor not marked close-on-exec; a listener held there outlives the stop.
            ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
            step = "set address reuse on";
            if (!acceptor.set_option(net::socket_base::reuse_address(true), ec)) {
                step = "bind to";
                if (!acceptor.bind(endpoint, ec)) {
                    step = "listen on";
                    if (!acceptor.listen(BACKLOG, ec)) {
                        bound.push_back(std::move(acceptor));
                        continue;
                    }
                }
            }
        }
        std::ostringstream text;
        text << "cannot " << step << ' ' << endpoint << ": " << ec.message();
        last_error = text.str();
    }
    if (bound.empty()) return err(std::move(last_error));
    return bound;
}

void Listener::start() {
    for (std::size_t i = 0; i < acceptors_.size(); ++i) accept_next(i);
}

void Listener::close() {
    beast::error_code ignored;
    for (auto& acceptor : acceptors_) acceptor.close(ignored);
}

void Listener::accept_next(std::size_t index) {
    Worker& worker = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    acceptors_[index].async_accept(worker.loop, [this, index, &worker](beast::error_code ec, Socket socket) {
        if (!acceptors_[index].is_open()) return;
        if (!ec) {
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            net::post(worker.loop, [&worker, s = std::move(socket)]() mutable {
                std::make_shared<Session>(worker, std::move(s))->start();
            });
        }
        // A failed accept (say, out of file descriptors) drops that one connection only.
        accept_next(index);
    });
}

}  // namespace vok::keydesk
