#pragma once

// The call envelope, as both transports carry it from the page, and its
// one reader:
//   window  {"kind":"call","id":7,"op":"GetInfo","args":[]}
//           (the message handler; "kind" picked it out already)
//   HTTP    {"op":"ImportRoutes","args":[],"upload":{"base64":"e30="}}
//           (the body of POST /TOKEN/api/call)
//
// Pure functions of their arguments; any thread.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavolin::app {

/// Which transport a call came by.
enum class CallTransport {
  kWindow,  // an integer "id" names the page's waiting promise
  kHTTP,    // the HTTP exchange is the answer's way back; a picked file may travel along
};

/// One call of the page.
struct CallEnvelope {
  int64_t ID = 0;  // the window's call number; 0 over HTTP
  std::string Op;
  boost::json::array Args;            // a missing or null "args" is none
  std::optional<std::string> Upload;  // HTTP: the bytes of the file the page picked
};

/// Reads one call. The window's call must carry an integer "id" (by
/// jsonInteger); over HTTP "id" is not looked at, and "upload", when not
/// null, must be {"base64": "..."}. Errors, each "bad call: " and then: the
/// JSON parser's message, "expected an object", "\"id\" must be an
/// integer", "\"op\" must be a string", "\"args\" must be an array",
/// "\"upload.base64\" must be a string", the base64 decoder's message.
Result<CallEnvelope> readCall(std::string_view text, CallTransport transport);
/// The same, of a call already parsed (the window looks at "kind" first).
Result<CallEnvelope> readParsedCall(const boost::json::value& call, CallTransport transport);

/// Where the window answers a call that readCall refused: its "id" as the
/// page sent it, when that is a number (1.5 and 1e300 too), so the page's
/// promise still fails with the error; nullopt when there is none to name.
std::optional<boost::json::value> callReplyID(const boost::json::value& call);

}  // namespace tavolin::app
