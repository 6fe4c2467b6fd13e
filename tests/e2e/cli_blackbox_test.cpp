// build/tavolin run as a CI job runs it: routes from a file that is edited
// while it serves, listener addresses for one run, an in-memory database,
// and the exit statuses a script can test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

using namespace std::chrono_literals;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A routes file of one static route GET /ping answering `body`.
std::string pingRoutes(const std::string& body) {
  return R"({"tavolin": 1, "routes": [
  {"name": "ping", "method": "GET", "path": "/ping", "type": "text", "script": ")" +
         body + R"(", "enabled": true},
  {"name": "made", "path": "/made", "type": "json", "script": "{\"ok\": true}", "status": 201, "enabled": true}
]})";
}

// Curls `url` until it answers `want`, for up to 5 s; the last answer.
std::string curlUntil(const std::string& url, const std::string& want) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    got = curl("'" + url + "'");
    if (got == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

// Waits up to 5 s for `text` in the file at `path`; its content then.
std::string waitForText(const std::string& path, const std::string& text) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    got = readFile(path);
    if (got.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

// One GET /ping on a kept-alive connection; its body.
std::string pingOn(int fd) {
  if (!sendAll(fd, "GET /ping HTTP/1.1\r\nHost: ci\r\n\r\n")) return "<send failed>";
  std::string buffer;
  HTTPResponse r = readResponse(fd, buffer);
  return r.ok ? r.body : "<no answer>";
}

std::string listenAddr(Process& p, const std::string& scheme) {
  auto line = p.waitLine(scheme + ": listening on ", 10s);
  return line ? line->substr(scheme.size() + 15) : "";
}

TEST(CLIBlackbox, RoutesFileFollowsItsEditsWhileServing) {
  TempDir dir;
  std::string db = dir.file("tavolin.db");
  std::string routes = dir.file("routes.json");
  // The stored address is taken: the run answers on --http's address instead.
  std::string taken;
  int holder = holdLoopbackPort(taken);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE((*store::Store::Open(db))->SetSetting("http_addr", taken).has_value());
  writeText(routes, pingRoutes("pong v1"));

  Process p({"--headless", "--routes", routes, "--http", "127.0.0.1:0"},
            {{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", ""}}, dir.file("stderr"));
  // On standard error, with what the checks found.
  std::string loaded = "routes: 2 from " + routes + " (0 disabled, 0 with problems)\n";
  ASSERT_NE(waitForText(dir.file("stderr"), loaded).find(loaded), std::string::npos) << readFile(dir.file("stderr"));
  std::string addr = listenAddr(p, "http");
  ASSERT_FALSE(addr.empty()) << readFile(dir.file("stderr"));
  std::string url = "http://" + addr;

  EXPECT_EQ(curl("'" + url + "/ping'"), "pong v1");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + url + "/made'"), "201");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + url + "/hello/ana'"), "404")
      << "the file's routes replace the stored ones";
  int kept = dial(addr);
  ASSERT_GE(kept, 0);
  EXPECT_EQ(pingOn(kept), "pong v1");

  // Written in place.
  writeText(routes, pingRoutes("pong v2"));
  EXPECT_EQ(curlUntil(url + "/ping", "pong v2"), "pong v2");
  EXPECT_EQ(pingOn(kept), "pong v2") << "the connection stays across the rebuild";

  // Written beside it and renamed over it, as editors save.
  writeText(dir.file(".routes.json.tmp"), pingRoutes("pong v3"));
  std::filesystem::rename(dir.file(".routes.json.tmp"), routes);
  EXPECT_EQ(curlUntil(url + "/ping", "pong v3"), "pong v3");

  // Broken: the error names the place, the routes in force stay.
  writeText(routes, "{\"routes\": [\n  {\"name\": \"ping\",\n   \"path\": }\n]}");
  std::string want = "read routes: " + routes + ":3:12: invalid JSON: syntax error (the routes in force stay)";
  std::string err = waitForText(dir.file("stderr"), want);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(curl("'" + url + "/ping'"), "pong v3");
  EXPECT_EQ(pingOn(kept), "pong v3");
  close(kept);

  // Mended, it is read again.
  writeText(routes, pingRoutes("pong v4"));
  EXPECT_EQ(curlUntil(url + "/ping", "pong v4"), "pong v4");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  close(holder);
  EXPECT_EQ(setting(db, "http_addr"), taken) << "--http does not change the stored settings";
  auto list = (*store::Store::Open(db))->ListRoutes();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "ping");
  EXPECT_EQ((*list)[0].Script, "pong v4");
  EXPECT_EQ((*list)[1].Name, "made");
}

// A routes file reached through links, or in a directory that is made
// anew: each change is served.
TEST(CLIBlackbox, RoutesFileFollowsLinksAndDirectoriesMadeAnew) {
  namespace fs = std::filesystem;
  // Makes a link at `at` to `target` in one step, over what was there, as
  // `ln -sfn` and Kubernetes do: a link beside it, renamed over it.
  auto relink = [](const std::string& target, const std::string& at) {
    fs::create_symlink(target, at + ".tmp");
    fs::rename(at + ".tmp", at);
  };
  struct Step {
    std::string name;
    std::function<void(const TempDir&)> change;
  };
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> setUp;  // writes "pong v1"; the --routes path
    std::vector<Step> steps;                           // step i serves "pong v<i+2>"
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const TempDir& d) {
         fs::create_directories(d.file("conf"));
         fs::create_directories(d.file("elsewhere"));
         writeText(d.file("elsewhere/a.json"), pingRoutes("pong v1"));
         fs::create_symlink("../elsewhere/a.json", d.file("conf/routes.json"));
         return d.file("conf/routes.json");
       },
       {{"the target written", [](const TempDir& d) { writeText(d.file("elsewhere/a.json"), pingRoutes("pong v2")); }},
        {"the link turned to another file",
         [&](const TempDir& d) {
           writeText(d.file("elsewhere/b.json"), pingRoutes("pong v3"));
           relink("../elsewhere/b.json", d.file("conf/routes.json"));
         }},
        {"the new target written",
         [](const TempDir& d) { writeText(d.file("elsewhere/b.json"), pingRoutes("pong v4")); }}}},
      {"a ConfigMap's ..data swapped",
       [](const TempDir& d) {
         fs::create_directories(d.file("cm/..2024_01"));
         writeText(d.file("cm/..2024_01/routes.json"), pingRoutes("pong v1"));
         fs::create_symlink("..2024_01", d.file("cm/..data"));
         fs::create_symlink("..data/routes.json", d.file("cm/routes.json"));
         return d.file("cm/routes.json");
       },
       {{"first update",
         [&](const TempDir& d) {
           fs::create_directories(d.file("cm/..2024_02"));
           writeText(d.file("cm/..2024_02/routes.json"), pingRoutes("pong v2"));
           relink("..2024_02", d.file("cm/..data"));
           fs::remove_all(d.file("cm/..2024_01"));
         }},
        {"second update",
         [&](const TempDir& d) {
           fs::create_directories(d.file("cm/..2024_03"));
           writeText(d.file("cm/..2024_03/routes.json"), pingRoutes("pong v3"));
           relink("..2024_03", d.file("cm/..data"));
           fs::remove_all(d.file("cm/..2024_02"));
         }}}},
      {"a directory removed and made again",
       [](const TempDir& d) {
         fs::create_directories(d.file("conf"));
         writeText(d.file("conf/routes.json"), pingRoutes("pong v1"));
         return d.file("conf/routes.json");
       },
       {{"made again",
         [](const TempDir& d) {
           fs::remove_all(d.file("conf"));
           fs::create_directories(d.file("conf"));
           writeText(d.file("conf/routes.json"), pingRoutes("pong v2"));
         }},
        {"written in the new directory",
         [](const TempDir& d) { writeText(d.file("conf/routes.json"), pingRoutes("pong v3")); }},
        {"its parent removed and made again",
         [](const TempDir& d) {
           fs::rename(d.file("conf"), d.file("old"));
           fs::create_directories(d.file("conf"));
           writeText(d.file("conf/routes.json"), pingRoutes("pong v4"));
         }}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string routes = c.setUp(dir);
    Process p({"--headless", "--ephemeral", "--routes", routes, "--http", "127.0.0.1:0", "--https", ""},
              {{"TAVOLIN_BRIDGE_ADDR", ""}, {"TMPDIR", dir.path()}}, dir.file("stderr"));
    std::string loaded = "routes: 2 from " + routes + " (0 disabled, 0 with problems)\n";
    ASSERT_NE(waitForText(dir.file("stderr"), loaded).find(loaded), std::string::npos) << readFile(dir.file("stderr"));
    std::string url = "http://" + listenAddr(p, "http") + "/ping";
    EXPECT_EQ(curl("'" + url + "'"), "pong v1");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(c.steps[i].name);
      c.steps[i].change(dir);
      std::string want = "pong v" + std::to_string(i + 2);
      EXPECT_EQ(curlUntil(url, want), want) << readFile(dir.file("stderr"));
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(CLIBlackbox, BadCommandLinesEndWithStatus2AndTheUsage) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--routes"}, {"--http"}, {"routes.json"}, {"--headless=1"}, {"--ephemeral", "--https"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Process p(args, {{"TAVOLIN_DB", dir.file("db/tavolin.db")}}, dir.file("stderr"));
    EXPECT_EQ(p.wait(), 2);
    std::string err = readFile(dir.file("stderr"));
    EXPECT_TRUE(err.starts_with("tavolin: ")) << err;
    EXPECT_NE(err.find("\n\nUsage: tavolin [--headless] [--routes FILE]"), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("db"))) << "nothing is opened";

  Process help({"--help"}, {}, dir.file("stderr"));
  EXPECT_TRUE(help.waitLine("Usage: tavolin [--headless] [--routes FILE] [--http ADDR] [--https ADDR] [--ephemeral]")
                  .has_value());
  EXPECT_TRUE(help.waitLine("  --ephemeral ").has_value());
  EXPECT_EQ(help.wait(), 0);
}

// What a child does to itself between fork and exec: async-signal-safe
// calls only; false when it cannot.
using Confine = bool (*)();

constexpr int kNotConfined = 125;

// build/tavolin --headless --ephemeral on a free HTTP port, in a child that
// `confine` changed first, with only standard input, output (discarded)
// and error (`errPath`) open. Its exit status, or -1 when it still ran
// after 20 s (it is killed then).
int runConfined(const std::vector<std::string>& args, const std::string& errPath, Confine confine) {
  std::vector<std::string> argText = {binaryPath()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = {"TAVOLIN_BRIDGE_ADDR="};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TAVOLIN_BRIDGE_ADDR=")) envText.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kNotConfined);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    if (!confine()) _exit(kNotConfined);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Four descriptors: the loader gets its one at a time, and the signal
// pipe's two do not fit.
bool fourDescriptors() {
  rlimit lim{4, 4};
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// getrandom(2) fails as on a kernel without it; every other call goes on.
bool noGetrandom() {
  static sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  static sock_fprog program{sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What start-up cannot do without, it says on standard error, and the run
// ends with status 1 instead of serving without it.
TEST(CLIBlackbox, StartUpFailsWithoutSignalsOrARandomToken) {
  TempDir dir;
  struct Case {
    const char* name;
    Confine confine;
    std::string error;
  };
  const Case cases[] = {
      {"no signal pipe", fourDescriptors, "catch signals: pipe2: too many open files\n"},
      {"no random bytes", noGetrandom, "make the page's token: getrandom: function not implemented\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int version = runConfined({"--version"}, dir.file("stderr"), c.confine);
    if (version != 0) {
      GTEST_SKIP() << "this build does not start so confined (" << version << "): " << readFile(dir.file("stderr"));
    }
    EXPECT_EQ(runConfined({"--headless", "--ephemeral", "--http", "127.0.0.1:0"}, dir.file("stderr"), c.confine), 1);
    EXPECT_EQ(readFile(dir.file("stderr")), c.error);
  }
}

TEST(CLIBlackbox, StartUpFailuresEndWithStatus1) {
  TempDir dir;
  std::string taken;
  int holder = holdLoopbackPort(taken);
  ASSERT_GE(holder, 0);
  std::string broken = dir.file("broken.json");
  writeText(broken, "{\"routes\": [}");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    bool opensDB;
  };
  const Case cases[] = {
      {"http", {"--http", taken}, "http: listen tcp " + taken + ": bind: address already in use", true},
      {"https",
       {"--ephemeral", "--http", "127.0.0.1:0", "--https", taken},
       "https: listen tcp " + taken + ": bind: address already in use",
       false},
      {"missing",
       {"--routes", dir.file("none.json")},
       "read routes: open " + dir.file("none.json") + ": no such file or directory",
       false},
      {"broken", {"--routes", broken}, "read routes: " + broken + ":1:13: invalid JSON: syntax error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = dir.file(c.name + "/tavolin.db");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--headless");
    Process p(args, {{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", ""}}, dir.file("stderr"));
    EXPECT_EQ(p.wait(), 1);
    std::string err = readFile(dir.file("stderr"));
    EXPECT_NE(err.find(c.error + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::filesystem::exists(db), c.opensDB) << "a routes file that does not read changes nothing";
  }

  // Without the options of a CI run a taken port is news for the page, not
  // the end of the run.
  std::string db = dir.file("page.db");
  ASSERT_TRUE((*store::Store::Open(db))->SetSetting("http_addr", taken).has_value());
  Process p({"--headless"}, {{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", ""}}, dir.file("stderr"));
  EXPECT_TRUE(p.waitLine("http: listen tcp " + taken + ": bind: address already in use").has_value());
  EXPECT_TRUE(p.waitLine("page: ").has_value());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  close(holder);
}

// The names of the files anywhere under `dir` ("tavolin-ca.pem"), in order.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The CA's key is held in memory alone: no file ever holds it, so not even
// a SIGKILL leaves it behind. The one file an HTTPS run writes is the CA
// certificate ("ca: PATH"), in a folder of the run's own that the run
// removes when it ends, or the next ephemeral run when it was killed.
TEST(CLIBlackbox, EphemeralRunLeavesNothingBehind) {
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, 0}, Case{"SIGKILL", SIGKILL, 128 + SIGKILL}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.file("tmp"));
    std::map<std::string, std::string> env = {{"HOME", dir.file("home")},
                                              {"XDG_DATA_HOME", dir.file("data")},
                                              {"TMPDIR", dir.file("tmp")},
                                              {"TAVOLIN_BRIDGE_ADDR", ""}};
    Process p({"--headless", "--ephemeral", "--http", "127.0.0.1:0", "--https", "127.0.0.1:0"}, env,
              dir.file("stderr"), {"TAVOLIN_DB"});
    EXPECT_TRUE(p.waitLine("database: :memory:").has_value());
    std::string http = listenAddr(p, "http");
    std::string https = listenAddr(p, "https");
    ASSERT_FALSE(https.empty()) << readFile(dir.file("stderr"));
    EXPECT_EQ(curl("'http://" + http + "/hello/ana'"), "{\"hello\":\"ana\",\"visits\":1}");
    // The first HTTPS handshake has made the CA and signed a leaf with it.
    EXPECT_EQ(curl("-k 'https://" + https + "/hello/ana'"), "{\"hello\":\"ana\",\"visits\":2}");
    EXPECT_EQ(filesUnder(dir.file("tmp")), std::vector<std::string>{"tavolin-ca.pem"});

    p.signal(c.signal);
    EXPECT_EQ(p.wait(), c.status);
    if (c.signal == SIGKILL) {
      EXPECT_EQ(filesUnder(dir.file("tmp")), std::vector<std::string>{"tavolin-ca.pem"});
      // The next ephemeral run takes away what the killed one left.
      Process next({"--headless", "--ephemeral", "--http", "127.0.0.1:0", "--https", "127.0.0.1:0"}, env,
                   dir.file("stderr2"), {"TAVOLIN_DB"});
      ASSERT_TRUE(next.waitLine("ca: ").has_value()) << readFile(dir.file("stderr2"));
      EXPECT_EQ(filesUnder(dir.file("tmp")), std::vector<std::string>{"tavolin-ca.pem"});
      next.signal(SIGTERM);
      EXPECT_EQ(next.wait(), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("home")));
  }
}

}  // namespace
}  // namespace tavolin::e2e
