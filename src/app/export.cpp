// The route export document: its written form (indented, HTML-safe
// escapes) and its lenient read form.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/app.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // A byte that is not UTF-8 becomes U+FFFD, so the file stays valid JSON.
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out += '"';
}

void writeValue(std::string& out, const json::value& v, int depth) {
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::object: {
      const json::object& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        writeString(out, kv.key());
        out += ": ";
        writeValue(out, kv.value(), depth + 1);
      }
      indent(depth);
      out += '}';
      return;
    }
    case json::kind::array: {
      const json::array& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        writeValue(out, e, depth + 1);
      }
      indent(depth);
      out += ']';
      return;
    }
    case json::kind::string:
      writeString(out, v.get_string());
      return;
    default:
      out += json::serialize(v);
      return;
  }
}

// The member of `o` whose name equals `name` without regard to ASCII case;
// the last one when several do.
const json::value* member(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &kv.value();
  }
  return found;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string encodeExport(const std::vector<store::Route>& routes) {
  json::object doc;
  doc["tavolin"] = 1;
  json::array list;
  list.reserve(routes.size());
  for (const auto& r : routes) list.push_back(store::ToJSON(r));
  doc["routes"] = std::move(list);
  std::string out;
  writeValue(out, doc, 0);
  return out;
}

Result<std::vector<store::Route>> decodeExport(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return fail(ec.message());
  if (!v.is_object()) return fail("expected an object with the members \"tavolin\" and \"routes\"");
  std::vector<store::Route> routes;
  const json::value* list = member(v.get_object(), "routes");
  if (list == nullptr || list->is_null()) return routes;
  if (!list->is_array()) return fail("routes: expected an array");
  for (const auto& e : list->get_array()) {
    if (e.is_null()) {
      routes.emplace_back();
      continue;
    }
    auto r = store::RouteFromJSON(e);
    if (!r) return fail(std::move(r).error().wrap("routes[" + std::to_string(routes.size()) + "]"));
    routes.push_back(std::move(*r));
  }
  return routes;
}

Result<void> writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  // The mode is rw-r--r-- whatever the umask or an earlier file had.
  (void)::fchmod(fd, 0644);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write " + path + ": " + errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + path + ": " + errnoText(errno));
  return {};
}

}  // namespace tavolin::app
