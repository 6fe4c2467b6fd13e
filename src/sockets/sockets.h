#pragma once

// TCP endpoints, for the mock server's listeners and the page's bridge
// alike: the listen address rule, the endpoint to bind, the endpoint's
// text, the listening socket's set-up and its blocking close. Any thread
// unless said otherwise.

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_port.h"

namespace tavolin::sockets {

/// How a listen address reads: "127.0.0.1:8787", "[::1]:8787", ":8787"
/// (every interface), also "::1:8787" and port 0 (any free port).
inline constexpr HostPortRule kListenAddress{.bareIPv6 = true, .portZero = true};

/// The endpoint to bind for a listen address: an IP address as it is, ""
/// as every IPv6 and IPv4 interface, a name resolved (IPv4 first; blocks
/// while it is looked up). Errors: splitHostPort's, "lookup
/// example.invalid: host not found" and the like.
Result<boost::asio::ip::tcp::endpoint> resolveListen(std::string_view addr);

/// "127.0.0.1:8787", "[::1]:8787".
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

/// Opens `acceptor` on `ep` and starts listening: address reuse on, and
/// IPv4 accepted too on "[::]". Errors name the step: "socket: ...",
/// "bind: permission denied", "listen: ..." (callers put "listen tcp ADDR"
/// in front).
Result<void> openAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep);

/// Closes `acceptor` on its own executor, runs `then` there too (to close
/// what else lives on that executor), and returns once both ran. Call from
/// a thread other than the executor's while that executor is being run.
void closeAcceptorAndWait(boost::asio::ip::tcp::acceptor& acceptor, const std::function<void()>& then = {});

}  // namespace tavolin::sockets
