// keydesk's loopback HTTP server for the embedded web app.
#pragma once
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vok::keydesk {

class ServerState;  // the running server's command queue; defined in local_server.cpp

/// A copyable handle of the running server. It does not own the server; dropping it does
/// nothing. stop() may be called from any thread, also after the server has gone.
class ServerControl {
public:
    ServerControl() = default;
    explicit ServerControl(const std::shared_ptr<ServerState>& state) : state_(state) {}

    /// Asks the server to stop (graceful: let open connections finish, at most 30 s; otherwise
    /// close them at once). The future is fulfilled when the stop is done, at once when the
    /// server is gone already.
    std::future<void> stop(bool graceful) const;

private:
    std::weak_ptr<ServerState> state_;
};

/// The server thread's body: binds `address` ("host:port"), sends the port on `port`, starts
/// serving, sends a ServerControl on `control`, serves until stopped. Returns the bind error
/// (naming the OS error) when no address could be bound; the promises are then dropped unset.
Result<Unit, std::string> run_local_server(std::string_view address, std::promise<std::uint16_t> port,
                                           std::promise<ServerControl> control);

}  // namespace vok::keydesk
