// The HTTP client of ctx.fetch on libcurl. DNS answers and TLS sessions are
// shared through one share handle per client (with locks, as libcurl asks
// for use from several threads). libcurl does not support sharing its
// connection cache between concurrent threads, so connections are reused
// another way: finished easy handles, each with the connections it keeps
// alive, wait in a small idle list and the next fetch takes one from there.

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "common/guarded.h"
#include "common/handle.h"
#include "engine/runner.h"
#include "engine/text.h"

namespace tavolin::engine {
namespace {

using CurlEasy = UniqueHandle<CURL, curl_easy_cleanup>;
using CurlShare = UniqueHandle<CURLSH, curl_share_cleanup>;
using CurlList = UniqueHandle<curl_slist, curl_slist_free_all>;
using CurlURL = UniqueHandle<CURLU, curl_url_cleanup>;

bool initCurl() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// What one transfer collects.
struct Transfer {
  Clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  const FetchRequest* req = nullptr;
  FetchResponse res;
  std::string lastHeader;  // the name of the last header line, for a folded line after it
  bool refusedPeer = false;  // AllowPeer said no
  bool switching = false;    // the response being read is a 101
};

size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = kFetchBodyLimit - t->res.Body.size();
  if (n > room) {
    t->res.Body.append(data, room);
    t->res.Cut = true;
    return 0;  // ends the transfer; not an error for us
  }
  t->res.Body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue) starts afresh.
    t->res.Headers.clear();
    t->lastHeader.clear();
    size_t sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? std::string_view() : trimSpace(line.substr(sp + 1, 4));
    t->switching = code == "101";
    return n;
  }
  if (t->switching && trimSpace(line).empty()) {
    // A switch of protocols nobody asked for: what follows is not HTTP, so
    // the answer ends with its header.
    t->res.Status = 101;
    return 0;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // A folded line continues the last header's value (RFC 9112 5.2).
    std::string_view more = trimSpace(line);
    if (t->lastHeader.empty() || more.empty()) return n;
    std::string& value = t->res.Headers[t->lastHeader].back();
    if (!value.empty()) value += ' ';
    value.append(more);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = CanonicalHeaderKey(trimSpace(line.substr(0, colon)));
  t->res.Headers[name].emplace_back(trimSpace(line.substr(colon + 1)));
  t->lastHeader = std::move(name);
  return n;
}

// Asks the request's AllowPeer about the connection the request will go on.
int onPrereq(void* user, char* peerIP, char*, int peerPort, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->AllowPeer(peerIP, peerPort)) return CURL_PREREQFUNC_OK;
  t->refusedPeer = true;
  return CURL_PREREQFUNC_ABORT;
}

// Cancels the transfer at the run's deadline.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) return 1;
  return Clock::now() >= t->deadline ? 1 : 0;
}

// The kinds of failure callers tell apart; null for the others.
const Error::Kind* failureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return &kFetchRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return &kFetchTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return &kFetchTLS;
    default:
      return nullptr;
  }
}

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(std::chrono::milliseconds limit) : limit_(limit) {
    initCurl();
    share_.reset(curl_share_init());
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlClient::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    }
  }

  Result<FetchResponse> Do(const FetchRequest& request, Clock::time_point deadline,
                           const std::atomic<bool>* cancel) const override {
    if (request.Method.empty() || !std::all_of(request.Method.begin(), request.Method.end(), isTokenChar))
      return fail("invalid method " + quote(request.Method));
    {
      CurlURL u(curl_url());
      if (!u) return fail("out of memory");
      CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, request.URL.c_str(), 0);
      if (uc != CURLUE_OK) return fail("parse " + quote(request.URL) + ": " + curl_url_strerror(uc));
    }
    CurlEasy easy = takeHandle();
    if (!easy) return fail("cannot create a transfer");
    CURL* h = easy.get();
    Transfer t;
    t.deadline = deadline;
    t.cancel = cancel;
    t.req = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (share_) curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tavolin");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (request.AllowPeer) {
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    }

    // The time left: the client's own limit or the run's deadline, whichever
    // comes first. libcurl's own timer ends the wait exactly; the progress
    // callback covers the rest. Rounded up, so that libcurl never gives up
    // before the deadline it stands for.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(Error::make("context deadline exceeded", kFetchTimedOut));
    bool deadlineBinds = limit_.count() <= 0 || left <= limit_;
    auto budget = deadlineBinds ? left : limit_;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(budget.count()));

    // Transparent decompression unless the script negotiates it itself.
    if (request.Decode && !request.Headers.contains("Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    CurlList headers;
    for (const auto& [name, values] : request.Headers)
      for (const auto& v : values) {
        // "Name;" sends a header with an empty value ("Name:" would drop it).
        std::string line = v.empty() ? name + ";" : name + ": " + v;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return fail("out of memory");
        (void)headers.release();
        headers.reset(next);
      }
    // No "Expect: 100-continue", no default Accept and no form Content-Type
    // of libcurl's own.
    for (const char* drop : {"Expect:", "Accept:", "Content-Type:"}) {
      std::string_view name(drop);
      name.remove_suffix(1);
      if (request.Headers.contains(std::string(name))) continue;
      curl_slist* next = curl_slist_append(headers.get(), drop);
      if (!next) return fail("out of memory");
      (void)headers.release();
      headers.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const std::string& m = request.Method;
    if (m == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (m == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (m != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (request.Body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.Body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body->data());
      if (m == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && (t.res.Cut || t.res.Status == 101)) rc = CURLE_OK;
    if (t.refusedPeer) return fail(m + " " + quote(request.URL) + ": the peer is not allowed");
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
        // libcurl's millisecond clock may end the wait a moment early; the
        // caller must find the deadline passed.
        std::this_thread::sleep_until(deadline);
      }
      if (Clock::now() >= deadline) return fail(Error::make("context deadline exceeded", kFetchTimedOut));
      if (cancel && cancel->load()) return fail("context canceled");
      std::string text = m + " " + quote(request.URL) + ": " +
                         (errbuf[0] ? std::string(trimSpace(errbuf)) : curl_easy_strerror(rc));
      if (const Error::Kind* kind = failureKind(rc)) return fail(Error::make(std::move(text), *kind));
      return fail(std::move(text));
    }
    if (t.res.Status == 101) return std::move(t.res);  // its connection is not reused
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.res.Status = int(status);
    giveBack(std::move(easy));
    return std::move(t.res);
  }

 private:
  // An idle handle (its live connections with it), or a new one.
  CurlEasy takeHandle() const {
    {
      auto idle = idle_.lock();
      if (!idle->empty()) {
        CurlEasy h = std::move(idle->back());
        idle->pop_back();
        curl_easy_reset(h.get());  // keeps the connections
        return h;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  // Only handles of transfers that succeeded come back; the list is bounded.
  void giveBack(CurlEasy h) const {
    auto idle = idle_.lock();
    if (idle->size() < kIdleHandles) idle->push_back(std::move(h));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlClient*>(user)->mutexFor(data).unlock(); }
  std::mutex& mutexFor(curl_lock_data data) { return mu_[size_t(data) % kLocks]; }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  static constexpr size_t kIdleHandles = 64;
  std::chrono::milliseconds limit_;
  CurlShare share_;
  // After share_: the handles go before the share they use.
  mutable Guarded<std::vector<CurlEasy>> idle_;
  // One per kind of data the share handle holds (DNS cache, TLS sessions,
  // ...): libcurl locks and unlocks them itself around its use of that data,
  // so they cannot be Guarded values.
  std::mutex mu_[kLocks];
};

}  // namespace

std::shared_ptr<HTTPClient> HTTPClient::Make(std::chrono::milliseconds totalLimit) {
  return std::make_shared<CurlClient>(totalLimit);
}

std::shared_ptr<HTTPClient> defaultClient() {
  static std::shared_ptr<HTTPClient>* c = new std::shared_ptr<HTTPClient>(HTTPClient::Make(std::chrono::milliseconds(0)));
  return *c;
}

}  // namespace tavolin::engine
