// The headless bridge's acceptor: the loopback address, the listening
// socket, the I/O thread and the worker pool, and their orderly end.

#include "app/bridge.h"

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "app/bridge_impl.h"
#include "common/guarded.h"
#include "common/text.h"
#include "sockets/sockets.h"

namespace tavolin::app {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using bridge::Session;
using bridge::Shared;

// Accepts loopback connections and turns each into a session that shares one state object with the
// others. StartHeadlessBridge makes the token, then Listen binds the socket, records the accepted
// host names and starts the single I/O thread. That thread runs the accept loop and the sessions'
// handlers, while calls start on the worker pool. The destructor undoes this in a fixed order,
// because a call may still be running when the connections close.
class Bridge final : public HeadlessBridge {
 public:
  Bridge(App& app, Registry& reg, EventHub& hub, std::string token, server::ReservedHandler control)
      : sh_(std::make_shared<Shared>(app, reg, hub, workers_, std::move(token))) {
    sh_->control = std::move(control);
  }

  ~Bridge() override {
    sh_->stopping = true;
    // If Listen failed, no I/O thread was started and there are no connections to close.
    if (io_.joinable()) {
      sockets::closeAcceptorAndWait(acceptor_, [this] {
        for (auto& w : *sessions_.lock()) {
          if (auto s = w.lock()) bridge::closeSession(*s);
        }
      });
    }
    // Running calls end first; their answers go nowhere.
    workers_.join();
    // Joining the pool is not enough: a call waiting on the network has given its worker back and
    // is answered from another thread. The I/O context must outlast those calls, since their
    // answers are posted to it.
    sh_->waitCalls();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  Result<void> Listen(const std::string& address) {
    std::string prefix = "listen tcp " + address;
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(HostPort hp, splitHostPort(address, sockets::kListenAddress), prefix);
    std::string host = hp.Host;
    // make_address reads numeric addresses only, so the name is replaced without a lookup.
    if (asciiLower(host) == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec || !ip.is_loopback()) return fail("bridge address " + quote(address) + " is not a loopback address");
    TAVOLIN_TRY_WRAP(sockets::openAcceptor(acceptor_, tcp::endpoint(ip, hp.Port)), prefix);
    // With port 0 the kernel chooses, so the real port is read back from the socket.
    unsigned short bound = acceptor_.local_endpoint(ec).port();
    std::string p = std::to_string(bound);
    addr_ = sockets::endpointText(tcp::endpoint(ip, bound));
    // Cutting at the last colon suits both forms: "[::1]:9300" gives "[::1]".
    std::string ipText = addr_.substr(0, addr_.rfind(':'));
    sh_->hosts = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
    if (ipText != "127.0.0.1" && ipText != "[::1]") sh_->hosts.push_back(asciiLower(ipText) + ":" + p);
    url_ = "http://" + addr_ + "/" + sh_->token + "/";
    // The first accept is queued before the thread starts, because run() returns at once when it
    // has no work. The host list is complete by then as well, since sessions read it without a
    // lock.
    accept();
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  const std::string& URL() const override { return url_; }
  const std::string& Address() const override { return addr_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        // A closed acceptor or a shutdown ends the loop; after other errors it goes on accepting.
        if (!acceptor_.is_open() || sh_->stopping) return;
        accept();
        return;
      }
      auto s = bridge::startSession(std::move(socket), sh_);
      {
        auto list = sessions_.lock();
        // The list does not keep sessions alive. Dropping the expired ones at each accept stops it
        // from growing with every past connection.
        std::erase_if(*list, [](const std::weak_ptr<Session>& w) { return w.expired(); });
        list->push_back(s);
      }
      accept();
    });
  }

  // Declared first, destroyed last: pending handlers (and the sessions they
  // hold) go with it, after everything they might reach.
  net::io_context ioc_{1};
  net::thread_pool workers_{8};
  std::shared_ptr<Shared> sh_;
  tcp::acceptor acceptor_{ioc_};
  Guarded<std::vector<std::weak_ptr<Session>>> sessions_;
  std::thread io_;
  std::string addr_;
  std::string url_;
};

}  // namespace

std::string BridgeAddressFromEnv() {
  const char* env = std::getenv("TAVOLIN_BRIDGE_ADDR");
  if (env != nullptr && *env != '\0') return env;
  return "127.0.0.1:0";
}

Result<std::unique_ptr<HeadlessBridge>> StartHeadlessBridge(App& app, Registry& reg, EventHub& hub,
                                                            const std::string& address,
                                                            server::ReservedHandler control) {
  auto token = bridge::hexToken();
  if (!token) return fail(Error::make(token.error().message(), kNoToken));
  auto b = std::make_unique<Bridge>(app, reg, hub, std::move(*token), std::move(control));
  // On failure the Bridge is destroyed here, with no I/O thread to stop.
  TAVOLIN_TRY(b->Listen(address));
  return std::unique_ptr<HeadlessBridge>(std::move(b));
}

}  // namespace tavolin::app
