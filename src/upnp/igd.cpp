/*
 * Searches the local IPv4 networks for routers by SSDP and drives their port mappings over SOAP. A
 * search goes from searchAddrs to searchIGD, which sends from one socket per address, gathers the
 * answers' Locations with addLocation and has describe turn them into IGDService records, one
 * gateway per record. The gateway's calls to the router meet in soapCall, which returns the answer
 * as a name/value map or a fault as soapFault's error; number then reads the numeric fields. Calls
 * share no state but the gateway's own service record. Sockets, response bodies and system lists
 * sit in owning handles, so early returns release them.
 */
#include "upnp/igd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/file.h"
#include "common/handle.h"
#include "common/host_port.h"
#include "common/text.h"

namespace tavolin::upnp {
namespace {

using namespace std::chrono_literals;

// What is asked for here does not rank the results: preference between service kinds comes from
// kServiceKinds, in describe.
constexpr std::array<std::string_view, 5> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
constexpr auto kSearchTime = 3s;
// poll() does not watch the context's condition variable, so a cancel is noticed only once a wait
// returns. This is the longest such wait.
constexpr auto kPollSlice = 50ms;

using MallocText = UniqueHandle<char, std::free>;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
Error osError(std::string_view step) { return Error::make(std::string(step) + ": " + osErrorText(errno)); }

// "a.b.c.d:port" -> sockaddr_in; nullopt for anything else.
std::optional<sockaddr_in> parseIPv4Port(std::string_view hostPort) {
  auto hp = splitHostPort(hostPort, {.bareIPv6 = false, .portZero = false});
  if (!hp) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp->Port);
  // inet_pton takes dotted-decimal text only and does no name lookup, so a host name ends here as
  // nullopt.
  if (::inet_pton(AF_INET, hp->Host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

// A UDP socket bound to `addr` (any port) that sends multicast out of that
// address's interface.
Result<UniqueFd> openSearchSocket(const std::string& addr) {
  // sin_port stays 0, which lets the kernel pick a free port; the answers come back to that port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, addr.c_str(), &local.sin_addr) != 1) return fail("not an IPv4 address");
  // Non-blocking matters to the receive loop in searchIGD, which reads until recv has nothing
  // left. A blocking socket would hang there, past the deadline and past a cancel.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(osError("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(osError("bind"));
  // Binding fixes the source address only. Without this option the routing table would choose the
  // outgoing interface, and searches from several addresses could all leave through the same one.
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0) {
    return fail(osError("set multicast interface"));
  }
  // The system default of 1 keeps multicast on the local link; 2 lets it cross one multicast
  // router.
  unsigned char ttl = 2;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return fail(osError("set multicast ttl"));
  }
  return fd;
}

// HOST names the SSDP group even when searchIGD sends the request to some other address. `mx` is
// the number of seconds within which devices are asked to answer, and the empty line at the end
// closes the request.
std::string searchRequest(std::string_view target, long mx) {
  std::string req = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  req.append(kSSDPGroup).append("\r\nMAN: \"ssdp:discover\"\r\nST: ").append(target);
  req.append("\r\nMX: ").append(std::to_string(mx)).append("\r\n\r\n");
  return req;
}

// The text between <tag> and </tag> at its first occurrence, with XML's
// five predefined entities decoded.
std::string firstElement(std::string_view xml, std::string_view tag) {
  // A plain text search, not an XML parse: an opening tag with attributes or a namespace prefix
  // does not match. A missing opening or closing tag gives an empty string.
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t b = xml.find(open);
  if (b == std::string_view::npos) return "";
  b += open.size();
  size_t e = xml.find(close, b);
  if (e == std::string_view::npos) return "";
  std::string_view raw = trimSpace(xml.substr(b, e - b));
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass over the raw text, so decoded output is never decoded again: "&amp;lt;" becomes
  // "&lt;", not "<". An ampersand that starts none of the five entities is copied as it stands.
  for (size_t i = 0; i < raw.size();) {
    bool decoded = false;
    if (raw[i] == '&') {
      for (auto [name, ch] : kEntities) {
        if (raw.substr(i).starts_with(name)) {
          out += ch;
          i += name.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += raw[i++];
  }
  return out;
}

// The WAN connection services of the device described at `descURL`, in
// kServiceKinds order. miniupnpc's parser keeps the first two connection
// services of a description, which covers every device that offers one of
// each IP kind.
Result<std::vector<IGDService>> describe(const std::string& descURL) {
  int size = 0, status = 0;
  // Receives our own address on the connection that fetches the description; it ends up as
  // localAddr, which LocalIP prefers.
  std::array<char, 64> lanaddr{};
  MallocText body(static_cast<char*>(
      ::miniwget_getaddr(descURL.c_str(), &size, lanaddr.data(), static_cast<int>(lanaddr.size()), 0, &status)));
  if (!body) return fail("get " + descURL + ": no answer");
  if (status != 200) return fail("get " + descURL + ": status " + std::to_string(status));
  IGDdatas data{};
  ::parserootdesc(body.get(), size, &data);
  std::string name = firstElement(std::string_view(body.get(), static_cast<size_t>(size)), "friendlyName");

  std::vector<IGDService> out;
  // The kinds form the outer loop so that preference beats the order in the description: with
  // WANPPPConnection:1 in `first` and WANIPConnection:1 in `second`, the IP service still comes
  // out first. A device with no matching service gives an empty list, not an error.
  for (std::string_view kind : kServiceKinds) {
    for (const IGDdatas_service* s : {&data.first, &data.second}) {
      if (kind != s->servicetype || s->controlurl[0] == '\0') continue;
      // GetUPNPUrls resolves the control URL of `first` against the base.
      IGDdatas one = data;
      // Working on a copy keeps the base URL fields of `data` and leaves `first` intact for the
      // later rounds of the loop.
      one.first = *s;
      UPNPUrls urls{};
      ::GetUPNPUrls(&urls, &one, descURL.c_str(), 0);
      // Copied into a string before FreeUPNPUrls releases the library's text.
      std::string control = urls.controlURL != nullptr ? urls.controlURL : "";
      ::FreeUPNPUrls(&urls);
      if (control.empty()) continue;
      out.push_back({control, std::string(kind), descURL, name, lanaddr.data()});
    }
  }
  return out;
}

using Values = std::map<std::string, std::string, std::less<>>;

// One SOAP action; its answer's elements by name. A fault becomes
// soapFault; no answer, or one that does not parse, "<action>: <reason>".
Result<Values> soapCall(const Context& ctx, const IGDService& c, const char* action,
                        std::initializer_list<std::pair<const char*, std::string>> args) {
  if (ctx.Done()) return fail(ctx.Err());
  // The entries point into the strings of `args` without copying them, so `args` must outlive the
  // command. The null pair marks the end, since the library is given no count.
  std::vector<UPNParg> argv;
  for (const auto& [name, value] : args) argv.push_back({name, value.c_str()});
  argv.push_back({nullptr, nullptr});
  int size = 0;
  // -1 makes the library open its own connection. The body is heap memory that passes to us, hence
  // the freeing handle.
  MallocText body(::simpleUPnPcommand(-1, c.controlURL.c_str(), c.serviceType.c_str(), action,
                                      args.size() > 0 ? argv.data() : nullptr, &size));
  if (!body) return fail(std::string(action) + ": no answer from the router");
  NameValueParserData pdata{};
  ::ParseNameValue(body.get(), size, &pdata);
  Values values;
  // Names and values are copied because ClearNameValueList frees the nodes. If a name repeats,
  // emplace keeps the one met first in the list.
  for (const NameValue* nv = pdata.l_head; nv != nullptr; nv = nv->l_next) values.emplace(nv->name, nv->value);
  ::ClearNameValueList(&pdata);
  if (auto code = values.find("errorCode"); code != values.end()) {
    int n = 0;
    std::string_view text = code->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text has to be a number: "718" becomes code 718, while "718x" or an empty text is
    // reported as unreadable, without a fault code.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return fail(std::string(action) + ": unreadable fault code " + quote(text));
    }
    auto desc = values.find("errorDescription");
    return fail(soapFault(n, desc != values.end() ? desc->second : ""));
  }
  return values;
}

// Accepts a value only if all of it parses and fits T. For uint16_t, "80" gives 80, while "65536",
// "-1", "80 " and a missing element all end in the same error.
template <class T>
Result<T> number(const Values& v, std::string_view key, const char* action) {
  auto it = v.find(key);
  T n{};
  if (it != v.end()) {
    auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec == std::errc() && end == it->second.data() + it->second.size()) return n;
  }
  return fail(std::string(action) + ": no valid " + std::string(key) + " in the answer");
}

}  // namespace

Error soapFault(int code, std::string_view description) {
  std::string text(trimSpace(description));
  if (text.empty()) {
    // The router's own wording wins; the library's name is used only when the description is
    // blank, and the bare number when the library returns no name.
    const char* name = ::strupnperror(code);
    text = name != nullptr ? name : "UPnP error " + std::to_string(code);
  }
  return Error::withCode(std::move(text), code);
}

void addLocation(std::vector<std::string>& urls, std::string_view response) {
  // Starting at the first line break skips the status line; a response without one adds nothing.
  size_t pos = response.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    pos = response.find("\r\n", start);
    // When no further line break is found, the line runs to the end of the datagram and `pos` ends
    // the loop, so an unterminated last header still counts.
    std::string_view line = response.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !asciiEqualFold(trimSpace(line.substr(0, colon)), "location")) continue;
    // Only the first colon splits the line, so the colons inside the URL stay in the value.
    std::string_view loc = trimSpace(line.substr(colon + 1));
    // One device may answer five targets sent twice each, up to ten times; comparing the exact
    // text keeps one entry. The first Location header decides, even if it is empty.
    if (loc.empty() || std::ranges::find(urls, loc) != urls.end()) return;
    urls.emplace_back(loc);
    return;
  }
}

// --- IGDGateway ---

Result<Mapping> IGDGateway::Add(const Context& ctx, uint16_t externalPort, uint16_t internalPort,
                                const std::string& client, const std::string& description, uint32_t leaseSeconds) {
  TAVOLIN_TRY(soapCall(ctx, c_, "AddPortMapping",
                       {{"NewRemoteHost", ""},
                        {"NewExternalPort", std::to_string(externalPort)},
                        {"NewProtocol", "TCP"},
                        {"NewInternalPort", std::to_string(internalPort)},
                        {"NewInternalClient", client},
                        {"NewEnabled", "1"},
                        {"NewPortMappingDescription", description},
                        {"NewLeaseDuration", std::to_string(leaseSeconds)}}));
  // Port and lease repeat the request; they are not read from the router's answer.
  return Mapping{externalPort, leaseSeconds, ""};
}

Result<void> IGDGateway::Delete(const Context& ctx, uint16_t externalPort) {
  // Remote host, external port and protocol together identify a mapping, so they must match what
  // Add sends.
  TAVOLIN_TRY(soapCall(ctx, c_, "DeletePortMapping",
                       {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", "TCP"}}));
  return {};
}

Result<std::string> IGDGateway::ExternalIP(const Context& ctx) {
  TAVOLIN_ASSIGN_OR_RETURN(Values v, soapCall(ctx, c_, "GetExternalIPAddress", {}));
  auto it = v.find("NewExternalIPAddress");
  if (it == v.end()) return fail("GetExternalIPAddress: no NewExternalIPAddress in the answer");
  // Handed on as the router wrote it; nothing here checks that the text is an address.
  return it->second;
}

Result<PortMappingEntry> IGDGateway::Lookup(const Context& ctx, uint16_t externalPort) {
  constexpr const char* kAction = "GetSpecificPortMappingEntry";
  TAVOLIN_ASSIGN_OR_RETURN(Values v, soapCall(ctx, c_, kAction,
                                              {{"NewRemoteHost", ""},
                                               {"NewExternalPort", std::to_string(externalPort)},
                                               {"NewProtocol", "TCP"}}));
  PortMappingEntry e;
  // Port and lease are required, and a bad one fails the lookup. Client and description may be
  // missing and then stay empty.
  TAVOLIN_ASSIGN_OR_RETURN(e.internalPort, number<uint16_t>(v, "NewInternalPort", kAction));
  TAVOLIN_ASSIGN_OR_RETURN(e.lease, number<uint32_t>(v, "NewLeaseDuration", kAction));
  if (auto it = v.find("NewInternalClient"); it != v.end()) e.client = it->second;
  if (auto it = v.find("NewPortMappingDescription"); it != v.end()) e.description = it->second;
  return e;
}

std::optional<std::string> IGDGateway::LocalIP() {
  if (!c_.localAddr.empty()) return c_.localAddr;
  auto url = boost::urls::parse_uri(c_.descURL);
  if (!url) return std::nullopt;
  std::string host = url->host_address();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // AF_INET limits this to IPv4, so an IPv6 literal in the URL yields nullopt. A host name may
  // need a lookup, which blocks and cannot be cancelled, as no context is passed in.
  if (::getaddrinfo(host.c_str(), "1900", &hints, &res) != 0 || res == nullptr) return std::nullopt;
  UniqueHandle<addrinfo, ::freeaddrinfo> owned(res);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting a UDP socket sends nothing; it only picks the route and
  // with it our source address.
  if (!fd || ::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  std::array<char, INET_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

std::string IGDGateway::Name() {
  if (!c_.friendlyName.empty()) return c_.friendlyName;
  auto url = boost::urls::parse_uri(c_.descURL);
  if (!url) return c_.descURL;
  return std::string(url->encoded_host_and_port());
}

// --- discovery ---

Result<std::vector<std::string>> searchAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(osError("list network interfaces"));
  UniqueHandle<ifaddrs, ::freeifaddrs> owned(list);
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    unsigned flags = ifa->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) {
      continue;
    }
    // An interface entry can come without an address, so the pointer is tested before the family
    // is read and the cast below relies on it. An interface with several IPv4 addresses is listed
    // once for each.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_netmask == nullptr) continue;
    in_addr a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    // s_addr is in network order, so it is swapped before masking: 0xa9fe0709 & 0xffff0000 is
    // 0xa9fe0000, a link-local address that is skipped.
    if ((ntohl(a.s_addr) & 0xffff0000u) == 0xa9fe0000u) continue;  // 169.254.0.0/16
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &a, text.data(), text.size()) == nullptr) continue;
    out.emplace_back(text.data());
  }
  return out;
}

Result<std::vector<std::shared_ptr<Gateway>>> discoverIGD(const Context& ctx) {
  TAVOLIN_ASSIGN_OR_RETURN(auto addrs, searchAddrs());
  return searchIGD(ctx, addrs, kSSDPGroup);
}

Result<std::vector<std::shared_ptr<Gateway>>> searchIGD(const Context& ctx, const std::vector<std::string>& addrs,
                                                        std::string_view target) {
  if (addrs.empty()) return fail("no network interface to search for a router on");
  // A child of `ctx`, so it ends at the search time or with the caller's context, whichever is
  // sooner.
  auto search = ctx.WithTimeout(kSearchTime);
  auto dest = parseIPv4Port(target);
  if (!dest) return fail("search target " + quote(target) + " is not an IPv4 address and port");

  // All searches share the sockets of their addresses and one receive loop:
  // the answers to every search target land on the socket it was sent from,
  // and only their Locations matter, in the order they arrive.
  std::vector<Error> errs;
  std::vector<std::string> urls;
  std::vector<UniqueFd> sockets;
  for (const std::string& addr : addrs) {
    auto fd = openSearchSocket(addr);
    if (!fd) {
      errs.push_back(std::move(fd).error().wrap(addr));
      continue;
    }
    // Truncates to whole seconds: just under 3 s left gives MX 2, and 0.4 s gives 0, which the max
    // below raises to 1.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(search->Deadline() - Clock::now()).count();
    bool sent = false;
    for (std::string_view st : kSearchTargets) {
      std::string req = searchRequest(st, std::max<long>(left, 1));
      bool ok = false;
      // UDP may lose a datagram, so each request goes out twice. One successful send is enough; an
      // error is recorded only after the second attempt, when both have failed.
      for (int i = 0; i < 2; ++i) {
        if (::sendto(fd->get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&*dest), sizeof *dest) >=
            0) {
          ok = true;
        } else if (!ok && i == 1) {
          errs.push_back(osError("send search").wrap(addr));
        }
      }
      sent = sent || ok;
    }
    // An address from which nothing could be sent is not listened on; its socket closes at the end
    // of this round.
    if (sent) sockets.push_back(std::move(*fd));
  }

  std::vector<pollfd> pfds;
  // pollfd holds bare descriptor numbers, so `sockets` must stay untouched until the receive loop
  // is over.
  for (const UniqueFd& fd : sockets) pfds.push_back({fd.get(), POLLIN, 0});
  std::array<char, 4096> buf{};
  // An answer does not end the loop: it listens for the full search time, so that slower devices
  // are heard too.
  while (!pfds.empty() && !search->Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(search->Deadline() - Clock::now());
    // With 2 s left this waits 50 ms, with 20 ms left 20. The lower bound of 1 ms avoids a spin on
    // 0 and a negative value, which poll() takes as no limit.
    int wait = static_cast<int>(std::clamp(left, 1ms, std::chrono::milliseconds(kPollSlice)).count());
    if (::poll(pfds.data(), pfds.size(), wait) <= 0) continue;
    for (pollfd& p : pfds) {
      if ((p.revents & POLLIN) == 0) continue;
      ssize_t n;
      // Drains the datagrams already queued; the non-blocking recv then returns -1 and ends the
      // loop. A datagram longer than the buffer is cut off.
      while ((n = ::recv(p.fd, buf.data(), buf.size(), 0)) > 0) {
        addLocation(urls, std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
  }
  sockets.clear();
  // Tests `ctx`, not `search`: the search running out of time is the normal end, and only the
  // caller's context makes it an error.
  if (ctx.Done()) return fail(ctx.Err());

  std::vector<std::shared_ptr<Gateway>> gateways;
  for (const std::string& url : urls) {
    // describe takes no context, so a cancel is seen only between two devices, after the running
    // fetch has ended.
    if (ctx.Done()) return fail(ctx.Err());
    if (!boost::urls::parse_uri(url)) continue;
    auto services = describe(url);
    if (!services) continue;  // a device that cannot be described offers nothing
    // A device with two usable services yields two gateways. The kind preference holds within one
    // device; devices themselves stay in order of arrival.
    for (IGDService& s : *services) gateways.push_back(std::make_shared<IGDGateway>(std::move(s)));
  }
  if (!gateways.empty()) return gateways;
  // Also reached when the Locations were malformed or their descriptions could not be fetched,
  // since `urls` counts answers, not usable devices.
  if (!urls.empty()) {
    return fail("found UPnP devices, but none offers port forwarding (is UPnP port mapping enabled on the router?)");
  }
  if (errs.size() == addrs.size() * kSearchTargets.size()) {
    return fail(std::move(errs.front()).wrap("could not search for a router"));
  }
  return gateways;
}

}  // namespace tavolin::upnp
