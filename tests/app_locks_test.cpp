// What the App's attachment lock leaves free: shutdown's Detach while an
// operation waits for the user (a file dialog) or the system (the trust
// install).

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "app/app.h"
#include "server/server.h"
#include "store/store.h"

namespace tavolin::app {
namespace {

using namespace std::chrono_literals;

// Where an operation waits until the test lets it go (or 30 s pass).
class Gate {
 public:
  // The wait releases the mutex, so open() can get in. Its condition is tested before sleeping, so
  // a gate that is already open lets the caller straight through. The time limit keeps a failed
  // test from hanging.
  void pass() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [this] { return opened_; });
  }
  // False when no operation reached the gate within 10 s. The flag stays set, so it does not
  // matter which thread comes first.
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both flags; they are read and written only with it held.
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool opened_ = false;
};

// File dialogs that stay open until the gate opens, then answer `path`.
class HeldDialogs final : public Dialogs {
 public:
  // Keeps a reference to the gate, which must outlive the dialogs.
  HeldDialogs(Gate& g, std::string p) : gate_(g), path_(std::move(p)) {}
  Result<std::string> SaveFile(const SaveDialog&) override {
    gate_.pass();
    return path_;
  }
  Result<std::string> OpenFile(const OpenDialog&) override {
    gate_.pass();
    return path_;
  }

 private:
  Gate& gate_;
  std::string path_;
};

// A CA whose trust install waits at the gate (as pkexec waits for the
// user's password).
class HeldAuthority final : public certs::Authority {
 public:
  explicit HeldAuthority(Gate& g) : gate_(g) {}
  Result<std::shared_ptr<const certs::Issued>> GetCertificate(std::string_view) override {
    return fail("no certificates here");
  }
  const std::string& CertPEM() const override { return pem_; }
  bool Trusted() const override { return trusted_; }
  // Trust is set only after the gate opens, so the result "trusted" shows that the install ran to
  // its end.
  Result<void> Install() override {
    gate_.pass();
    trusted_ = true;
    return {};
  }
  Result<void> Remove() override { return {}; }

 private:
  Gate& gate_;
  std::string pem_ = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  // Atomic because Install sets it on the operation's thread while another thread may ask Trusted.
  std::atomic<bool> trusted_{false};
};

TEST(AppDetach, DoesNotWaitForAnOperationThatWaitsForTheUserOrTheSystem) {
  struct Case {
    std::string name;
    // Runs the operation; what it came back with, as text.
    std::function<std::string(App&, Dialogs&)> op;
    std::string want;
  };
  // The process ID keeps test runs at the same time out of each other's files.
  std::string dir = std::filesystem::temp_directory_path() / ("tavolin-app-locks-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before an
  // import reads it.
  std::ofstream(dir + "/import.json") << R"({"routes":[{"name":"In","path":"/in","type":"text","script":"x"}]})";
  // Detach does not cancel the operation. The export and the install still finish with their
  // normal result, but the import would have to store routes afterwards and so reports "not
  // started yet".
  const std::vector<Case> cases = {
      {"export routes: the save dialog",
       [&](App& app, Dialogs& d) {
         auto r = app.ExportRoutes(d);
         return r ? *r : r.error().message();
       },
       dir + "/export.json"},
      {"import routes: the open dialog",
       [&](App& app, Dialogs& d) {
         auto r = app.ImportRoutes(d);
         return r ? std::to_string(r->Imported) : r.error().message();
       },
       "not started yet"},
      {"trust the CA: the system asks for a password",
       [&](App& app, Dialogs&) {
         auto r = app.InstallCA();
         return r ? (r->Trusted ? "trusted" : "not trusted") : r.error().message();
       },
       "trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    auto st = std::move(*store::Store::Open(":memory:"));
    server::Server::Options o;
    o.createCA = [&gate]() -> Result<certs::Created> {
      return certs::Created{std::make_shared<HeldAuthority>(gate), "pem", ""};
    };
    auto srv = server::Server::New(*st, o);
    App app(*st, *srv, "db");
    // The path depends on the case's name: one that starts with "export" gets the file to write,
    // the others the file to read. Renaming a case can therefore break it.
    HeldDialogs dialogs(gate, c.name.starts_with("export") ? dir + "/export.json" : dir + "/import.json");

    // The future is declared after the gate, the app and the dialogs, so on an early return its
    // destructor waits for the thread while they still exist.
    auto ran = std::async(std::launch::async, [&] { return c.op(app, dialogs); });
    ASSERT_TRUE(gate.waitReached()) << "the operation never started to wait";
    auto detached = std::async(std::launch::async, [&] { app.Detach(); });
    // The gate holds the operation for up to 30 s, so a Detach that returns within these 10 s did
    // so while the operation was still waiting.
    bool prompt = detached.wait_for(10s) == std::future_status::ready;
    // Opened before the result is checked, so that a Detach that did block can finish and the test
    // fails instead of hanging.
    gate.open();
    detached.wait();
    EXPECT_TRUE(prompt) << "Detach waited for the operation";
    EXPECT_EQ(ran.get(), c.want);
    EXPECT_EQ(app.ListRoutes().error().message(), "not started yet");
    // Asks the store directly, since the app itself no longer answers after Detach.
    EXPECT_TRUE(st->ListRoutes()->empty()) << "nothing was stored after Detach";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavolin::app
