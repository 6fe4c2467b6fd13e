#pragma once

// The routes and requests the in-process server tests build: an enabled
// route, and a plain GET as a loopback client sends it.

#include <string>
#include <utility>

#include "engine/engine.h"
#include "store/route.h"

namespace tavolin::testing {

// An enabled route; `type` "" is a script route, "json" / "text" a static one.
inline store::Route enabledRoute(std::string name, std::string path, std::string type, std::string script) {
  store::Route r;
  r.Name = std::move(name);
  r.Path = std::move(path);
  r.Type = std::move(type);
  r.Script = std::move(script);
  r.Enabled = true;
  return r;
}

// GET `path` with the Host "localhost", from 127.0.0.1.
inline engine::Request localGet(std::string path) {
  engine::Request r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Host = "localhost";
  r.Path = std::move(path);
  r.RemoteAddr = "127.0.0.1:1";
  return r;
}

}  // namespace tavolin::testing
