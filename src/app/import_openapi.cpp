// OpenAPI 3.0 / 3.1 documents as routes: one static route per operation,
// answering the example of its lowest 2xx response, or a sample built
// from that response's schema.

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/import.h"
#include "app/url_path.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

constexpr int kMaxSampleDepth = 16;
// How often one $ref may be open on the way down: a schema that contains
// itself shows one level of itself, then stops.
constexpr int kMaxRefRepeats = 2;
constexpr int kMaxRefChain = 32;
// A sample built from a schema becomes a route's body, and schemas fan out
// (nine properties, each a reference to a schema of nine more, nine levels
// down, is 9^8 values): the build stops past kMaxSampleValues values (each
// schema looked at counts, as does each value of an example copied in) or
// past kMaxSampleBytes of text in its strings and names, and the body text
// may not pass kMaxSampleBytes either. The operation is then skipped.
constexpr size_t kMaxSampleValues = 50000;
constexpr size_t kMaxSampleBytes = 2 << 20;

constexpr std::array<std::string_view, 8> kMethods = {"get", "put", "post", "delete",
                                                      "options", "head", "patch", "trace"};

// A local reference "#/components/schemas/Pet" (a JSON pointer after the
// "#", percent-encoded, with ~0 and ~1), nullptr when it leads nowhere or
// points outside the document.
const json::value* lookupRef(const json::value& doc, std::string_view ref) {
  if (!ref.starts_with('#')) return nullptr;
  std::optional<std::string> decoded = percentDecode(ref.substr(1));
  if (!decoded) return nullptr;
  std::string_view p = *decoded;
  const json::value* at = &doc;
  while (!p.empty()) {
    if (p[0] != '/') return nullptr;
    p.remove_prefix(1);
    size_t end = p.find('/');
    std::string_view raw = p.substr(0, end);
    p = end == std::string_view::npos ? std::string_view() : p.substr(end);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      at = at->get_object().if_contains(token);
    } else if (at->is_array()) {
      size_t idx = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), idx);
      if (ec != std::errc() || ptr != token.data() + token.size() || idx >= at->get_array().size()) return nullptr;
      at = &at->get_array()[idx];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Follows "$ref" members (responses, media examples, path items) to the
// object they name; the value itself when it has none; nullptr for a
// reference that leads nowhere or in a circle.
const json::value* deref(const json::value& doc, const json::value* v) {
  for (int i = 0; v != nullptr && i < kMaxRefChain; ++i) {
    const json::value* ref = memberOf(*v, "$ref");
    if (ref == nullptr) return v;
    v = lookupRef(doc, stringOf(ref));
  }
  return nullptr;
}

// ---- samples from schemas

std::string tooBig(bool values) {
  return values ? "the sample built from its schema is too big (over " + std::to_string(kMaxSampleValues) + " values)"
                : "the sample built from its schema is too big (over " + std::to_string(kMaxSampleBytes >> 20) + " MiB)";
}

class Sampler {
 public:
  explicit Sampler(const json::value& doc) : doc_(doc) {}

  // Why the build stopped, "" when it did not.
  const std::string& overrun() const { return overrun_; }

  // std::nullopt: cut (a repeated reference or too deep; the caller leaves
  // the property out or the array empty), or over the bounds (overrun()).
  std::optional<json::value> sample(const json::value& schema, int depth) {
    if (depth > kMaxSampleDepth || !spend(1, 0)) return std::nullopt;
    if (!schema.is_object()) return json::value(nullptr);  // `true` or a broken schema: anything goes
    if (const json::value* ref = memberOf(schema, "$ref")) {
      std::string_view name = stringOf(ref);
      if (std::count(open_.begin(), open_.end(), name) >= kMaxRefRepeats) return std::nullopt;
      const json::value* target = lookupRef(doc_, name);
      if (target == nullptr) return json::value(nullptr);
      open_.push_back(name);
      std::optional<json::value> v = sample(*target, depth + 1);
      open_.pop_back();
      return v;
    }
    for (std::string_view key : {"example", "const", "default"}) {
      if (const json::value* v = memberOf(schema, key)) return copied(*v);
    }
    for (std::string_view key : {"examples", "enum"}) {
      const json::value* v = memberOf(schema, key);
      if (v != nullptr && v->is_array() && !v->get_array().empty()) return copied(v->get_array()[0]);
    }
    if (const json::value* all = memberOf(schema, "allOf"); all != nullptr && all->is_array()) {
      return merged(all->get_array(), depth);
    }
    for (std::string_view key : {"oneOf", "anyOf"}) {
      const json::value* alts = memberOf(schema, key);
      if (alts == nullptr || !alts->is_array()) continue;
      for (const json::value& alt : alts->get_array()) {
        if (std::optional<json::value> v = sample(alt, depth + 1)) return v;
      }
      return std::nullopt;
    }
    std::string type = typeOf(schema);
    if (type == "object") return object(schema, depth);
    if (type == "array") {
      json::array a;
      if (const json::value* items = memberOf(schema, "items")) {
        if (std::optional<json::value> v = sample(*items, depth + 1)) a.push_back(std::move(*v));
      }
      return a;
    }
    if (type == "string") {
      std::string text = stringSample(stringOf(memberOf(schema, "format")));
      if (!spend(0, text.size())) return std::nullopt;
      return json::value(std::move(text));
    }
    if (type == "integer" || type == "number") {
      if (const json::value* min = memberOf(schema, "minimum"); min != nullptr && min->is_number()) return *min;
      return json::value(0);
    }
    if (type == "boolean") return json::value(true);
    return json::value(nullptr);
  }

 private:
  // Counts what the sample grows by; false once it is over a bound.
  bool spend(size_t values, size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (overrun_.empty() && values_ > kMaxSampleValues) overrun_ = tooBig(true);
    if (overrun_.empty() && bytes_ > kMaxSampleBytes) overrun_ = tooBig(false);
    return overrun_.empty();
  }

  // Counts every value of v (an example, a default), stopping once over a
  // bound.
  bool spendOn(const json::value& v) {
    if (!spend(1, v.is_string() ? v.get_string().size() : 0)) return false;
    if (v.is_array()) {
      for (const json::value& e : v.get_array())
        if (!spendOn(e)) return false;
    } else if (v.is_object()) {
      for (const auto& kv : v.get_object())
        if (!spend(0, kv.key().size()) || !spendOn(kv.value())) return false;
    }
    return true;
  }

  std::optional<json::value> copied(const json::value& v) {
    if (!spendOn(v)) return std::nullopt;
    return v;
  }

  // The schema's type: "type" as text, or the first of a 3.1 list that is
  // not "null"; without one, what its members imply.
  static std::string typeOf(const json::value& schema) {
    const json::value* t = memberOf(schema, "type");
    if (t != nullptr && t->is_string()) return std::string(stringOf(t));
    if (t != nullptr && t->is_array()) {
      for (const json::value& e : t->get_array()) {
        if (e.is_string() && e.get_string() != "null") return std::string(e.get_string());
      }
    }
    if (memberOf(schema, "properties") != nullptr || memberOf(schema, "additionalProperties") != nullptr) return "object";
    if (memberOf(schema, "items") != nullptr) return "array";
    return "";
  }

  std::optional<json::value> object(const json::value& schema, int depth) {
    json::object o;
    const json::value* props = memberOf(schema, "properties");
    if (props != nullptr && props->is_object()) {
      for (const auto& p : props->get_object()) {
        // writeOnly properties appear in requests only.
        const json::value* target = deref(doc_, &p.value());
        if (target != nullptr) {
          const json::value* wo = memberOf(*target, "writeOnly");
          if (wo != nullptr && wo->is_bool() && wo->get_bool()) continue;
        }
        std::optional<json::value> v = sample(p.value(), depth + 1);
        if (!overrun_.empty() || !spend(0, p.key().size())) return std::nullopt;
        if (v) o[p.key()] = std::move(*v);
      }
    } else if (const json::value* extra = memberOf(schema, "additionalProperties"); extra != nullptr && extra->is_object()) {
      // A map: one entry shows the shape of its values.
      if (std::optional<json::value> v = sample(*extra, depth + 1)) o["key"] = std::move(*v);
      if (!overrun_.empty()) return std::nullopt;
    }
    return json::value(std::move(o));
  }

  std::optional<json::value> merged(const json::array& parts, int depth) {
    std::optional<json::value> first;
    json::object all;
    bool anyObject = false;
    for (const json::value& part : parts) {
      std::optional<json::value> v = sample(part, depth + 1);
      if (!overrun_.empty()) return std::nullopt;
      if (!v) continue;
      if (v->is_object()) {
        anyObject = true;
        for (auto& kv : v->get_object()) all[kv.key()] = std::move(kv.value());
      } else if (!first) {
        first = std::move(v);
      }
    }
    if (anyObject) return json::value(std::move(all));
    return first;
  }

  static std::string stringSample(std::string_view format) {
    static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
        {"date", "2024-01-01"},
        {"date-time", "2024-01-01T00:00:00Z"},
        {"time", "00:00:00Z"},
        {"email", "user@example.com"},
        {"uuid", "3fa85f64-5717-4562-b3fc-2c963f66afa6"},
        {"uri", "https://example.com/"},
        {"url", "https://example.com/"},
        {"hostname", "example.com"},
        {"ipv4", "192.0.2.1"},
        {"ipv6", "2001:db8::1"},
        {"byte", "c3RyaW5n"},
        {"binary", ""},
        {"password", "********"},
    };
    for (const auto& [name, value] : kFormats) {
      if (name == format) return std::string(value);
    }
    return "string";
  }

  const json::value& doc_;
  std::vector<std::string_view> open_;  // the $refs being expanded, outermost first
  size_t values_ = 0;
  size_t bytes_ = 0;
  std::string overrun_;
};

// ---- bodies

std::string escapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A sample value as XML: members become child elements, arrays repeat
// their element. {"id": 1, "tags": ["a", "b"]} under "pet" ->
// <pet><id>1</id><tags>a</tags><tags>b</tags></pet>
void writeXML(std::string& out, std::string_view name, const json::value& v, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_array()) {
    for (const json::value& e : v.get_array()) writeXML(out, name, e, depth);
    return;
  }
  out += indent + "<" + std::string(name) + ">";
  if (v.is_object()) {
    out += "\n";
    for (const auto& kv : v.get_object()) writeXML(out, std::string_view(kv.key()), kv.value(), depth + 1);
    out += indent;
  } else if (v.is_string()) {
    out += escapeXML(v.get_string());
  } else if (!v.is_null()) {
    out += json::serialize(v);
  }
  out += "</" + std::string(name) + ">\n";
}

// The root element's name: the schema's xml.name, else the name of the
// component it refers to, else "response".
std::string xmlRootName(const json::value& doc, const json::value* schema) {
  for (int i = 0; schema != nullptr && i < kMaxRefChain; ++i) {
    if (const json::value* xml = memberOf(*schema, "xml")) {
      std::string_view n = stringOf(memberOf(*xml, "name"));
      if (!n.empty()) return std::string(n);
    }
    std::string_view ref = stringOf(memberOf(*schema, "$ref"));
    if (ref.empty()) break;
    const json::value* target = lookupRef(doc, ref);
    if (target != nullptr && memberOf(*target, "xml") != nullptr) {
      schema = target;
      continue;
    }
    return std::string(ref.substr(ref.rfind('/') + 1));
  }
  return "response";
}

// The body text of a sample or example for a route type.
std::string bodyText(const json::value& v, const std::string& type, const std::string& xmlRoot) {
  if (type == "json") {
    // A JSON example written as a string of JSON text is taken as that text.
    if (v.is_string()) {
      json::error_code ec;
      json::value parsed = json::parse(v.get_string(), ec);
      if (!ec && (parsed.is_object() || parsed.is_array())) return std::string(v.get_string());
    }
    return indentedJSON(v);
  }
  if (v.is_string()) return std::string(v.get_string());
  if (type == "xml") {
    std::string out;
    writeXML(out, xmlRoot, v, 0);
    return out;
  }
  return serializeJSON(v);
}

// ---- paths

// "/pets/{petId}" -> "/pets/:petId"; std::nullopt (and the segment) when a
// parameter is only part of a segment, which a route cannot match.
std::optional<std::string> routePath(std::string_view path, std::string& badSegment) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);  // with its leading "/"
    std::string_view body = seg.starts_with('/') ? seg.substr(1) : seg;
    if (body.size() > 2 && body.front() == '{' && body.back() == '}' &&
        body.find_first_of("{}", 1) == body.size() - 1) {
      out += "/:";
      out += body.substr(1, body.size() - 2);
    } else if (body.find_first_of("{}") != std::string_view::npos) {
      badSegment = std::string(body);
      return std::nullopt;
    } else {
      out += seg;
    }
    i = end;
  }
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

// The path of servers[0].url with its variables at their defaults, without
// a final "/": "https://{region}.api.test/v1/" -> "/v1"; "" when there is
// none or it cannot be known.
std::string basePath(const json::value& doc) {
  const json::value* servers = memberOf(doc, "servers");
  if (servers == nullptr || !servers->is_array() || servers->get_array().empty()) return "";
  const json::value& server = servers->get_array()[0];
  std::string url(stringOf(memberOf(server, "url")));
  if (const json::value* vars = memberOf(server, "variables"); vars != nullptr && vars->is_object()) {
    for (const auto& kv : vars->get_object()) {
      std::string name = "{" + std::string(kv.key()) + "}";
      std::string value(stringOf(memberOf(kv.value(), "default")));
      for (size_t at = url.find(name); at != std::string::npos; at = url.find(name, at + value.size())) {
        url.replace(at, name.size(), value);
      }
    }
  }
  // A variable left without a default stays "{name}". Escaped, its braces
  // let the URL parse; the path is unknown only where one of them is in it.
  std::string escaped;
  std::vector<size_t> braces;  // where each escaped brace starts in `escaped`
  for (char c : url) {
    if (c != '{' && c != '}') {
      escaped += c;
      continue;
    }
    braces.push_back(escaped.size());
    escaped += c == '{' ? "%7B" : "%7D";
  }
  std::optional<std::string_view> path = urlPath(escaped);
  if (!path) return "";
  std::string_view u = *path;
  if (!u.empty()) {
    size_t from = static_cast<size_t>(u.data() - escaped.data());
    for (size_t at : braces) {
      if (at >= from && at < from + u.size()) return "";
    }
  }
  while (u.ends_with('/')) u.remove_suffix(1);
  if (!u.empty() && u[0] != '/') return "/" + std::string(u);
  return std::string(u);
}

// ---- operations

struct Chosen {
  int64_t status = 0;
  const json::value* response = nullptr;
};

// The lowest exact 2xx response, else "2XX" as 200.
Chosen successResponse(const json::value& doc, const json::value* responses) {
  Chosen best;
  if (responses == nullptr || !responses->is_object()) return best;
  for (const auto& kv : responses->get_object()) {
    std::string_view code(kv.key());
    int64_t status = 0;
    if (code.size() == 3 && code[0] == '2' && isdigit(static_cast<unsigned char>(code[1])) &&
        isdigit(static_cast<unsigned char>(code[2]))) {
      status = 200 + (code[1] - '0') * 10 + (code[2] - '0');
    } else if (asciiEqualFold(code, "2XX")) {
      status = 1000;  // after every exact code
    } else {
      continue;
    }
    if (best.response == nullptr || status < best.status) {
      best.status = status;
      best.response = deref(doc, &kv.value());
    }
  }
  if (best.status == 1000) best.status = 200;
  return best;
}

struct Made {
  std::optional<store::Route> route;
  std::string reason;  // when there is no route
};

// The declared response headers that say what they hold: the header's
// example, else its schema's example or default. A "Content-Type" header
// is ignored (OpenAPI says so: the media type is the content's key), and
// so is one a static route cannot send.
std::vector<store::Header> declaredHeaders(const json::value& doc, const json::value& response) {
  std::vector<store::Header> out;
  const json::value* headers = memberOf(response, "headers");
  if (headers == nullptr || !headers->is_object()) return out;
  for (const auto& kv : headers->get_object()) {
    std::string_view name(kv.key());
    if (asciiEqualFold(name, "Content-Type")) continue;
    const json::value* h = deref(doc, &kv.value());
    if (h == nullptr) continue;
    const json::value* value = memberOf(*h, "example");
    if (value == nullptr) {
      const json::value* schema = deref(doc, memberOf(*h, "schema"));
      if (schema != nullptr) value = memberOf(*schema, "example");
      if (value == nullptr && schema != nullptr) value = memberOf(*schema, "default");
    }
    if (value == nullptr || value->is_null()) continue;
    store::Header header{std::string(name), value->is_string() ? std::string(value->get_string())
                                                               : json::serialize(*value)};
    if (!store::HeaderProblem(header)) out.push_back(std::move(header));
  }
  return out;
}

Made operationRoute(const json::value& doc, std::string_view method, const json::value& op) {
  Made made;
  Chosen ok = successResponse(doc, memberOf(op, "responses"));
  if (ok.response == nullptr) {
    made.reason = "no 2xx response";
    return made;
  }
  store::Route r;
  r.Status = ok.status;
  r.Enabled = true;
  r.Method = asciiUpper(method);
  r.Headers = declaredHeaders(doc, *ok.response);
  const json::value* content = memberOf(*ok.response, "content");
  if (content == nullptr || !content->is_object() || content->get_object().empty()) {
    r.Type = "text";  // 204 and the like: no body
    made.route = std::move(r);
    return made;
  }
  const json::value* media = nullptr;
  std::vector<std::string> others;
  for (const auto& kv : content->get_object()) {
    std::string type = store::routeTypeFor(std::string_view(kv.key()));
    if (type.empty() && std::string_view(kv.key()) == "*/*") type = "json";
    if (type.empty()) {
      others.emplace_back(kv.key());
      continue;
    }
    r.Type = type;
    media = deref(doc, &kv.value());
    break;
  }
  if (media == nullptr) {
    made.reason = "response " + std::to_string(ok.status) + " is ";
    for (size_t i = 0; i < others.size(); ++i) made.reason += (i == 0 ? "" : ", ") + others[i];
    made.reason += ", not JSON, XML or text";
    return made;
  }
  const json::value* schema = memberOf(*media, "schema");
  std::optional<json::value> body;
  if (const json::value* ex = memberOf(*media, "example")) {
    body = *ex;
  } else if (const json::value* exs = memberOf(*media, "examples"); exs != nullptr && exs->is_object()) {
    for (const auto& kv : exs->get_object()) {
      const json::value* ex1 = deref(doc, &kv.value());
      if (const json::value* v = ex1 != nullptr ? memberOf(*ex1, "value") : nullptr) {
        body = *v;
        break;
      }
    }
  }
  bool built = false;
  if (!body && schema != nullptr) {
    Result<json::value> sample = schemaSample(doc, *schema);
    if (!sample) {
      made.reason = sample.error().message();
      return made;
    }
    body = std::move(*sample);
    built = true;
  }
  if (body) r.Script = bodyText(*body, r.Type, xmlRootName(doc, schema));
  if (built && r.Script.size() > kMaxSampleBytes) {
    made.reason = tooBig(false);
    return made;
  }
  made.route = std::move(r);
  return made;
}

}  // namespace

Result<json::value> schemaSample(const json::value& doc, const json::value& schema) {
  Sampler sampler(doc);
  std::optional<json::value> v = sampler.sample(schema, 0);
  if (!sampler.overrun().empty()) return fail(sampler.overrun());
  return std::move(v).value_or(json::value(nullptr));
}

Result<ImportDoc> readOpenAPI(const json::value& doc) {
  if (memberOf(doc, "swagger") != nullptr && memberOf(doc, "openapi") == nullptr) {
    return fail("Swagger 2.0 is not supported (want OpenAPI 3.0 or 3.1)");
  }
  const json::value* version = memberOf(doc, "openapi");
  // YAML reads an unquoted "openapi: 3.1" as a number.
  bool supported = version != nullptr && (version->is_number() ? version->to_number<double>() >= 3.0 &&
                                                                     version->to_number<double>() < 3.2
                                                               : stringOf(version).starts_with("3.0") ||
                                                                     stringOf(version).starts_with("3.1"));
  if (!supported) {
    std::string shown = version == nullptr ? "null" : version->is_string() ? quote(stringOf(version)) : indentedJSON(*version);
    return fail("version " + shown + " is not supported (want 3.0 or 3.1)");
  }
  ImportDoc out;
  out.Format = kFormatOpenAPI;
  const json::value* paths = memberOf(doc, "paths");
  if (paths == nullptr || paths->is_null()) return out;
  if (!paths->is_object()) return fail("paths: expected an object");
  std::string base = basePath(doc);
  for (const auto& p : paths->get_object()) {
    std::string_view path(p.key());
    const json::value* item = deref(doc, &p.value());
    if (item == nullptr || !item->is_object()) continue;
    for (std::string_view method : kMethods) {
      const json::value* op = memberOf(*item, method);
      if (op == nullptr || !op->is_object()) continue;
      std::string label = asciiUpper(method) + " " + std::string(path);
      std::string bad;
      std::optional<std::string> routed = routePath(path, bad);
      if (!routed) {
        out.Skipped.push_back({label, "the path parameter in " + quote(bad) + " is not a whole segment"});
        continue;
      }
      Made made = operationRoute(doc, method, *op);
      if (!made.route) {
        out.Skipped.push_back({label, made.reason});
        continue;
      }
      store::Route& r = *made.route;
      r.Path = base.empty() ? *routed : *routed == "/" ? base : base + *routed;
      std::string_view summary = stringOf(memberOf(*op, "summary"));
      if (summary.empty()) summary = stringOf(memberOf(*op, "operationId"));
      r.Name = summary.empty() ? label : std::string(summary);
      out.Routes.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tavolin::app
