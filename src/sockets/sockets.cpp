/*
 * Turns a listen address into an endpoint, opens a listening socket on it, and closes that socket
 * from another thread. resolveListen gives the endpoint that openAcceptor binds, and
 * closeAcceptorAndWait ends the acceptor's life on its own executor. Errors come back as Result
 * text with the failed step in front and the system's message after it.
 */
#include "sockets/sockets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <optional>

#include "common/text.h"

namespace tavolin::sockets {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

Result<tcp::endpoint> resolveListen(std::string_view addr) {
  TAVOLIN_ASSIGN_OR_RETURN(HostPort hp, splitHostPort(addr, kListenAddress));
  if (hp.Host.empty()) return tcp::endpoint(tcp::v6(), hp.Port);
  error_code ec;
  auto ip = net::ip::make_address(hp.Host, ec);
  if (!ec) return tcp::endpoint(ip, hp.Port);
  // A name: resolve it, IPv4 first.
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  // The service is left empty, so the results carry port 0 and the wanted port is put in after the
  // pick.
  auto results = resolver.resolve(hp.Host, "", ec);
  if (ec || results.empty()) {
    return fail("lookup " + hp.Host + ": " + (ec ? lowerFirst(ec.message()) : std::string("no such host")));
  }
  std::optional<tcp::endpoint> pick;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      pick = r.endpoint();
      break;
    }
  }
  if (!pick) pick = results.begin()->endpoint();
  pick->port(hp.Port);
  return *pick;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket: " + lowerFirst(ec.message()));
  // This must stand between open and bind, since a bound socket no longer takes the change. A
  // failure is not looked at: bind overwrites ec.
  if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(net::ip::v6_only(false), ec);
  // Both options are wishes: a socket without them still serves.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind: " + lowerFirst(ec.message()));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + lowerFirst(ec.message()));
  return {};
}

void closeAcceptorAndWait(tcp::acceptor& acceptor, const std::function<void()>& then) {
  std::promise<void> closed;
  // The references stay valid because the caller blocks until set_value, the last step here. Some
  // thread must be running the executor, or the wait never ends.
  net::post(acceptor.get_executor(), [&acceptor, &then, &closed] {
    error_code ec;
    acceptor.close(ec);
    if (then) then();
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace tavolin::sockets
