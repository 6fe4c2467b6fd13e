#include "server/header_writer.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace tavolin::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The written header lines of maps that answer many requests (a static
// route's, the text answers'), by the map's address, a few per thread. A
// slot holds its map, so the address is not reused while it is cached.
struct HeaderLines {
  std::shared_ptr<const engine::Headers> map;
  std::string lines;
};
thread_local std::array<HeaderLines, 4> tlsLines;
thread_local unsigned tlsNextSlot = 0;

// Appends "Name: value\r\n" for each header the server does not set
// itself. Names that cannot be written are left out; control characters
// other than tab inside a value (CR and LF among them, NUL, DEL) become
// spaces, so a value never starts a header of its own nor holds a byte
// that clients read differently.
void appendHeaderLines(std::string& h, const engine::Headers& headers) {
  for (const auto& [name, values] : headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    for (const auto& v : values) {
      if (!appendHeaderName(h, name)) break;
      h += ": ";
      size_t at = h.size();
      h += v;
      for (size_t i = at; i < h.size(); ++i) {
        auto c = static_cast<unsigned char>(h[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) h[i] = ' ';
      }
      h += "\r\n";
    }
  }
}

void appendHeaders(std::string& h, const std::shared_ptr<const engine::Headers>& headers) {
  if (!headers) return;
  // A map only this answer's entry holds is not worth a slot.
  if (headers.use_count() == 1) return appendHeaderLines(h, *headers);
  for (const HeaderLines& slot : tlsLines) {
    if (slot.map == headers) {
      h += slot.lines;
      return;
    }
  }
  size_t at = h.size();
  appendHeaderLines(h, *headers);
  HeaderLines& slot = tlsLines[tlsNextSlot++ % tlsLines.size()];
  slot.map = headers;
  slot.lines.assign(h, at);
}

}  // namespace

unsigned writeHead(std::string& h, unsigned version, int code, const std::shared_ptr<const engine::Headers>& headers) {
  unsigned status = code >= 100 && code <= 999 ? unsigned(code) : 500u;
  h.clear();
  h += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  h += reason == "<unknown-status>" ? std::string_view("status code ") : reason;
  if (reason == "<unknown-status>") h += std::to_string(status);
  h += "\r\n";
  appendHeaders(h, headers);
  return status;
}

std::string_view headLength(const engine::Headers* headers) {
  if (headers == nullptr) return {};
  auto it = headers->find("Content-Length");
  if (it == headers->end() || it->second.size() != 1) return {};
  std::string_view v = it->second.front();
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  return v;
}

}  // namespace tavolin::server
