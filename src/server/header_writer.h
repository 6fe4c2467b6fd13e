#pragma once

// The head of an answer as the listener writes it: the status line and the
// header lines, with the written lines of shared header maps kept per
// thread. Private to the server module; any thread (the cache is the
// calling thread's own).

#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace tavolin::server {

/// Replaces `h` with the status line ("HTTP/1.1 200 OK", "HTTP/1.0 ..."
/// for `version` 10; a code outside 100..999 as 500, one without a reason
/// phrase as "599 status code 599") and a line "Name: value" for each
/// header the listener does not set itself (Content-Length,
/// Transfer-Encoding and Connection are left out, so are names that cannot
/// be written; control characters other than tab inside a value become
/// spaces). The caller adds the framing and the blank line. The lines of a
/// map that more than this answer holds (a static route's, the text
/// answers') are written once and kept for the next few answers on this
/// thread. Returns the status written.
unsigned writeHead(std::string& h, unsigned version, int code, const std::shared_ptr<const engine::Headers>& headers);

/// 1xx, 204 and 304 answers end with their header (RFC 9110 6.4.1).
inline bool bodylessStatus(unsigned status) { return status < 200 || status == 204 || status == 304; }

/// The length a bodyless HEAD answer says its GET would have (a
/// passed-through upstream's): its one Content-Length when that is a
/// number, else "".
std::string_view headLength(const engine::Headers* headers);

}  // namespace tavolin::server
