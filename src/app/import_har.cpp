// HAR 1.2 recordings as routes: one static route per distinct method and
// path, answering what was recorded first.

#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/import.h"
#include "app/url_path.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

// Items name the recorded URL; a very long one is cut for the message.
constexpr size_t kMaxItemURL = 160;

// The route path of a recorded URL, percent-decoded as the router sees a
// request's path; "/" when it has none. "https://shop.lan/a%20b?q=1" -> "/a b".
// std::nullopt when there is no URL, or none that leads to a path.
std::optional<std::string> routePathOf(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::optional<std::string_view> path = urlPath(url);
  if (!path) return std::nullopt;
  if (path->empty()) return std::string("/");
  if (path->front() != '/') return std::nullopt;
  // A path that does not decode also gives std::nullopt, so readHAR skips the entry.
  return percentDecode(*path);
}

std::string itemName(std::string_view method, std::string_view url) {
  std::string item = std::string(method) + " ";
  if (url.size() > kMaxItemURL) {
    // Cut on a character boundary.
    size_t cut = kMaxItemURL;
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
    // url[cut] is the first byte left out. If it continues a UTF-8 character, the loop has stepped
    // back to that character's start: with a two-byte character at 159 and 160, cut becomes 159
    // and the whole character goes.
    item += std::string(url.substr(0, cut)) + "…";
  } else {
    item += url;
  }
  return item;
}

// The route of one entry, or why there is none.
std::pair<std::optional<store::Route>, std::string> entryRoute(const json::value& entry) {
  const json::value* res = memberOf(entry, "response");
  std::optional<int64_t> status;
  if (const json::value* st = res != nullptr ? memberOf(*res, "status") : nullptr) status = jsonInteger(*st);
  // Past this line res is not null, since a status can only come from it; the code below
  // dereferences it freely. A status of 0 or less counts as no response.
  if (!status || *status <= 0) return {std::nullopt, "no response was recorded"};
  if (*status == 304) return {std::nullopt, "304 Not Modified: the body came from the browser's cache"};
  std::vector<store::Header> recorded;
  if (const json::value* hs = memberOf(*res, "headers"); hs != nullptr && hs->is_array()) {
    for (const json::value& h : hs->get_array()) {
      const json::value* name = memberOf(h, "name");
      const json::value* value = memberOf(h, "value");
      if (name != nullptr && name->is_string() && value != nullptr && value->is_string())
        recorded.push_back({std::string(stringOf(name)), std::string(stringOf(value))});
    }
  }
  bool hasLocation = std::any_of(recorded.begin(), recorded.end(),
                                 [](const store::Header& h) { return asciiEqualFold(h.Name, "Location"); });
  if (*status >= 300 && *status < 400 && !hasLocation) {
    // HAR keeps the target in redirectURL too; some tools leave the
    // header list out.
    std::string_view target = stringOf(memberOf(*res, "redirectURL"));
    // The header list is asked first and redirectURL only when it has no Location, so a redirect
    // never gets two. This applies to every status from 300 to 399 except 304, which has already
    // returned.
    if (target.empty()) return {std::nullopt, "a redirect (" + std::to_string(*status) + ") without a Location header"};
    recorded.push_back({"Location", std::string(target)});
  }
  const json::value* content = memberOf(*res, "content");
  std::string_view mime = stringOf(content != nullptr ? memberOf(*content, "mimeType") : nullptr);
  const json::value* text = content != nullptr ? memberOf(*content, "text") : nullptr;
  std::string_view encoding = stringOf(content != nullptr ? memberOf(*content, "encoding") : nullptr);

  store::Route r;
  r.Enabled = true;
  r.Status = *status;
  std::string body(stringOf(text));
  // A missing text is accepted when the size is absent, zero or not an integer: the body is then
  // empty. A positive size shows that there was a body, and a route answering nothing would
  // misreport it.
  if (text == nullptr || !text->is_string()) {
    const json::value* size = content != nullptr ? memberOf(*content, "size") : nullptr;
    std::optional<int64_t> n = size != nullptr ? jsonInteger(*size) : std::nullopt;
    if (n && *n > 0) return {std::nullopt, "the body was not recorded"};
  }
  std::string type = store::routeTypeFor(mime);
  // An answer with neither type nor body, as a bare redirect may be, becomes an empty text route.
  // With a body but no type it is skipped below.
  if (type.empty() && trimSpace(mime).empty() && body.empty()) type = "text";
  if (type.empty()) {
    return {std::nullopt, "response is " + (mime.empty() ? std::string("of no stated type") : std::string(mime)) +
                              ", not JSON, XML or text"};
  }
  if (encoding == "base64") {
    Result<std::string> decoded = base64Decode(body);
    if (!decoded) return {std::nullopt, "the body is not valid base64"};
    body = std::move(*decoded);
  } else if (!encoding.empty()) {
    return {std::nullopt, "unknown body encoding " + quote(encoding)};
  }
  // Checked after base64 decoding, so the test and the byte count in the reason are about the real
  // body, not its encoded form.
  if (!isValidUTF8(body)) return {std::nullopt, "binary body (" + std::to_string(body.size()) + " bytes)"};
  r.Type = std::move(type);
  r.Script = std::move(body);
  // The content's MIME type is the answer's type when no header says it.
  if (!trimSpace(mime).empty() && std::none_of(recorded.begin(), recorded.end(), [](const store::Header& h) {
        return asciiEqualFold(h.Name, "Content-Type");
      })) {
    recorded.push_back({"Content-Type", std::string(trimSpace(mime))});
  }
  // Comes after Status, Type and Script are set, because ContentType is worked out from the route.
  // Method, Path and Name are still empty here; readHAR fills them in.
  r.Headers = store::KeptHeaders(recorded, store::ContentType(r));
  return {std::move(r), ""};
}

}  // namespace

// Walks the entries in recorded order; each ends as one route or one skip with its reason, so a
// bad entry never fails the import. A missing or null log or entries gives an empty result, while
// entries of another type are an error.
Result<ImportDoc> readHAR(const json::value& doc) {
  ImportDoc out;
  out.Format = kFormatHAR;
  const json::value* log = memberOf(doc, "log");
  const json::value* entries = log != nullptr ? memberOf(*log, "entries") : nullptr;
  if (entries == nullptr || entries->is_null()) return out;
  if (!entries->is_array()) return fail("log.entries: expected an array");
  std::set<std::pair<std::string, std::string>> made;  // method, path
  for (const json::value& entry : entries->get_array()) {
    const json::value* req = memberOf(entry, "request");
    // Upper case, so "get" and "GET" count as the same method when repeats are looked for.
    std::string method = asciiUpper(stringOf(req != nullptr ? memberOf(*req, "method") : nullptr));
    std::string_view url = stringOf(req != nullptr ? memberOf(*req, "url") : nullptr);
    std::string item = itemName(method.empty() ? "?" : method, url);
    std::optional<std::string> path = routePathOf(url);
    if (method.empty() || !path) {
      out.Skipped.push_back({item, "the request has no method or URL"});
      continue;
    }
    // The key holds the decoded path, so "/a%20b" and "/a b" are repeats of each other.
    if (made.contains({method, *path})) {
      out.Skipped.push_back({item, "same method and path as an earlier entry, whose answer is kept"});
      continue;
    }
    auto [route, reason] = entryRoute(entry);
    if (!route) {
      out.Skipped.push_back({item, reason});
      continue;
    }
    route->Method = method;
    route->Path = *path;
    route->Name = method + " " + *path;
    // Recorded only once a route was made, so a skipped entry does not claim its method and path:
    // after a 304 for GET /a, a later 200 for GET /a still becomes the route.
    made.insert({method, *path});
    out.Routes.push_back(std::move(*route));
  }
  return out;
}

}  // namespace tavolin::app
