#include "app/url_path.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tavolin::app {

std::optional<std::string_view> urlPath(std::string_view url) {
  auto ref = boost::urls::parse_uri_reference(url);
  if (!ref) return std::nullopt;
  // The view's parts lie in `url` itself.
  boost::urls::pct_string_view path = ref->encoded_path();
  return std::string_view(path.data(), path.size());
}

}  // namespace tavolin::app
