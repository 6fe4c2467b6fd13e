// The request log's form of a body. The first byte chooses the body: below
// 0xF0 the rest of the input as it is; otherwise the rest repeated, whole,
// to at least 1 MiB - 8 + the byte's low four bits, so that the 1 MiB cut
// falls at every place of a UTF-8 sequence. (Long bodies are one choice in
// sixteen: each costs milliseconds, a short one microseconds.)

#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_main.h"
#include "server/server.h"

void fuzzOne(std::string_view data) {
  constexpr size_t kCut = 1 << 20;
  if (data.empty()) return;
  auto mode = static_cast<unsigned char>(data[0]);
  data.remove_prefix(1);
  auto body = std::make_shared<std::string>(data);
  if (mode >= 0xF0 && !data.empty()) {
    size_t want = kCut - 8 + (mode & 15);
    body->reserve(2 * want);
    // Doubled, not appended piece by piece: a one-byte input needs 20 steps.
    while (body->size() < want) body->append(*body);
  }
  std::string_view b = *body;

  for (bool owned : {false, true}) {
    tavolin::server::LoggedBody log =
        tavolin::server::bodyForLog(b, owned ? std::shared_ptr<const void>(body) : nullptr);
    FUZZ_CHECK(log.truncated == (b.size() > kCut));
    std::string_view head = b.substr(0, kCut);
    if (log.base64) {
      auto decoded = tavolin::base64Decode(log.text.view());
      FUZZ_CHECK(decoded.has_value() && *decoded == head);
      // Base64 only when the first 1 MiB is not UTF-8 text, a cut inside
      // a character included.
      FUZZ_CHECK(!tavolin::isValidUTF8(head));
    } else {
      FUZZ_CHECK(tavolin::isValidUTF8(head) && log.text == head);
      // A whole body is shared with its owner, a cut one copied.
      FUZZ_CHECK((log.text.view().data() == b.data()) == (owned && !log.truncated));
    }
  }
}
