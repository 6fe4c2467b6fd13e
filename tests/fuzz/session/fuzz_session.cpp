// An HTTP request stream through the real listener and its sessions: the
// input is sent to a Listener on 127.0.0.1 over one connection, the sending
// side is shut, and everything the server writes back is read to the end.
// The bytes FF FE split the input into pieces sent 300 us apart (the first
// 16 pieces; the marker itself is not sent), so that requests arrive cut
// at the places the fuzzer chooses.
// The handler answers each request with an echo of what the listener made
// of it; the answers are parsed again and must be exactly those echoes, in
// order, with at most one refusal (400, 408, 413, 431) after them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_main.h"
#include "server/listener.h"

namespace server = tavolin::server;
namespace engine = tavolin::engine;
namespace http = boost::beast::http;

namespace {

struct Echoes {
  std::mutex mu;
  std::vector<std::string> bodies;  // what each answer carries, in order
  std::vector<bool> heads;          // which requests were HEAD
};

std::string echo(const engine::Request& r) {
  std::string out = r.Method + " " + r.Path + " ?" + r.RawQuery + " host=" + r.Host + " body=" + r.Body + "\n";
  for (const auto& [name, values] : r.Headers)
    for (const auto& v : values) out += name + ": " + v + "\n";
  return out;
}

struct Server {
  server::IOPool io{1, 1};
  Echoes echoes;
  std::unique_ptr<server::Listener> listener;
  sockaddr_in addr{};

  Server() {
    auto l = server::Listener::Listen(io, "127.0.0.1:0", "http", [this](engine::Request&& req, server::Listener::Reply&& reply) {
      FUZZ_CHECK(!req.Method.empty());
      engine::Response resp;
      resp.Status = 200;
      resp.Body = echo(req);
      {
        std::lock_guard lock(echoes.mu);
        echoes.bodies.push_back(resp.Body);
        echoes.heads.push_back(req.Method == "HEAD");
      }
      auto entry = std::make_shared<server::Entry>();
      entry->RespHeaders = std::make_shared<const engine::Headers>(
          engine::Headers{{"Content-Type", {"text/plain; charset=utf-8"}}});
      reply(entry, std::move(resp));
    });
    FUZZ_CHECK(l.has_value());
    listener = std::move(*l);
    const std::string& bound = listener->Addr();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// Sends `data`, shuts the sending side and reads until the server closes.
std::string roundTrip(const sockaddr_in& addr, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  timeval tv{5, 0};  // a session that never ends is a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static constexpr std::string_view kSplit = "\xFF\xFE";
  for (int piece = 0; !data.empty(); ++piece) {
    size_t cut = piece < 15 ? data.find(kSplit) : std::string_view::npos;
    std::string_view part = data.substr(0, cut);
    data = cut == std::string_view::npos ? std::string_view() : data.substr(cut + kSplit.size());
    if (piece > 0) ::usleep(300);
    bool gone = false;
    while (!part.empty()) {
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        gone = true;  // the server refused and closed: what it wrote is read below
        break;
      }
      part.remove_prefix(static_cast<size_t>(n));
    }
    if (gone) break;
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "the session did not end within 5 s\n");
      std::abort();
    }
    if (n <= 0) break;  // the end, or a reset after a refusal
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void fuzzOne(std::string_view data) {
  static Server srv;
  {
    std::lock_guard lock(srv.echoes.mu);
    srv.echoes.bodies.clear();
    srv.echoes.heads.clear();
  }
  std::string out = roundTrip(srv.addr, data);

  std::vector<std::string> bodies;
  std::vector<bool> heads;
  {
    std::lock_guard lock(srv.echoes.mu);
    bodies = srv.echoes.bodies;
    heads = srv.echoes.heads;
  }

  boost::beast::flat_buffer in;
  {
    auto b = in.prepare(out.size());
    std::memcpy(b.data(), out.data(), out.size());
    in.commit(out.size());
  }
  size_t answered = 0;
  bool refused = false;
  while (in.size() > 0) {
    FUZZ_CHECK(!refused);  // nothing follows a refusal
    http::response_parser<http::string_body> p;
    p.body_limit(64u << 20);
    if (answered < heads.size() && heads[answered]) p.skip(true);
    boost::system::error_code ec;
    size_t used = 0;
    while (!ec && !p.is_done() && in.size() > 0) {
      size_t n = p.put(in.data(), ec);
      in.consume(n);
      used += n;
      if (n == 0 && !ec) break;
    }
    if (!p.is_done()) {
      std::fprintf(stderr, "answer %zu cannot be read (%s) from:\n%s\n", answered, ec.message().c_str(), out.c_str());
      std::abort();
    }
    const auto& msg = p.get();
    unsigned status = msg.result_int();
    if (status == 100) continue;  // the interim answer to "Expect: 100-continue"
    if (answered < bodies.size()) {
      FUZZ_CHECK(status == 200);
      if (!heads[answered]) FUZZ_CHECK(msg.body() == bodies[answered]);
      ++answered;
      continue;
    }
    FUZZ_CHECK(status == 400 || status == 408 || status == 413 || status == 431);
    // HTTP/1.0 closes without saying so.
    FUZZ_CHECK(msg.version() == 10 || msg[http::field::connection] == "close");
    refused = true;
  }
  // Every request the handler saw was answered.
  FUZZ_CHECK(answered == bodies.size());
}
