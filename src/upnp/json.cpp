// The JSON forms of the forwarding status, as the page receives them.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "upnp/upnp.h"

namespace tavolin::upnp {

namespace json = boost::json;

json::object ToJSON(const ForwardStatus& f) {
  json::object o;
  o["name"] = f.Name;
  o["scheme"] = f.Scheme;
  o["externalPort"] = f.ExternalPort;
  o["internalPort"] = f.InternalPort;
  o["internalIp"] = f.InternalIP;
  o["url"] = f.URL;
  o["active"] = f.Active;
  o["error"] = f.Error;
  return o;
}

json::object ToJSON(const Status& s) {
  json::object o;
  o["state"] = s.State;
  o["gateway"] = s.Gateway;
  o["externalIp"] = s.ExternalIP;
  o["error"] = s.Error;
  o["warning"] = s.Warning;
  if (s.Forwards) {
    json::array list;
    for (const ForwardStatus& f : *s.Forwards) list.push_back(ToJSON(f));
    o["forwards"] = std::move(list);
  } else {
    // Only the preset status before the first publication has no list.
    o["forwards"] = nullptr;
  }
  return o;
}

}  // namespace tavolin::upnp
