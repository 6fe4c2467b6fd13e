// The I/O threads: a few io_contexts, each run by its share of the threads.

#include <algorithm>

#include "server/listener.h"

namespace tavolin::server {

namespace net = boost::asio;

IOPool::IOPool(unsigned threads, unsigned contexts) {
  threads = std::max(threads, 1u);
  contexts = std::clamp(contexts, 1u, threads);
  for (unsigned i = 0; i < contexts; ++i) {
    unsigned share = threads / contexts + (i < threads % contexts ? 1 : 0);
    ctxs_.push_back(std::make_unique<Context>(static_cast<int>(share)));
    work_.push_back(net::make_work_guard(*ctxs_.back()));
  }
  for (unsigned t = 0; t < threads; ++t) {
    net::io_context* ioc = ctxs_[t % contexts].get();
    threads_.emplace_back([ioc] {
      // Handlers never throw (errors are codes), but a stray exception from
      // a library must not end the process.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          // The handler that threw is gone and left nobody to tell; all
          // this thread can do is run the context again.
        }
      }
    });
  }
}

IOPool::~IOPool() {
  for (auto& w : work_) w.reset();
  for (auto& c : ctxs_) c->stop();
  for (auto& t : threads_) t.join();
  // Handlers still queued hold objects of other contexts: a waiting accept
  // on the first context holds the socket it was to fill, made on its
  // connection's context, and a connection's handlers hold the listener,
  // whose acceptor belongs to the first. So every context drops its
  // handlers before any context is destroyed.
  for (auto& c : ctxs_) c->shutdown();
  ctxs_.clear();
}

net::io_context& IOPool::next() {
  return *ctxs_[next_.fetch_add(1, std::memory_order_relaxed) % ctxs_.size()];
}

}  // namespace tavolin::server
