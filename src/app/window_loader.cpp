// Finds and loads the window module: beside the executable (the build
// tree), else in the installed tree's private directory, given relative to
// the executable's folder ("../lib/x86_64-linux-gnu/tavolin").

#include "app/window.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#ifndef TAVOLIN_WINDOW_RELDIR
#define TAVOLIN_WINDOW_RELDIR "../lib/tavolin"
#endif

namespace tavolin::app {

namespace {

// The folder of the running executable, from /proc/self/exe.
std::string exeDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

Result<WindowAPI> LoadWindow() {
  std::string path = exeDir() + "/libtavolin_window.so";
  if (::access(path.c_str(), F_OK) != 0) path = exeDir() + "/" TAVOLIN_WINDOW_RELDIR "/libtavolin_window.so";
  // RTLD_NODELETE: GTK and WebKit cannot be unloaded once started.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return fail(Error::make(::dlerror()).wrap("load the window module"));
  using Entry = const WindowAPI* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tavolin_window_api"));
  if (entry == nullptr) return fail(Error::make(::dlerror()).wrap("load the window module"));
  return *entry();
}

}  // namespace tavolin::app
