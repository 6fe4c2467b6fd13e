// The editor's checks: a script compiles, a static body parses as its
// type; and the byte offset -> line/column conversion they share.

#include "app/checks.h"

#include <boost/json/basic_parser_impl.hpp>
#include <expat.h>

#include <string>

#include "common/text.h"
#include "common/handle.h"
#include "engine/engine.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

// A JSON handler that accepts everything: the parser alone decides whether
// the text is one well-formed value. No document is built, so duplicate
// member names are no concern.
struct AcceptAll {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<Problem> checkJSON(std::string_view text) {
  if (isBlank(text)) return std::nullopt;
  std::optional<Problem> p = jsonProblem(text);
  if (p) p->Message = "invalid JSON: " + p->Message;
  return p;
}

using XMLParserPtr = UniqueHandle<XML_ParserStruct, XML_ParserFree>;

// Length of the prolog at the start of `text`: the XML declaration,
// comments, processing instructions, white space and a document type
// declaration, which must come before the first element.
size_t prologLength(std::string_view text) {
  size_t i = 0;
  for (;;) {
    size_t ws = text.find_first_not_of(" \t\r\n", i);
    if (ws == std::string_view::npos) return text.size();
    std::string_view rest = text.substr(ws);
    if (rest.starts_with("<?")) {
      size_t end = rest.find("?>");
      if (end == std::string_view::npos) return ws;
      i = ws + end + 2;
    } else if (rest.starts_with("<!--")) {
      size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) return ws;
      i = ws + end + 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      size_t j = 9;
      int depth = 0;
      char q = 0;
      for (; j < rest.size(); ++j) {
        char c = rest[j];
        if (q != 0) {
          if (c == q) q = 0;
        } else if (c == '"' || c == '\'') {
          q = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          break;
        }
      }
      if (j >= rest.size()) return ws;
      i = ws + j + 1;
    } else {
      return ws;
    }
  }
}

std::optional<Problem> checkXML(std::string_view text) {
  // The text is read as a stream of tokens, so several top-level elements
  // and text between them are fine: the content after the prolog is parsed
  // inside a root of our own. The root's tags add no line feed, so Expat's
  // line numbers are the text's own.
  static constexpr std::string_view kOpen = "<tavolin-check-root>";
  static constexpr std::string_view kClose = "</tavolin-check-root>";
  XMLParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) return Problem{"invalid XML: out of memory", 0, 0};
  size_t prolog = prologLength(text);
  std::string doc;
  doc.reserve(text.size() + kOpen.size() + kClose.size());
  doc.append(text.substr(0, prolog)).append(kOpen).append(text.substr(prolog)).append(kClose);
  if (doc.size() > static_cast<size_t>(INT32_MAX)) return Problem{"invalid XML: text too large", 0, 0};
  if (XML_Parse(parser.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK) {
    return std::nullopt;
  }
  XML_Error code = XML_GetErrorCode(parser.get());
  const XML_LChar* what = XML_ErrorString(code);
  int64_t line = static_cast<int64_t>(XML_GetCurrentLineNumber(parser.get()));
  return Problem{std::string("invalid XML: ") + (what != nullptr ? what : "unknown error"), line, 0};
}

}  // namespace

std::optional<Problem> jsonProblem(std::string_view text, size_t maxDepth) {
  json::parse_options opts;
  opts.max_depth = maxDepth;
  json::basic_parser<AcceptAll> p(opts);
  json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // `offset` counts the bytes read when the parser stopped, the offending
  // byte included; the problem points at the byte before that count.
  size_t offset = 0;
  std::string message;
  if (ec) {
    message = ec.message();
    offset = n < text.size() ? n + 1 : text.size();
  } else if (n < text.size()) {
    message = "extra data after the JSON value";
    offset = n + 1;
  } else {
    return std::nullopt;
  }
  size_t pos = offset > 0 ? offset - 1 : 0;
  auto [line, col] = lineCol(text, pos);
  return Problem{std::move(message), line, col};
}

std::optional<Problem> statusProblem(const store::Route& route) {
  if (store::ContentType(route).empty() || store::ValidStatus(route)) return std::nullopt;
  return Problem{"invalid status " + std::to_string(route.Status) + " (want 100-999)", 0, 0};
}

Result<std::optional<Problem>> checkRoute(store::Route& route) {
  route.Path = std::string(trimSpace(route.Path));
  if (route.Path.empty() || route.Path[0] != '/') route.Path.insert(route.Path.begin(), '/');
  if (!route.Type.empty() && route.Type != "json" && route.Type != "xml" && route.Type != "text") {
    return fail("unknown response type " + quote(route.Type));
  }
  // A header the listener could not send as given, or a delay out of
  // range, is refused: there is no answer it could mean.
  if (!route.Type.empty()) {
    if (std::optional<std::string> bad = store::HeadersProblem(route)) return fail(std::move(*bad));
  }
  std::optional<Problem> problem = checkResponse(route.Type, route.Script);
  if (!problem) problem = statusProblem(route);
  return problem;
}

std::pair<int64_t, int64_t> lineCol(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::string_view head = text.substr(0, offset);
  int64_t line = 1;
  for (char c : head) {
    if (c == '\n') ++line;
  }
  size_t lastLF = head.rfind('\n');
  int64_t col = lastLF == std::string_view::npos ? static_cast<int64_t>(offset) + 1
                                                 : static_cast<int64_t>(offset - lastLF);
  return {line, col};
}

std::optional<Problem> check(std::string_view script) {
  auto compiled = engine::Compile("route.js", script);
  if (compiled) return std::nullopt;
  const engine::CompileError& e = compiled.error();
  return Problem{e.Message, e.Line, e.Column};
}

std::optional<Problem> checkResponse(std::string_view type, std::string_view text) {
  if (type.empty()) return check(text);
  if (type == "xml") return checkXML(text);
  if (type == "json") return checkJSON(text);
  if (type == "text") return std::nullopt;
  return Problem{"unknown response type " + quote(type), 0, 0};
}


}  // namespace tavolin::app
