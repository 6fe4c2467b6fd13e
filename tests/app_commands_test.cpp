// The pieces of tavolin config, and the claim a serving
// run holds on its database.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/cli.h"
#include "app/db_claim.h"
#include "server/server.h"

namespace tavolin::app {
namespace {

// Exercises the configuration keys on settings held in memory, and the claim that marks a database
// file as being served. The configuration tests begin with the settings built here, whose one
// explicit value is the HTTP address that unsetting http_addr must restore. ConfigSet and
// ConfigUnset hand back the settings they produce, so a test that chains edits passes each result
// to the next call. Nothing in these tests saves settings, so values that only saving would
// correct or refuse come back as given. The claim test works on a file in its own temporary
// directory.
server::Settings fresh() {
  server::Settings s;
  s.HTTPAddr = "127.0.0.1:8787";
  return s;
}

TEST(ConfigTest, ListsEveryKeyAsTheTableHoldsIt) {
  server::Settings s = fresh();
  // Only the HTTPS half of the forwarding is set, so a mix-up of the HTTP and HTTPS keys would
  // show in the text.
  s.UPnPHTTPS = true;
  s.UPnPHTTPSPort = 18443;
  s.UpstreamURL = "https://api.example.com/v1";
  std::string text;
  // Joining the pairs into one text makes the comparison cover the keys' order as well as their
  // names and values.
  for (const auto& [k, v] : ConfigList(s)) text += k + "=" + v + "\n";
  EXPECT_EQ(text,
            "http_addr=127.0.0.1:8787\n"
            "https_addr=\n"
            "timeout_ms=10000\n"
            "upnp_http=0\n"
            "upnp_http_port=0\n"
            "upnp_http_port_auto=0\n"
            "upnp_https=1\n"
            "upnp_https_port=18443\n"
            "upnp_https_port_auto=0\n"
            "upstream_url=https://api.example.com/v1\n"
            "upstream_record=0\n");
  EXPECT_EQ(ConfigGet(s, "upnp_https_port").value(), "18443");
  // The error names the accepted keys in the listing's order, so a new key changes both expected
  // texts.
  auto unknown = ConfigGet(s, "ca_cert");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "unknown key \"ca_cert\" (keys: http_addr, https_addr, timeout_ms, upnp_http, upnp_http_port, "
            "upnp_http_port_auto, upnp_https, upnp_https_port, upnp_https_port_auto, upstream_url, "
            "upstream_record)");
}

TEST(ConfigTest, SetsAValueAsTheDialogSendsIt) {
  struct Case {
    std::string key, value;
    std::string want;  // the key's value afterwards, or the error
    bool ok = true;
  };
  const Case cases[] = {
      {"http_addr", "0.0.0.0:8787", "0.0.0.0:8787"},
      {"http_addr", "", ""},  // no HTTP listener
      {"timeout_ms", "2500", "2500"},
      {"timeout_ms", "+2500", "2500"},
      {"timeout_ms", "", "10000"},
      {"timeout_ms", "-5", "-5"},  // SaveSettings stores 10000, as for the dialog
      {"timeout_ms", "2.5", "timeout_ms: \"2.5\" is not a whole number", false},
      {"upnp_http", "1", "1"},
      {"upnp_http", "on", "1"},
      {"upnp_http", "FALSE", "0"},
      {"upnp_http", "maybe", "upnp_http: want 1 or 0, not \"maybe\"", false},
      {"upnp_http_port", "70000", "70000"},  // SaveSettings refuses it
      {"upnp_https_port", "port", "upnp_https_port: \"port\" is not a whole number", false},
      {"upstream_record", "true", "1"},
      {"nope", "1", "unknown key \"nope\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    // Each case starts from fresh settings, so an earlier edit cannot make a later one pass.
    auto s = ConfigSet(fresh(), c.key, c.value);
    if (!c.ok) {
      ASSERT_FALSE(s.has_value());
      // Only the start is compared: for "nope" the full message goes on with the list of keys.
      EXPECT_EQ(s.error().message().substr(0, c.want.size()), c.want);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Reading the key back shows the normalised form: "+2500" comes back as 2500, and "on" as 1.
    EXPECT_EQ(ConfigGet(*s, c.key).value(), c.want);
  }
}

TEST(ConfigTest, ARouterPortTypedOrEmptiedSetsItsAutomaticFlagAsTheDialogDoes) {
  server::Settings s = fresh();
  s.UPnPHTTPPortAuto = true;
  s.UPnPHTTPPort = 31000;
  auto typed = ConfigSet(s, "upnp_http_port", "18787");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->UPnPHTTPPort, 18787);
  EXPECT_FALSE(typed->UPnPHTTPPortAuto) << "a port the user typed is never replaced";
  // This goes on from the typed result, where the flag is already false, so the empty value itself
  // must turn it on again.
  auto emptied = ConfigSet(*typed, "upnp_http_port", "");
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->UPnPHTTPPort, 0);
  EXPECT_TRUE(emptied->UPnPHTTPPortAuto) << "an empty port is picked, and may be replaced";
  EXPECT_FALSE(emptied->UPnPHTTPSPortAuto);
}

TEST(ConfigTest, UnsetGoesBackToTheDefault) {
  server::Settings s = fresh();
  // The default of http_addr is not empty, so unsetting it differs from setting it to "", which
  // turns the listener off.
  s.HTTPAddr = "";
  s.HTTPSAddr = "127.0.0.1:8443";
  s.TimeoutMs = 500;
  s.UPnPHTTP = true;
  s.UpstreamURL = "http://x";
  for (const char* key : {"http_addr", "https_addr", "timeout_ms", "upnp_http", "upstream_url"}) {
    auto unset = ConfigUnset(s, key);
    ASSERT_TRUE(unset.has_value());
    s = *unset;
  }
  // Comparing the whole settings also catches an unset that disturbs some other field.
  EXPECT_EQ(s, fresh());
}

TEST(DatabaseClaimTest, IsSeenUntilReleasedAndNeverForAMissingFile) {
  char tmpl[] = "/tmp/tavolin-claim-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string db = dir + "/t.db";
  EXPECT_FALSE(DatabaseClaimed(db));
  auto none = DatabaseClaim::Take(db);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "open " + db + ": no such file or directory");

  // An empty file is enough: the claim needs the file to exist, not to hold a database yet.
  std::ofstream(db) << "";
  EXPECT_FALSE(DatabaseClaimed(db));
  {
    // Both claims live until this block closes. Their destructors release them, which the check
    // after the block relies on.
    auto first = DatabaseClaim::Take(db);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = DatabaseClaim::Take(db);
    ASSERT_TRUE(second.has_value()) << "two runs on one database may both serve";
    EXPECT_TRUE(DatabaseClaimed(db));
  }
  EXPECT_FALSE(DatabaseClaimed(db));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavolin::app
