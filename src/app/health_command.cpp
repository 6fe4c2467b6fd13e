/*
 * Asks a server for its health with one blocking HTTP GET and turns the answer into an exit
 * status. RunHealthCommand reads the arguments into an address and passes it to CheckHealth, which
 * splits it, resolves the host, connects, writes the request and reads the reply, leaving at the
 * first step that fails. Failures travel back as a Result whose text names the address, so the
 * command prints it as it stands.
 */
#include "app/health_command.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <string_view>

#include "common/text.h"
#include "server/server.h"
#include "sockets/sockets.h"

namespace tavolin::app {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string errorText(const beast::error_code& ec) {
  return ec == beast::error::timeout ? std::string("timed out") : lowerFirst(ec.message());
}

}  // namespace

Result<std::string> CheckHealth(const std::string& addr, std::chrono::milliseconds timeout) {
  std::string where = "health " + addr;
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(HostPort hp, splitHostPort(addr, sockets::kListenAddress), where);
  std::string host = hp.Host.empty() ? "127.0.0.1" : hp.Host;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(hp.Port), ec);
  if (ec) return fail(where + ": lookup " + host + ": " + lowerFirst(ec.message()));
  stream.expires_after(timeout);
  stream.connect(found, ec);
  if (ec == beast::error::timeout) return fail(where + ": timed out");
  if (ec) return fail(where + ": connect: " + lowerFirst(ec.message()));
  http::request<http::empty_body> req(http::verb::get, std::string(server::kReservedPrefix) + "/health", 11);
  req.set(http::field::host, addr.starts_with(":") ? "127.0.0.1" + addr : addr);
  req.set(http::field::connection, "close");
  http::write(stream, req, ec);
  if (ec) return fail(where + ": " + errorText(ec));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 1 MiB: a longer body makes the read fail rather than fill memory.
  parser.body_limit(1 << 20);
  http::read(stream, buf, parser, ec);
  if (ec) return fail(where + ": " + errorText(ec));
  const auto& res = parser.get();
  // Only 200 counts as healthy: a 204 fails, and so does a redirect, which is not followed.
  if (res.result_int() != 200) return fail(where + ": status " + std::to_string(res.result_int()));
  return res.body();
}

int RunHealthCommand(std::span<const char* const> args) {
  std::string addr(server::kDefaultHTTPAddr);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A last "--http" with no value after it fails this test and ends in the else branch, which
    // words its message for that case.
    if (a == "--http" && i + 1 < args.size()) {
      addr = args[++i];
    } else if (a.starts_with("--http=")) {
      addr = std::string(a.substr(7));
    } else if (a == "--help" || a == "-h") {
      std::printf("Usage: tavolin health [--http ADDR]\n\nAsks GET /__tavolin/health of ADDR (default "
                  "127.0.0.1:8787); exits 0 when it answers 200, 1 otherwise.\n");
      return 0;
    } else {
      std::fprintf(stderr, "tavolin health: %s\n\nUsage: tavolin health [--http ADDR]\n",
                   a == "--http" ? "--http needs an address" : ("unknown argument " + std::string(a)).c_str());
      return 2;
    }
  }
  auto body = CheckHealth(addr, std::chrono::seconds(5));
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", body->c_str());
  return 0;
}

}  // namespace tavolin::app
