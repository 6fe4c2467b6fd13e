// SSDP search answers: the input is one or more datagrams separated by NUL
// bytes, read in order into the list of device description URLs.

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "fuzz_main.h"
#include "upnp/igd.h"

void fuzzOne(std::string_view data) {
  std::vector<std::string_view> datagrams;
  for (;;) {
    size_t nul = data.find('\0');
    datagrams.push_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }

  std::vector<std::string> urls;
  for (std::string_view d : datagrams) {
    size_t before = urls.size();
    tavolin::upnp::addLocation(urls, d);
    FUZZ_CHECK(urls.size() <= before + 1);
    if (urls.size() == before) continue;
    // The new URL is a trimmed, non-empty header value of this datagram,
    // after its first line, and on one line.
    const std::string& url = urls.back();
    FUZZ_CHECK(!url.empty() && tavolin::trimSpace(url) == url);
    FUZZ_CHECK(url.find("\r\n") == std::string::npos);
    size_t firstLine = d.find("\r\n");
    FUZZ_CHECK(firstLine != std::string_view::npos && d.find(url, firstLine + 2) != std::string_view::npos);
  }
  for (size_t i = 0; i < urls.size(); ++i)
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(urls[i] != urls[j]);

  // The same answers again add nothing: the list keeps first arrivals.
  std::vector<std::string> again = urls;
  for (std::string_view d : datagrams) tavolin::upnp::addLocation(again, d);
  FUZZ_CHECK(again == urls);
}
