// The route export document: its written form (indented, HTML-safe
// escapes) and its lenient read form.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <string>

#include "app/app.h"
#include "app/checks.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

// kHTMLSafe also escapes "<", ">", "&", U+2028 and U+2029 (the export
// file); kPlain writes the standard escapes alone (bodies for the editor).
enum class Escapes { kHTMLSafe, kPlain };

// Appends `s` as a quoted JSON string. ASCII goes byte by byte through the switch; from 0x80 up,
// utf8SeqAt gives the length of the sequence at `i`, and 0 marks a byte that starts no valid one.
void writeString(std::string& out, std::string_view s, Escapes escapes) {
  const bool html = escapes == Escapes::kHTMLSafe;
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
        case '<': out += html ? "\\u003c" : "<"; break;
        case '>': out += html ? "\\u003e" : ">"; break;
        case '&': out += html ? "\\u0026" : "&"; break;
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
    size_t n = utf8SeqAt(s, i);
    if (n == 0) {
      // The file stays valid UTF-8 and the import gets the byte back.
      appendByteEscape(out, c);
      // Moves on by the bad byte alone, so that a valid sequence right behind it is still copied
      // whole.
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 take three bytes in UTF-8, so the whole sequence is compared, not its
    // first byte.
    if (html && seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (html && seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out += '"';
}

// Appends `v` at nesting level `depth`, recursing into members. The caller has already written the
// indent or key in front of the value, so only inner lines and the closing bracket are indented
// here: at depth 1, members start after four spaces and the bracket after two.
void writeValue(std::string& out, const json::value& v, int depth, Escapes escapes) {
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::object: {
      const json::object& o = v.get_object();
      // Returns early so that an empty object stays on one line instead of having its braces
      // split; arrays do the same.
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
        writeString(out, kv.key(), escapes);
        out += ": ";
        writeValue(out, kv.value(), depth + 1, escapes);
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
        writeValue(out, e, depth + 1, escapes);
      }
      indent(depth);
      out += ']';
      return;
    }
    case json::kind::string:
      writeString(out, v.get_string(), escapes);
      return;
    case json::kind::double_:
      if (escapes == Escapes::kPlain) {
        // Boost.JSON writes 9.99 as 9.99E0; a body for people reads better
        // in the shortest form.
        char buf[32];
        // Without a format or precision, to_chars gives the shortest digits that read back as the
        // same double, at most 24 characters, so the buffer is large enough. 1.0 comes out as 1.
        // The export's form does not come this way and keeps Boost.JSON's notation.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
        if (ec == std::errc()) {
          out.append(buf, end);
          return;
        }
      }
      out += json::serialize(v);
      return;
    default:
      out += json::serialize(v);
      return;
  }
}

}  // namespace

std::string encodeExport(const std::vector<store::Route>& routes) {
  json::object doc;
  // Boost.JSON objects keep insertion order, so "tavolin" is written ahead of "routes".
  doc["tavolin"] = 1;
  json::array list;
  list.reserve(routes.size());
  for (const auto& r : routes) list.push_back(store::ToJSON(r));
  doc["routes"] = std::move(list);
  std::string out;
  writeValue(out, doc, 0, Escapes::kHTMLSafe);
  return out;
}

std::string indentedJSON(const json::value& v) {
  std::string out;
  writeValue(out, v, 0, Escapes::kPlain);
  return out;
}

// Parses the text, then converts and checks the elements in order. The first failure ends the read
// with an error, so a caller gets the whole list or none of it.
Result<std::vector<store::Route>> decodeExport(std::string_view text, MissingEnabled missing) {
  text = withoutBOM(text);
  Result<json::value> parsed = parseJSON(text);
  if (!parsed) return fail(parsed.error().message());
  json::value v = std::move(*parsed);
  if (!v.is_object()) return fail("expected an object with the members \"tavolin\" and \"routes\"");
  std::vector<store::Route> routes;
  const json::value* list = findMember(v.get_object(), "routes", KeyMatch::kFoldLast);
  // A document without "routes", or with null there, is an empty list and not an error.
  if (list == nullptr || list->is_null()) return routes;
  if (!list->is_array()) return fail("routes: expected an array");
  for (const auto& e : list->get_array()) {
    if (e.is_null()) {
      // A null element still becomes a route with default fields, so later elements keep their
      // positions; the checks below are skipped for it.
      routes.emplace_back();
      routes.back().Enabled = missing == MissingEnabled::kOn;
      continue;
    }
    // Each earlier element has added exactly one route, so the size is this element's index: the
    // third is reported as routes[2].
    std::string where = "routes[" + std::to_string(routes.size()) + "]";
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(store::Route r, store::RouteFromJSON(e), where);
    // The JSON is looked at again because the converted route's bool cannot tell a missing
    // "enabled" from a false one. An explicit false therefore stays off even under kOn.
    if (missing == MissingEnabled::kOn && e.is_object()) {
      const json::value* on = findMember(e.get_object(), "enabled", KeyMatch::kFoldPreferExact);
      if (on == nullptr || on->is_null()) r.Enabled = true;
    }
    // Stored, it would answer 500 to every request: refused as the editor
    // refuses it; so are headers the listener could not send.
    if (std::optional<Problem> p = statusProblem(r)) return fail(where + ": " + p->Message);
    // Headers are checked for these three types alone; a route of another type passes with its
    // headers unexamined here.
    if (r.Type == "json" || r.Type == "xml" || r.Type == "text") {
      if (std::optional<std::string> bad = store::HeadersProblem(r)) return fail(where + ": " + *bad);
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

}  // namespace tavolin::app
