/*
 * Runs the shared helpers for JSON values, addresses, text, files, descriptors and results against
 * fixed inputs and compares the outcome, error wording included. Most tests walk a table: a row
 * holds an input, sometimes a rule, and the wanted answer, and SCOPED_TRACE labels the row so that
 * a failure inside the loop can be placed. Expected failures sit in the same tables as nullopt or
 * as the error text. The file tests share a fixture that gives a test its own temporary directory
 * and removes it afterwards. The result tests use small local functions to drive the propagation
 * macros.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/handle.h"
#include "common/host_port.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin {
namespace {

namespace json = boost::json;

// --- JSON ------------------------------------------------------------------

struct IntegerCase {
  const char* text;  // as a client sends it
  // nullopt means the value must be refused, not rounded or clamped.
  std::optional<int64_t> want;
};

// What counts is the numeric value, not the spelling: 3.0 and 1e3 are integers, 3.5 is not. The
// range is lopsided for doubles: -2^63 is exactly the int64 minimum and passes, while 2^63 is one
// past the maximum and must be refused before any cast.
TEST(JSONInteger, Rule) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<IntegerCase> cases = {
      {"42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},   // a uint64 over the range
      {"18446744073709551615", std::nullopt},  // the largest uint64
      {"3.0", 3},
      {"-3.0", -3},
      {"1e3", 1000},
      {"-0.0", 0},
      {"9007199254740994.0", 9007199254740994},  // above 2^53, still exact
      {"-9.223372036854775808e18", kMin},        // -2^63 as a double
      {"9.223372036854775808e18", std::nullopt}, // 2^63 as a double
      {"1e19", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"3.5", std::nullopt},
      {"0.1", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[3]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // json::parse throws on malformed text, so a row has to be valid JSON even when its value is
    // to be refused.
    EXPECT_EQ(jsonInteger(json::parse(c.text)), c.want);
  }
  // A small uint64 made in code rather than parsed.
  EXPECT_EQ(jsonInteger(json::value(uint64_t{5})), 5);
}

// The second argument is put in front of the message as given, so a caller can pass a field path
// or a description of an argument.
TEST(JSONRead, ErrorTexts) {
  json::value str = "x", num = 1.5, yes = true, nul = nullptr;
  EXPECT_EQ(readString(num, "request.url").error().message(), "request.url: expected a string");
  EXPECT_EQ(readString(nul, "request.url").error().message(), "request.url: expected a string");
  EXPECT_EQ(*readString(str, "request.url"), "x");
  EXPECT_EQ(readInteger(str, "DeleteRoute: argument 1").error().message(),
            "DeleteRoute: argument 1: expected an integer");
  // kNumber changes the wording for the reader of the message. The value 1.5 is still refused,
  // because it has a fraction.
  EXPECT_EQ(readInteger(num, "settings.timeoutMs", IntegerText::kNumber).error().message(),
            "settings.timeoutMs: expected a number");
  EXPECT_EQ(readBool(str, "route.enabled").error().message(), "route.enabled: expected a boolean");
  EXPECT_EQ(*readBool(yes, "route.enabled"), true);
}

// The variables start with values that differ from what the object could supply, so both an
// unwanted write and a skipped one would show.
TEST(JSONFieldsTest, MissingAndNullKeepTheFieldWrongTypeNamesIt) {
  json::object o = json::parse(R"({"Name": "a", "status": null, "enabled": true, "position": 2.0,
                                   "id": "7"})").as_object();
  JSONFields f(o, "route", KeyMatch::kFoldPreferExact);
  std::string name = "old";
  int64_t status = 404, position = 0, id = 0, missing = 9;
  bool enabled = false;
  // The object holds "Name", and the folding rule lets "name" find it because no exact spelling
  // exists.
  ASSERT_TRUE(f.read("name", name).has_value());
  EXPECT_EQ(name, "a");
  // A null member counts as success and leaves the 404 in place, just as an absent member leaves
  // the 9 below.
  ASSERT_TRUE(f.read("status", status).has_value());
  EXPECT_EQ(status, 404);
  ASSERT_TRUE(f.read("missing", missing).has_value());
  EXPECT_EQ(missing, 9);
  ASSERT_TRUE(f.read("enabled", enabled).has_value());
  EXPECT_TRUE(enabled);
  ASSERT_TRUE(f.read("position", position).has_value());
  EXPECT_EQ(position, 2);
  // The string "7" is not converted to a number. The error joins the reader's own name and the
  // field name into "route.id".
  auto bad = f.read("id", id);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "route.id: expected an integer");
  // A failed read leaves the target untouched.
  EXPECT_EQ(id, 0);

  JSONFields exact(o, "route", KeyMatch::kExact);
  // Put back to the old value first, otherwise the "a" read earlier would hide what the exact
  // reader does.
  name = "old";
  ASSERT_TRUE(exact.read("name", name).has_value());
  EXPECT_EQ(name, "old");  // "Name" is another member for an exact reader
}

struct MemberCase {
  const char* key;
  KeyMatch match;
  std::optional<int> want;  // the member's value, nullopt for none
};

// The three spellings carry 1, 2 and 3 in document order, so the number found tells which
// duplicate won. For "rOUTES", which has no exact match, kFoldPreferExact takes the first folded
// match (1) and kFoldLast the last (3). For "routes", kFoldLast still gives 3, although an exact
// match exists.
TEST(JSONMember, DuplicateRules) {
  json::object o = json::parse(R"({"Routes": 1, "routes": 2, "ROUTES": 3, "x": 4})").as_object();
  const std::vector<MemberCase> cases = {
      {"routes", KeyMatch::kExact, 2},
      {"routes", KeyMatch::kFoldPreferExact, 2},
      {"routes", KeyMatch::kFoldLast, 3},
      {"rOUTES", KeyMatch::kExact, std::nullopt},
      {"rOUTES", KeyMatch::kFoldPreferExact, 1},
      {"rOUTES", KeyMatch::kFoldLast, 3},
      {"X", KeyMatch::kFoldPreferExact, 4},
      {"route", KeyMatch::kFoldLast, std::nullopt},
      {"routes ", KeyMatch::kFoldLast, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same key appears under several rules, so the trace needs the rule's number as well.
    SCOPED_TRACE(std::string(c.key) + " rule " + std::to_string(static_cast<int>(c.match)));
    const json::value* v = findMember(o, c.key, c.match);
    if (!c.want) {
      EXPECT_EQ(v, nullptr);
    } else {
      // ASSERT leaves the test here, so the null pointer is not dereferenced on the next line.
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->as_int64(), *c.want);
    }
  }
}

// --- Addresses ---------------------------------------------------------------

struct HostPortCase {
  const char* addr;
  HostPortRule rule;
  const char* want;  // "host|port", or the error text
};

// The two rules differ on bare IPv6 and on port zero. With bareIPv6, "::1:80" is split at its last
// colon into "::1" and 80; without it, the extra colons are an error. Port 65535 is the highest
// accepted, and "00000" is refused under the strict rule just like "0".
TEST(SplitHostPort, Table) {
  constexpr HostPortRule strict{};
  constexpr HostPortRule listen{.bareIPv6 = true, .portZero = true};
  // Most errors quote the whole address, but a port that is not made of digits is reported as a
  // failed lookup naming the port text alone.
  const std::vector<HostPortCase> cases = {
      {"127.0.0.1:8787", strict, "127.0.0.1|8787"},
      {"[::1]:80", strict, "::1|80"},
      {"[::1]:80", listen, "::1|80"},
      {":8787", strict, "|8787"},
      {"example.com:65535", strict, "example.com|65535"},
      {"::1:80", listen, "::1|80"},
      {"::1:80", strict, "address ::1:80: too many colons in address"},
      {"::1", strict, "address ::1: too many colons in address"},
      {":0", listen, "|0"},
      {":0", strict, "address :0: invalid port"},
      {"1.2.3.4:00000", strict, "address 1.2.3.4:00000: invalid port"},
      {"127.0.0.1", strict, "address 127.0.0.1: missing port in address"},
      {"[::1]", listen, "address [::1]: missing port in address"},
      {"[::1]x:80", listen, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", listen, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", listen, "address [::1:80: missing ']' in address"},
      {"a[b]:80", listen, "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", strict, "address ab]:80: unexpected ']' in address"},
      {"host:", strict, "address host:: invalid port"},
      {"host:70000", listen, "address host:70000: invalid port"},
      {"host:123456", listen, "address host:123456: invalid port"},
      {"host:http", listen, "lookup port http: unknown port"},
      {"host:-1", listen, "lookup port -1: unknown port"},
  };
  for (const auto& c : cases) {
    // Testing one flag is enough for the label, since the two rules used here switch both flags
    // together.
    SCOPED_TRACE(std::string(c.addr) + (c.rule.bareIPv6 ? " (bare IPv6, port 0)" : " (strict)"));
    Result<HostPort> got = splitHostPort(c.addr, c.rule);
    // Success and failure are folded into one string so that a single column covers both. An empty
    // host shows as nothing before the bar, as in "|8787".
    EXPECT_EQ(got ? got->Host + "|" + std::to_string(got->Port) : got.error().message(), c.want);
  }
}

// This step only cuts the text: brackets are dropped, the zone after the percent sign stays, and
// an empty or non-numeric port is returned as it stands. splitHostPort refuses both kinds of port.
TEST(SplitHostPortText, LeavesThePortUnread) {
  auto t = splitHostPortText("[fe80::1%eth0]:", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "fe80::1%eth0");
  EXPECT_EQ(t->port, "");
  auto x = splitHostPortText("shop.lan:abc", false);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->host, "shop.lan");
  EXPECT_EQ(x->port, "abc");
  // The error is the bare reason, without the "address ...:" prefix that splitHostPort's messages
  // carry.
  EXPECT_EQ(splitHostPortText("", true).error(), "missing port in address");
}

// --- Text --------------------------------------------------------------------

struct DecodeCase {
  const char* in;
  PlusSign plus;
  // A std::string rather than a C string, because "%00" decodes to a NUL byte that must count as
  // content.
  std::optional<std::string> want;
};

// Bytes that are not UTF-8 are written as escapes of the lone surrogates
// U+DC80-U+DCFF, and read back as those bytes.
TEST(JSONBytes, WrittenAsEscapesAndReadBack) {
  struct Case {
    std::string name;
    std::string text;     // the string's bytes
    std::string written;  // serializeJSON of the string
  };
  const std::vector<Case> cases = {
      {"ascii", "/cafe", R"("/cafe")"},
      {"valid UTF-8 stays raw", "/caf\xC3\xA9 \xF0\x9F\x93\xA9", "\"/caf\xC3\xA9 \xF0\x9F\x93\xA9\""},
      {"a Latin-1 byte", "/caf\xE9", R"("/caf\udce9")"},
      {"two of them", "\xE9\xE9", R"("\udce9\udce9")"},
      {"a cut sequence at the end", "a\xC3", R"("a\udcc3")"},
      {"a lead byte before ASCII", "\xC3(", R"("\udcc3(")"},
      {"a lone continuation byte", "\x80", R"("\udc80")"},
      {"an overlong slash", "\xC0\xAF", R"("\udcc0\udcaf")"},
      {"an encoded surrogate", "\xED\xA0\x80", R"("\udced\udca0\udc80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"0xFF beside valid text", "\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9\\udcff\xC3\xA9\""},
      {"beside other escapes", "\"\xE9\n\x01", R"("\"\udce9\n\u0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written = serializeJSON(json::string(c.text));
    EXPECT_EQ(written, c.written);
    // The output has to be valid UTF-8 even when the input is not, since the bad bytes leave as
    // plain ASCII escapes.
    EXPECT_TRUE(isValidUTF8(written));
    // Keys and nested values follow the same rule, and read back the same.
    json::value doc = json::object{{c.text, json::array{c.text}}};
    // The text is used both as a key and inside an array, so one round trip covers the two places
    // a string can occur.
    Result<json::value> back = parseJSON(serializeJSON(doc));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, doc);
  }
}

TEST(JSONBytes, ReadingTheEscapes) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;  // the string read; std::nullopt: an error
  };
  const std::vector<Case> cases = {
      {"a byte", R"("caf\udce9")", "caf\xE9"},
      {"upper-case hex", R"("\uDCE9")", "\xE9"},
      {"a surrogate pair is a character", R"("\ud83d\udce9")", "\xF0\x9F\x93\xA9"},
      {"a pair, then a byte", R"("\ud83d\udce9\udce9")", "\xF0\x9F\x93\xA9\xE9"},
      {"an escaped backslash before the letters", R"("\\udce9")", "\\udce9"},
      {"the character U+00E9 stays a character", R"("\u00e9")", "\xC3\xA9"},
      {"a lone surrogate below U+DC80", R"("\udc7f")", std::nullopt},
      {"a lone high surrogate", R"("\ud83d")", std::nullopt},
      {"raw bytes that are not UTF-8", "\"\xE9\\udce9\"", std::nullopt},
      {"no escape, raw bytes", "\"\xE9\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::value> v = parseJSON(c.text);
    // Only the refusal is checked here; the wording of the error is left open.
    if (!c.want) {
      EXPECT_FALSE(v.has_value());
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->get_string()), *c.want);
  }
  // The nesting bound is Boost.JSON's, as given.
  EXPECT_FALSE(parseJSON("[[[\"\\udce9\"]]]", 2).has_value());
  // Three nested arrays need a depth of exactly 3, so 2 fails and 3 passes. The string holds a
  // byte escape so that the bound is tested on such input too.
  EXPECT_TRUE(parseJSON("[[[\"\\udce9\"]]]", 3).has_value());
}

TEST(PercentDecode, Table) {
  using std::nullopt;
  // Hex digits may be of either case, and decoded bytes are passed on without regard to character
  // boundaries. A percent sign needs two hex digits after it: "%%41" fails because the second
  // percent sign is not one. The explicit length for "%00" keeps the literal from ending at its
  // NUL.
  const std::vector<DecodeCase> cases = {
      {"/a%20b", PlusSign::kKept, "/a b"},
      {"%41%62%2f", PlusSign::kKept, "Ab/"},
      {"%e2%82%AC", PlusSign::kKept, "\xE2\x82\xAC"},
      {"%00", PlusSign::kKept, std::string("\0", 1)},
      {"", PlusSign::kKept, ""},
      {"a+b", PlusSign::kKept, "a+b"},
      {"a+b", PlusSign::kSpace, "a b"},
      {"%2B", PlusSign::kSpace, "+"},  // an escaped plus stays a plus
      {"%2", PlusSign::kKept, nullopt},
      {"ab%2", PlusSign::kSpace, nullopt},
      {"%", PlusSign::kKept, nullopt},
      {"%zz", PlusSign::kKept, nullopt},
      {"%4g", PlusSign::kKept, nullopt},
      {"%%41", PlusSign::kKept, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.plus == PlusSign::kSpace ? " (plus is space)" : ""));
    EXPECT_EQ(percentDecode(c.in, c.plus), c.want);
  }
}

TEST(FormatDuration, Table) {
  using namespace std::chrono_literals;
  // From one second up, smaller units are kept even when zero, as in 2m0s and 1h0m0s; below that a
  // single unit is chosen, so 1500ns is 1.5 microseconds. Trailing zeros of a fraction are
  // dropped, and zero is "0s". The bytes C2 B5 are the micro sign in UTF-8.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {10s, "10s"},     {1500ms, "1.5s"},  {1100ms, "1.1s"},   {500ms, "500ms"},
      {90s, "1m30s"},   {120s, "2m0s"},    {3600s, "1h0m0s"},  {0s, "0s"},
      {999ns, "999ns"}, {1500ns, "1.5\xC2\xB5s"},              {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatDuration(d), want);
  }
}

TEST(LowerFirst, Table) {
  // Only the first character is looked at, so "404 Not Found" keeps its later capitals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"No such file or directory", "no such file or directory"},
      {"address already in use", "address already in use"},
      {"A", "a"},
      {"", ""},
      {"404 Not Found", "404 Not Found"},
      {"\xC3\x89tat", "\xC3\x89tat"},  // only ASCII capitals change
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lowerFirst(in), want);
  }
  // System error texts come out with a small first letter, so they can follow a prefix such as
  // "open path: " in the middle of a message.
  EXPECT_EQ(osErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(osErrorText(EACCES), "permission denied");
}

TEST(WithoutBOM, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF", ""},
      {"{}", "{}"},
      {"\xEF\xBB{}", "\xEF\xBB{}"},                          // not a whole mark
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},  // one mark only
      {" \xEF\xBB\xBF{}", " \xEF\xBB\xBF{}"},               // only in front
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(withoutBOM(in), want);
  }
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    // std::string keeps the length, which lets a row hold a NUL. A comparison that stopped there
    // would take "a\0b" and "a\0c" for equal.
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"s3cret-token", "s3cret-token", true},
      {"", "", true},
      {"s3cret-token", "x3cret-token", false},  // first byte
      {"s3cret-token", "s3cret-tokeN", false},  // last byte
      {"s3cret", "s3cret-token", false},        // a prefix
      {"s3cret-token", "s3cret", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a NUL
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.want);
  }
}

TEST(AsciiEqualFold, Table) {
  EXPECT_TRUE(asciiEqualFold("Basic", "bASIC"));
  EXPECT_TRUE(asciiEqualFold("", ""));
  EXPECT_FALSE(asciiEqualFold("Basic", "Basi"));
  EXPECT_FALSE(asciiEqualFold("a-b", "a_b"));
  // The second bytes, 0xA9 and 0x89, differ by 0x20, the same distance as between ASCII capitals
  // and small letters. Folding by that bit alone would wrongly match them.
  EXPECT_FALSE(asciiEqualFold("\xC3\xA9", "\xC3\x89"));  // é and É: not ASCII
}

// --- Files -------------------------------------------------------------------

class WriteFileTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the trailing X characters in place, hence the local mutable string. dir is
  // set only after success.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavolin-common-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Reads in binary mode so that the comparison covers the exact bytes. A file that cannot be
  // opened gives an empty string.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Masks off the file type and keeps the permission and special bits. A failed stat gives 0,
  // which matches none of the modes expected below.
  static unsigned mode(const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
  }
  std::string dir;
};

TEST_F(WriteFileTest, WritesAndReplaces) {
  std::string path = dir + "/routes.json";
  // One MiB plus four bytes, the first of those a NUL, so the size must come from the string's
  // length and not from a terminator.
  std::string big(1 << 20, 'x');
  big += std::string("\0end", 4);
  ASSERT_TRUE(writeFile(path, big).has_value());
  EXPECT_EQ(contents(path), big);
  EXPECT_EQ(mode(path), 0644u);

  // A shorter text replaces the whole file, and an earlier mode gives way.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(writeFile(path, "short").has_value());
  EXPECT_EQ(contents(path), "short");
  EXPECT_EQ(mode(path), 0644u);

  ASSERT_TRUE(writeFile(path, "").has_value());
  EXPECT_EQ(contents(path), "");

  // The third argument replaces the default mode of 0644, here for a file that does not exist yet.
  std::string secret = dir + "/upload";
  ASSERT_TRUE(writeFile(secret, "key", 0600).has_value());
  EXPECT_EQ(mode(secret), 0600u);
}

TEST_F(WriteFileTest, ErrorNamesTheStepAndThePath) {
  // The parent directory is absent, and writeFile is expected to report that rather than create
  // it.
  std::string path = dir + "/missing/routes.json";
  auto r = writeFile(path, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path + ": no such file or directory");

  auto onDir = writeFile(dir, "x");
  ASSERT_FALSE(onDir.has_value());
  EXPECT_EQ(onDir.error().message(), "open " + dir + ": is a directory");
}

// --- Handles -----------------------------------------------------------------

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The raw numbers are kept so that the descriptors can be probed after their owners are gone.
  // This holds only while nothing opens another descriptor in between, since the system reuses
  // freed numbers.
  const int a = ends[0];
  const int b = ends[1];
  {
    UniqueFd first(a);
    UniqueFd second(b);
    EXPECT_TRUE(first);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from owner owns nothing
    EXPECT_EQ(moved.get(), a);
    EXPECT_TRUE(isOpen(a));
    // Assignment closes descriptor a before the owner goes on with b, so neither leaks.
    moved = std::move(second);  // the one it held is closed
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    // release gives up ownership without closing, so the number is still good when reset takes it
    // back. At the end of the block only moved owns something, and b is closed once.
    int kept = moved.release();
    EXPECT_FALSE(moved);
    moved.reset(kept);
  }
  EXPECT_FALSE(isOpen(b)) << "closed when its owner went";
  UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
}

// --- Result ------------------------------------------------------------------

Result<int> parsePort(std::string_view s) {
  // Succeeds for one input alone, so the callers below can be steered to either outcome.
  if (s == "80") return 80;
  return fail("not a port");
}

Result<int> portPlusOne(std::string_view s) {
  // On failure the macro returns from this function with the prefix, a colon and the inner
  // message; on success it declares p and execution goes on.
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(int p, parsePort(s), "read port " + quote(s));
  return p + 1;
}

Result<void> checkPort(std::string_view s) {
  // The port number is dropped and only the error matters, so a Result<int> can be checked inside
  // a function returning Result<void>.
  TAVOLIN_TRY_WRAP(parsePort(s), "check");
  return {};
}

TEST(ResultWrap, PrefixOnFailureOnly) {
  EXPECT_EQ(*portPlusOne("80"), 81);
  EXPECT_EQ(portPlusOne("x").error().message(), "read port \"x\": not a port");
  EXPECT_TRUE(checkPort("80").has_value());
  EXPECT_EQ(checkPort("x").error().message(), "check: not a port");
  // Converts both ways with std::expected.
  std::expected<int, Error> plain = parsePort("80");
  Result<int> back = plain;
  EXPECT_EQ(*back, 80);
}

}  // namespace
}  // namespace tavolin
