// tavolin health: whether Tavolin answers on a listener address.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <istream>

#include "app/cli.h"
#include "app/cli_support.h"
#include "common/file.h"

namespace tavolin::app {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view kUsage = "usage: tavolin health [--http ADDR]";
constexpr std::string_view kDefaultAddr = "127.0.0.1:8787";
// One limit for connecting, sending and reading together, not for each step.
constexpr auto kDeadline = std::chrono::seconds(5);

// The status line of the answer to GET kHealthPath at `ep`, or why there
// is none.
Result<std::string> firstLine(const tcp::endpoint& ep, const std::string& host) {
  net::io_context io;
  tcp::socket sock(io);
  net::steady_timer timer(io, kDeadline);
  net::streambuf in;
  std::string request = "GET " + std::string(kHealthPath) + " HTTP/1.1\r\nHost: " + host +
                        "\r\nConnection: close\r\nUser-Agent: tavolin-health\r\n\r\n";
  boost::system::error_code result = net::error::timed_out;
  timer.async_wait([&](boost::system::error_code ec) {
    // A cancelled timer arrives with an error and does nothing. Only a real expiry closes the
    // socket, which ends the pending step with operation_aborted.
    if (!ec) sock.close();
  });
  sock.async_connect(ep, [&](boost::system::error_code ec) {
    if (ec) {
      result = ec;
      timer.cancel();
      return;
    }
    net::async_write(sock, net::buffer(request), [&](boost::system::error_code wec, size_t) {
      if (wec) {
        result = wec;
        timer.cancel();
        return;
      }
      net::async_read_until(sock, in, "\r\n", [&](boost::system::error_code rec, size_t) {
        result = rec;
        timer.cancel();
      });
    });
  });
  io.run();
  // An error counts only when no bytes came: a peer that closes after an unfinished line still has
  // that text returned. An abort here stems from the timer's close, so it is reported as a
  // time-out.
  if (result && in.size() == 0) {
    if (result == net::error::operation_aborted) result = net::error::timed_out;
    if (result.category() == boost::system::system_category()) return fail(osErrorText(result.value()));
    return fail(result.message());
  }
  std::istream text(&in);
  std::string line;
  std::getline(text, line);
  // getline removes the "\n" but leaves the "\r" before it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Reads by fixed position: in "HTTP/1.1 200 OK" index 8 is the space and 9 to 11 are the digits,
// giving 200. A reason phrase may be absent, but a fourth digit, as in "HTTP/1.1 2000", is
// refused.
std::optional<int> HealthStatusCode(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return code;
}

int runHealth(std::span<const char* const> args) {
  std::string addr(kDefaultAddr);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--http" && i + 1 < args.size()) {
      addr = args[++i];
    } else if (a.starts_with("--http=")) {
      addr = std::string(a.substr(7));
    } else {
      return usageError("health", a == "--http" ? "--http needs an address" : "unknown option " + std::string(a),
                        kUsage);
    }
  }
  auto where = [&](const Error& e) { return commandError("health", e.wrap(addr)); };
  auto ep = server::resolveListen(addr);
  if (!ep) return where(ep.error());
  // A listener on every interface answers on loopback.
  if (ep->address().is_unspecified()) {
    ep->address(ep->address().is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                                      : net::ip::address(net::ip::address_v4::loopback()));
  }
  auto line = firstLine(*ep, server::endpointText(*ep));
  if (!line) return where(line.error());
  auto code = HealthStatusCode(*line);
  // Whatever answered may not speak HTTP, so at most 80 bytes of its line are shown.
  if (!code) return where(Error::make("not an HTTP answer: " + line->substr(0, 80)));
  std::printf("%s: HTTP %d\n", addr.c_str(), *code);
  return 0;
}

}  // namespace tavolin::app
