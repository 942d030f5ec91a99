// One connection: its socket, read buffer, parser and response, from the first request to the
// close. Every read has a deadline, which the worker's sweep enforces.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "bin/keydesk/body_sender.h"
#include "bin/keydesk/server_tuning.h"

namespace vok::keydesk {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

// A request body is read and dropped: the server accepts no data, but a request with a body is
// still answered like any other.
struct DiscardedBody {
    // Beast's Body concept names these two members.
    struct value_type {};  // NOLINT(readability-identifier-naming)
    class reader {         // NOLINT(readability-identifier-naming)
    public:
        template <bool IS_REQUEST, class Fields>
        reader(http::header<IS_REQUEST, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            return net::buffer_size(buffers);
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };
};

using RequestParser = http::request_parser<DiscardedBody>;
using Response = http::response<http::span_body<const std::uint8_t>>;
using Serializer = http::response_serializer<http::span_body<const std::uint8_t>>;

class Worker;

using SessionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// Owned by its pending operation (shared_from_this); listed with its worker while it lives.
class Session : public std::enable_shared_from_this<Session>, public SessionHook {
public:
    Session(Worker& worker, Socket socket) : worker_(worker), socket_(std::move(socket)) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// On the worker's thread: joins the worker's list and reads the first request.
    void start();

    bool overdue(Clock::time_point now) const { return now >= deadline_; }

    /// Between requests, with nothing of the next one received yet.
    bool idle() const { return waiting_ && buffer_.size() == 0 && !(parser_ && parser_->got_some()); }

    /// Closes the connection now; the pending operation ends with an error and drops the session.
    void close_now();

private:
    void read_request(Clock::duration timeout);
    void on_read(beast::error_code ec, std::size_t);
    void answer_refused(http::status status);
    void send(bool keep_alive);
    bool can_splice(std::size_t body_size);
    bool header_into_pipe();
    void splice_body(bool keep_alive);
    void on_written(beast::error_code ec, bool keep_alive);
    void close_after_last_response();
    void discard_until_closed();

    Worker& worker_;
    BodySender body_sender_;
    Socket socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    beast::flat_buffer buffer_{READ_BUFFER_LIMIT};
    std::optional<RequestParser> parser_;
    std::optional<Response> response_;
    std::optional<Serializer> serializer_;
    bool waiting_ = false;
};

using SessionList = boost::intrusive::list<Session, boost::intrusive::constant_time_size<false>>;

}  // namespace vok::keydesk
