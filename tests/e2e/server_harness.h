#pragma once

// Black-box helpers: a temporary directory, build/tavolin started headless
// on a database of the test's making, raw loopback connections and curl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavolin::e2e {

using namespace std::chrono_literals;

inline std::string binaryPath() { return std::string(TAVOLIN_BINARY_DIR) + "/tavolin"; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavolin-e2e-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// A running build/tavolin. Its standard output is collected line by line.
/// Its environment is this process's, with `env` set and the names in
/// `unset` removed.
class Process {
 public:
  Process(std::vector<std::string> args, std::map<std::string, std::string> env, std::string stderrPath,
          const std::vector<std::string>& unset = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (env.count(key) == 0 && std::find(unset.begin(), unset.end(), key) == unset.end()) envText.push_back(kv);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    args.insert(args.begin(), binaryPath());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  /// The first line starting with `prefix`, waiting up to `timeout`.
  std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  /// How many lines so far start with `prefix`.
  size_t countLines(const std::string& prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  void signal(int sig) { kill(pid_, sig); }

  /// The exit status (or 128 + signal), waiting up to `timeout`; -1 on timeout.
  int wait(std::chrono::milliseconds timeout = 10s) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  void readLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

/// Polls `done` every 10 ms until it holds or `timeout` passes; whether it
/// held. For states the test can only look at (a log entry, a file, a row).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

/// Environment for a binary whose memory a test measures. What a
/// sanitizer holds of its own is not the program's: AddressSanitizer keeps
/// freed blocks in a quarantine (256 MiB by default) and ThreadSanitizer
/// the shadow of memory long freed; with these options neither stays for
/// long, and what remains (the shadow of live memory, an eighth under
/// ASan) fits the bounds of an uninstrumented build. Those ignore them.
inline std::map<std::string, std::string> memoryMeasuredEnv() {
  auto with = [](const char* name, const std::string& option) {
    const char* now = std::getenv(name);
    return now && *now ? std::string(now) + ":" + option : option;
  };
  return {{"ASAN_OPTIONS", with("ASAN_OPTIONS", "quarantine_size_mb=16")},
          {"TSAN_OPTIONS", with("TSAN_OPTIONS", "flush_memory_ms=100")}};
}

/// "127.0.0.1:8787" -> a connected socket, or -1.
/// A connected socket, or -1. A `receiveBuffer` above 0 is set before
/// connecting, so that it limits the window the peer may send into.
inline int dial(const std::string& addr, int receiveBuffer = 0) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct HTTPResponse {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::string body;
  bool ok = false;   // a whole response was read
};

/// Reads one response from `fd` (Content-Length bodies; `head` requests
/// have none). `buffer` keeps bytes of the next pipelined response.
inline HTTPResponse readResponse(int fd, std::string& buffer, bool headRequest = false,
                                 std::chrono::milliseconds timeout = 10s) {
  HTTPResponse r;
  auto end = std::chrono::steady_clock::now() + timeout;
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  r.head = buffer.substr(0, headEnd + 2);
  buffer.erase(0, headEnd + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  size_t len = 0;
  std::string lower = r.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
    len = std::stoul(lower.substr(p + 17));
  }
  if (headRequest) len = 0;
  while (buffer.size() < len) {
    if (!fill()) return r;
  }
  r.body = buffer.substr(0, len);
  buffer.erase(0, len);
  r.ok = true;
  return r;
}

/// One request on a fresh connection.
inline HTTPResponse roundTrip(const std::string& addr, const std::string& request, bool headRequest = false) {
  int fd = dial(addr);
  if (fd < 0) return {};
  sendAll(fd, request);
  std::string buffer;
  HTTPResponse r = readResponse(fd, buffer, headRequest);
  close(fd);
  return r;
}

/// True when the peer closed the connection within `timeout`.
inline bool closedByPeer(int fd, std::chrono::milliseconds timeout = 2s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

/// What the peer sends until it closes the connection, waiting up to
/// `timeout`; `closed` tells whether it did close in that time.
inline std::string readUntilClosed(int fd, bool& closed, std::chrono::milliseconds timeout = 5s) {
  std::string all;
  closed = false;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

/// Sanitizer builds pad and quarantine what is allocated: their resident
/// size says little about what the program keeps or frees.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeTells = false;
#else
inline constexpr bool kResidentSizeTells = true;
#endif
#else
inline constexpr bool kResidentSizeTells = true;
#endif

/// The resident memory of a process in KiB (0 when unknown).
inline long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

/// The whole text of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// One setting of a database that the binary may hold open ("<absent>"
/// when there is none).
inline std::string setting(const std::string& db, const std::string& key) {
  sqlite3* raw = nullptr;
  std::string value = "<absent>";
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT value FROM settings WHERE key = ?", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(raw);
  return value;
}

/// How many key/value pairs `scope` holds (store::RouteScope(id) for a
/// route's) in a database that the binary may hold open; -1 when it cannot
/// be read. Scripts that set a key as they start tell the test so.
inline int64_t kvCount(const std::string& db, const std::string& scope) {
  sqlite3* raw = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM kv WHERE scope = ?", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, scope.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(raw);
  return n;
}

/// A listening socket of the test's own on a free loopback port, to make
/// that port taken; `addr` gets "127.0.0.1:PORT". -1 on failure.
inline int holdLoopbackPort(std::string& addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

/// The end of a Python client script (imports sys and time) that holds
/// what it opened until its standard output is closed, two minutes at most:
/// it writes a byte every 0.1 s and stops at the broken pipe.
inline constexpr const char* kPythonHoldUntilClosed = R"(deadline = time.monotonic() + 120
try:
    while time.monotonic() < deadline:
        time.sleep(0.1)
        sys.stdout.write('.')
        sys.stdout.flush()
except (BrokenPipeError, OSError):
    pass
)";

/// Runs a shell command and returns its standard output and error.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

/// Runs curl with `args` and returns its standard output and error.
inline std::string curl(const std::string& args) { return run("curl -s -S --max-time 20 " + args); }

/// The bytes queued in the send buffer of the loopback socket at the other
/// end of `fd` (ss's Send-Q: written by the server, not yet taken by this
/// client); -1 when ss does not list it.
inline long peerSendQueue(int fd) {
  sockaddr_in mine{}, peer{};
  socklen_t len = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  std::string filter = "( sport = :" + std::to_string(ntohs(peer.sin_port)) +
                       " and dport = :" + std::to_string(ntohs(mine.sin_port)) + " )";
  std::string out = run("ss -tnH state established '" + filter + "'");
  long recvQ = 0, sendQ = -1;
  if (std::sscanf(out.c_str(), "%ld %ld", &recvQ, &sendQ) != 2) return -1;
  return sendQ;
}

/// build/tavolin --headless on the database `db` (HOME `home`, standard
/// error to `err`), on one CPU of the caller's (posix_spawn passes the
/// caller's mask on), so that a test of the listeners' own timers sees the
/// same server on any machine. Null when the mask could not be set.
inline std::unique_ptr<Process> startOnOneCPU(const std::string& db, const std::string& home,
                                              const std::string& err) {
  cpu_set_t mine, one;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return nullptr;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &one);
      break;
    }
  }
  if (sched_setaffinity(0, sizeof one, &one) != 0) return nullptr;
  std::map<std::string, std::string> env{{"TAVOLIN_DB", db}, {"HOME", home}};
  auto p = std::make_unique<Process>(std::vector<std::string>{"--headless"}, std::move(env), err,
                                     std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  if (sched_setaffinity(0, sizeof mine, &mine) != 0) return nullptr;
  return p;
}

/// The page's URL (with its token) that a headless run prints; "" when it
/// printed none within 5 s.
inline std::string pageURL(Process& p) {
  auto line = p.waitLine("page: ", 5s);
  if (!line) return "";
  std::smatch m;
  if (!std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)"))) return "";
  return m[0];
}

/// One bridge operation through the page at `page`, with `args` (the JSON
/// array's members, without quotes of the shell's): its JSON answer.
inline std::string bridgeCall(const std::string& page, const std::string& op, const std::string& args = "") {
  return curl("-X POST --data '{\"op\":\"" + op + "\",\"args\":[" + args + "]}' '" + page + "api/call'");
}

}  // namespace tavolin::e2e
