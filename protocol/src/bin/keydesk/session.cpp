#include "bin/keydesk/session.h"

#include <array>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <string_view>

#include "bin/keydesk/parse_error_status.h"
#include "bin/keydesk/request_handler.h"
#include "bin/keydesk/server_tuning.h"
#include "bin/keydesk/worker.h"

namespace vok::keydesk {

Session::~Session() {
    unlink();
    worker_.remove(*this);
}

void Session::start() {
    worker_.add(*this);
    // Every response is complete when it is written: its last segment need not wait for an ACK.
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    read_request(FIRST_REQUEST);
}

void Session::close_now() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Session::read_request(Clock::duration timeout) {
    RequestParser& parser = parser_.emplace();
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(BODY_LIMIT);
    deadline_ = Clock::now() + timeout;
    waiting_ = true;
    http::async_read(socket_, buffer_, parser, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void Session::on_read(beast::error_code ec, std::size_t) {
    waiting_ = false;
    if (ec == http::error::end_of_stream) return close_now();
    if (ec) {
        if (auto status = status_for_parse_error(ec)) return answer_refused(*status);
        return close_now();
    }
    const auto& request = parser_->get();
    AssetResponse answer = answer_request(std::string_view(request.target().data(), request.target().size()));
    bool keep_alive = request.keep_alive() && !worker_.draining();

    Response& response = response_.emplace();
    response.result(answer.status);
    response.version(request.version());
    response.set(http::field::date, worker_.date.now());
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    response.content_length(answer.body.size());
    response.keep_alive(keep_alive);
    if (request.method() == http::verb::head) return send(keep_alive);
    if (answer.body.size() >= SPLICE_FROM && can_splice(answer.body.size() + 4096)) {
        deadline_ = Clock::time_point::max();
        if (!header_into_pipe()) return close_now();
        body_sender_.put_body(answer.body, worker_.filled_pipes.for_body(answer.body));
        return splice_body(keep_alive);
    }
    response.body() = Response::body_type::value_type(answer.body.data(), answer.body.size());
    send(keep_alive);
}

void Session::answer_refused(http::status status) {
    Response& response = response_.emplace();
    response.result(status);
    response.version(11);
    response.set(http::field::date, worker_.date.now());
    response.content_length(0);
    response.keep_alive(false);
    send(false);
}

// Writes at once what the socket takes (mostly all of it) and waits only for the rest, which
// saves a turn of the event loop per response.
void Session::send(bool keep_alive) {
    deadline_ = Clock::time_point::max();
    Serializer& serializer = serializer_.emplace(*response_);
    beast::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (!ec) http::write(socket_, serializer, ec);
    if (ec != net::error::would_block) return on_written(ec, keep_alive);
    http::async_write(socket_, serializer, [self = shared_from_this(), keep_alive](beast::error_code e, std::size_t) {
        self->on_written(e, keep_alive);
    });
}

bool Session::can_splice(std::size_t body_size) {
    if (!body_sender_.prepare(body_size)) return false;
    // Asio remembers the mode, so only the first large body of a connection costs the ioctl.
    if (socket_.native_non_blocking()) return true;
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
    return !ec;
}

bool Session::header_into_pipe() {
    // Gathered into one write: the serializer gives the header as many small pieces.
    std::array<char, 2048> header;
    std::size_t size = 0;
    Serializer serializer(*response_);
    serializer.split(true);
    while (!serializer.is_header_done()) {
        beast::error_code ec;
        std::size_t taken = 0;
        bool fits = true;
        serializer.next(ec, [&](beast::error_code& visit_ec, const auto& buffers) {
            visit_ec = {};
            for (auto buffer : beast::buffers_range_ref(buffers)) {
                if (buffer.size() > header.size() - size) {
                    fits = false;
                    return;
                }
                std::memcpy(header.data() + size, buffer.data(), buffer.size());
                size += buffer.size();
                taken += buffer.size();
            }
        });
        if (ec || !fits) return false;
        serializer.consume(taken);
    }
    return body_sender_.put_header(std::string_view(header.data(), size));
}

void Session::splice_body(bool keep_alive) {
    switch (body_sender_.send_to(socket_.native_handle())) {
    case BodySender::Progress::Done:
        return on_written({}, keep_alive);
    case BodySender::Progress::Failed:
        return close_now();
    case BodySender::Progress::Blocked:
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), keep_alive](beast::error_code ec) {
            if (ec) return self->close_now();
            self->splice_body(keep_alive);
        });
        return;
    }
}

void Session::on_written(beast::error_code ec, bool keep_alive) {
    serializer_.reset();
    response_.reset();
    if (ec) return close_now();
    if (keep_alive && !worker_.draining()) return read_request(KEEP_ALIVE);
    close_after_last_response();
}

// Half-closes and reads until the peer closes too (or the close timeout), so that bytes the
// peer still sends do not turn into a reset that could destroy the response in flight.
void Session::close_after_last_response() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = Clock::now() + CLOSE_TIMEOUT;
    buffer_.clear();
    discard_until_closed();
}

void Session::discard_until_closed() {
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->buffer_.clear();
        if (ec) return self->close_now();
        self->discard_until_closed();
    });
}

}  // namespace vok::keydesk
