#include "upnp/manager.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/host_port.h"
#include "common/random.h"

namespace tavolin::upnp {

namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kDiscoverLimit{10};
constexpr seconds kRemoveLimit{5};
constexpr std::chrono::hours kDefaultLease{1};
constexpr int kMaxReplacements = 5;

constexpr int kConflictInMappingEntry = 718;
constexpr int kSamePortValuesRequired = 724;
constexpr int kOnlyPermanentLeasesSupported = 725;

constexpr const char* kNoRouter =
    "no router answered PCP, NAT-PMP or UPnP on this network: check that port mapping (UPnP / NAT-PMP) is "
    "enabled on the router (some networks block it); still looking";
constexpr const char* kPortTakenText = "the router already forwards this external port to another device";

std::optional<ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool isPublic(const ip::address& a) {
  if (a.is_loopback() || a.is_unspecified()) return false;
  if (a.is_v4()) {
    uint32_t v = a.to_v4().to_uint();
    auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) ||
             in(0xA9FE0000, 16));
  }
  ip::address_v6 v6 = a.to_v6();
  return !((v6.to_bytes()[0] & 0xfe) == 0xfc || v6.is_link_local());
}

// The per-forward working record of one worker run.
struct Plan {
  ForwardStatus fs;
  bool autoPort = false;
  std::optional<std::string> bindIP;  // the listener's own address when it names one
  uint16_t extPort = 0;
  uint16_t intPort = 0;
  bool disabled = false;  // failed planning: never sent to the router
  uint32_t granted = 0;   // lease of the last successful add, seconds
};

Plan planFor(const Forward& f) {
  Plan p;
  p.fs.Name = f.Name;
  p.fs.Scheme = f.Scheme;
  p.fs.ExternalPort = f.ExternalPort;
  p.autoPort = f.AutoPort;
  auto disable = [&p](std::string message) {
    p.fs.Error = std::move(message);
    p.disabled = true;
    return p;
  };
  if (f.ListenAddr.empty()) return disable(f.Name + " listener is not running");
  // A listener's bound address: "host:port" or "[v6]:port"; the host may
  // be empty (":8787", every interface).
  auto hp = splitHostPort(f.ListenAddr, {.bareIPv6 = false, .portZero = true});
  if (!hp) return disable("cannot read listener address " + f.ListenAddr);
  // The first port always comes from the settings, auto or not.
  if (f.ExternalPort < 1 || f.ExternalPort > 65535) return disable("external port must be 1-65535");
  const auto& [host, port] = *hp;
  p.intPort = port;
  p.extPort = static_cast<uint16_t>(f.ExternalPort);
  p.fs.InternalPort = port;
  if (auto a = parseIP(host); a && !a->is_unspecified()) {
    if (a->is_loopback()) {
      return disable(f.Name + " listens on " + f.ListenAddr + ", which the router cannot reach; listen on 0.0.0.0:" +
                     std::to_string(port) + " instead");
    }
    p.bindIP = a->to_string();
  }
  return p;
}

// One Apply's worker: everything here belongs to the worker's thread. It
// never touches the Manager itself, only `publish`, so a worker that
// outlives Stop's wait (and the Manager) stays harmless.
class Worker {
 public:
  std::shared_ptr<Context> ctx;
  Manager::DiscoverFn discover;
  std::function<int64_t()> pickPort;
  std::function<Clock::duration(int)> retryDelay;
  Clock::duration leaseWanted{};
  std::vector<Forward> forwards;
  std::function<void(Status)> publish;

  void run() {
    for (const Forward& f : forwards) plans_.push_back(planFor(f));
    st_.State = "discovering";
    publishPlans();
    if (!findGateway()) return;
    seconds want = std::chrono::ceil<seconds>(leaseWanted > Clock::duration::zero() ? leaseWanted : kDefaultLease);
    lease_ = static_cast<uint32_t>(std::min<int64_t>(want.count(), std::numeric_limits<uint32_t>::max()));
    int failedPasses = 0;
    while (pass()) {
      Clock::duration wait = nextWait(failedPasses);
      if (wait > Clock::duration::zero()) {
        if (!ctx->Wait(wait)) break;
        continue;
      }
      while (ctx->Wait(std::chrono::hours(1))) {
      }
      break;
    }
    end();
  }

 private:
  std::vector<Plan> plans_;
  Status st_;
  std::shared_ptr<Gateway> gw_;
  uint32_t lease_ = 0;  // shared by every forward; 0 once the router wants permanent leases

  void publishPlans() {
    Status s = st_;
    s.Forwards.emplace();
    for (const Plan& p : plans_) s.Forwards->push_back(p.fs);
    publish(std::move(s));
  }

  // Discovery with retries, then the first gateway's name and address.
  // False when the context ended first.
  bool findGateway() {
    for (int n = 0;; ++n) {
      auto limited = ctx->WithTimeout(kDiscoverLimit);
      auto found = discover(*limited);
      if (ctx->Done()) return false;
      if (found && !found->empty() && found->front() != nullptr) {
        gw_ = found->front();
        break;
      }
      if (n > 0) {
        st_.State = "error";
        st_.Error = found ? kNoRouter : found.error().message();
        publishPlans();
      }
      if (!ctx->Wait(retryDelay(n))) return false;
    }
    st_.Error.clear();
    st_.Gateway = gw_->Name();
    auto addr = gw_->ExternalIP(*ctx);
    if (ctx->Done()) return false;
    if (addr) {
      st_.ExternalIP = *addr;
      st_.Warning = externalWarning(*addr);
    } else {
      st_.Warning = "router did not report its external address: " + describe(addr.error());
    }
    return true;
  }

  Result<Mapping> add(const Plan& p, const std::string& client) {
    std::string description = "Tavolin " + p.fs.Name;
    auto m = gw_->Add(*ctx, p.extPort, p.intPort, client, description, lease_);
    if (!m && m.error().code() == kOnlyPermanentLeasesSupported && lease_ != 0) {
      lease_ = 0;
      m = gw_->Add(*ctx, p.extPort, p.intPort, client, description, lease_);
    }
    return m;
  }

  // Maps one plan. False when the context ended on a failed call: the plan
  // keeps the state it had, so a mapping made earlier is still removed.
  bool mapPlan(Plan& p) {
    std::optional<std::string> client = p.bindIP;
    if (!client) {
      client = gw_->LocalIP();
      if (client && client->empty()) client.reset();
    }
    if (!client) {
      p.fs.Error = "cannot determine this machine's LAN address";
      p.fs.Active = false;
      p.granted = 0;
      return true;
    }
    p.fs.InternalIP = *client;
    Result<Mapping> m = add(p, *client);
    for (int replaced = 0; !m && m.error().code() == kConflictInMappingEntry && p.autoPort &&
                           replaced < kMaxReplacements && !ctx->Done();
         ++replaced) {
      p.extPort = static_cast<uint16_t>(pickPort());
      p.fs.ExternalPort = p.extPort;
      m = add(p, *client);
    }
    // A router that does not say which port it mapped mapped the one asked for.
    if (m && m->ExternalPort != 0 && m->ExternalPort != p.extPort) {
      if (p.autoPort) {
        p.extPort = m->ExternalPort;
        p.fs.ExternalPort = p.extPort;
      } else {
        (void)gw_->Delete(*ctx, m->ExternalPort);
        m = fail(Error::make(kPortTakenText, kExternalPortTaken));
      }
    }
    if (!m) {
      if (ctx->Done()) return false;
      p.fs.Error = describe(m.error());
      p.fs.Active = false;
      p.granted = 0;
      return true;
    }
    p.fs.Error.clear();
    p.fs.Active = true;
    p.granted = m->Lease;
    if (!m->ExternalIP.empty() && m->ExternalIP != st_.ExternalIP) {
      st_.ExternalIP = m->ExternalIP;
      st_.Warning = externalWarning(st_.ExternalIP);
    }
    if (!st_.ExternalIP.empty()) {
      bool v6 = st_.ExternalIP.find(':') != std::string::npos;
      std::string host = v6 ? "[" + st_.ExternalIP + "]" : st_.ExternalIP;
      p.fs.URL = p.fs.Scheme + "://" + host + ":" + std::to_string(p.extPort);
    }
    return true;
  }

  // Maps every enabled plan and publishes the outcome. False when the
  // context ended during the pass (nothing is published then).
  bool pass() {
    for (Plan& p : plans_) {
      if (!p.disabled && !mapPlan(p)) return false;
    }
    if (ctx->Done()) return false;
    size_t active = std::ranges::count_if(plans_, [](const Plan& p) { return p.fs.Active; });
    st_.State = active == plans_.size() ? "active" : active == 0 ? "error" : "partial";
    publishPlans();
    return true;
  }

  // Half the shortest lease (none when permanent); after a pass with a
  // failure the retry delay instead, capped at that half.
  Clock::duration nextWait(int& failedPasses) {
    Clock::duration renew = Clock::duration::zero();
    if (lease_ != 0) {
      uint32_t shortest = lease_;
      for (const Plan& p : plans_) {
        if (p.fs.Active && p.granted != 0) shortest = std::min(shortest, p.granted);
      }
      renew = milliseconds(int64_t(shortest) * 1000 / 2);
    }
    bool failed = std::ranges::any_of(plans_, [](const Plan& p) { return !p.disabled && !p.fs.Active; });
    if (!failed) {
      failedPasses = 0;
      return renew;
    }
    Clock::duration wait = retryDelay(failedPasses++);
    if (renew > Clock::duration::zero()) wait = std::min(wait, renew);
    return wait;
  }

  // The worker's context has ended: its own calls would fail at once.
  void end() {
    auto removal = Context::Background()->WithTimeout(kRemoveLimit);
    for (const Plan& p : plans_) {
      if (p.fs.Active) (void)gw_->Delete(*removal, p.extPort);
    }
    Status off;
    off.Forwards.emplace();
    publish(std::move(off));
  }
};

}  // namespace

Clock::duration defaultRetryDelay(int n) {
  if (n <= 0) return seconds(2);
  if (n == 1) return seconds(5);
  return seconds(30);
}

std::string externalWarning(std::string_view address) {
  auto a = parseIP(address);
  if (!a || isPublic(*a)) return "";
  return "the router's external address " + std::string(address) +
         " is not public: there is another NAT (e.g. your ISP's) in front of it, so the forward will not be "
         "reachable from the internet";
}

std::string describe(const Error& err) {
  if (err.is(kExternalPortTaken)) return err.message();
  int code = err.code();
  switch (code) {
    case 0:
      return err.message();
    case kConflictInMappingEntry:
      return kPortTakenText;
    case kSamePortValuesRequired:
      return "the router requires the external port to equal the listener port";
    case 501:
    case 606:
    case 726:
    case 727:
    case 728:
    case 729:
      return "the router refused the mapping (UPnP error " + std::to_string(code) + " " + err.message() + ")";
    default:
      return "UPnP error " + std::to_string(code) + ": " + err.message();
  }
}

struct Manager::Run {
  std::shared_ptr<Context> ctx;
  std::future<void> done;
  std::thread thread;
};

// What a worker shares with its Manager; a worker that outlives Stop's wait
// keeps it alive.
struct Manager::Shared {
  // Guards status, run, generation and the read of owner->OnChange. The one
  // lock of the manager: never held while a gateway, OnChange or a worker
  // is waited for.
  std::mutex mu;
  upnp::Status status;
  std::unique_ptr<Run> run;
  // Publications of a worker started under an older generation are dropped:
  // a late "off" never replaces a newer status.
  uint64_t generation = 0;
  // Read (for OnChange) only by a publication of the current generation,
  // while the Manager is alive.
  Manager* owner = nullptr;

  // Stores `s` and reports it, unless its worker was retired. The report
  // runs without the lock, so a slow OnChange (it writes the settings)
  // holds up neither Status nor Stop.
  void publish(uint64_t gen, upnp::Status s) {
    if (!s.Forwards) s.Forwards.emplace();
    std::function<void(const upnp::Status&)> onChange;
    {
      std::lock_guard lock(mu);
      if (gen != generation) return;
      status = s;
      onChange = owner->OnChange;
    }
    if (onChange) onChange(s);
  }
};

Manager::Manager() : shared_(std::make_shared<Shared>()) { shared_->owner = this; }

Manager::~Manager() { Stop(); }

void Manager::Apply(std::vector<Forward> forwards) {
  Stop();
  if (forwards.empty()) {
    upnp::Status off;
    off.Forwards.emplace();
    set(std::move(off));
    return;
  }
  uint64_t gen = 0;
  {
    std::lock_guard lock(shared_->mu);
    gen = shared_->generation;
  }
  auto run = std::make_unique<Run>();
  run->ctx = Context::Background()->WithCancel();
  Worker w;
  w.ctx = run->ctx;
  w.discover = Discover;
  w.pickPort = PickPort ? PickPort : RandomPort;
  w.retryDelay = RetryDelay ? RetryDelay : defaultRetryDelay;
  w.leaseWanted = Lease;
  w.forwards = std::move(forwards);
  w.publish = [shared = shared_, gen](upnp::Status s) { shared->publish(gen, std::move(s)); };
  if (!w.discover) {
    w.discover = [](const Context&) -> Result<std::vector<std::shared_ptr<Gateway>>> {
      return fail("no router discovery is set up");
    };
  }
  std::promise<void> done;
  run->done = done.get_future();
  run->thread = std::thread([w = std::move(w), done = std::move(done)]() mutable {
    w.run();
    done.set_value();
  });
  std::lock_guard lock(shared_->mu);
  shared_->run = std::move(run);
}

void Manager::Stop() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(shared_->mu);
    run = std::move(shared_->run);
  }
  if (!run) return;
  run->ctx->Cancel();
  if (run->done.wait_for(kStopWait) == std::future_status::ready) {
    run->thread.join();
    return;
  }
  {
    // From here on its publications are dropped; one whose OnChange is
    // already running ends by itself.
    std::lock_guard lock(shared_->mu);
    ++shared_->generation;
  }
  // It holds only the shared state and its own copies, and publishes nothing
  // more.
  run->thread.detach();
}

upnp::Status Manager::Status() const {
  std::lock_guard lock(shared_->mu);
  return shared_->status;
}

void Manager::set(upnp::Status s) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(shared_->mu);
    gen = shared_->generation;
  }
  shared_->publish(gen, std::move(s));
}

}  // namespace tavolin::upnp
