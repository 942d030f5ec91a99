// Raw bytes through the server's request parser, then through routing and the handler, as the
// server does for every request; checks what any answer must satisfy.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bin/keydesk/embedded_assets.h"
#include "bin/keydesk/media_types.h"
#include "bin/keydesk/request_handler.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool printable(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

void check_answer(std::string_view target) {
    using namespace vok::keydesk;
    std::optional<std::string_view> path = request_path(target);
    if (path) {
        // The path is a piece of the target itself: nothing is decoded or rewritten.
        require(path->empty() || path->front() == '/');
        require(*path == "/" ||
                (path->data() >= target.data() && path->data() + path->size() <= target.data() + target.size()));
    }
    AssetResponse answer = answer_request(target);
    require(answer.status == 200 || answer.status == 404);
    require(printable(answer.content_type));
    if (answer.status == 404) {
        require(answer.content_type.empty());
        std::string_view body(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
        require(body.empty() || body == "404 Not found");
        require(body.empty() == (!path || (!path->empty() && path->front() != '/')));
    } else {
        require(path && !answer.content_type.empty());
        std::string_view name = path->size() <= 1 ? std::string_view("index.html") : path->substr(1);
        auto data = find_embedded_asset(name);
        require(data && data->data() == answer.body.data() && data->size() == answer.body.size());
        require(answer.content_type == media_type_for(name));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The bytes as a request target on their own, and as a name for the lookups.
    check_answer(bytes);
    require(printable(vok::keydesk::media_type_for(bytes)));
    (void)vok::keydesk::find_embedded_asset(bytes);

    // The bytes as what a connection delivers.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_header_done()) {
        std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec || n == 0) break;
        used += n;
    }
    if (parser.is_header_done()) {
        auto target = parser.get().target();
        check_answer(std::string_view(target.data(), target.size()));
    }
    return 0;
}
