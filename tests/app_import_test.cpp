// The documents ImportRoutes reads besides its own export: OpenAPI 3.0 and
// 3.1 in YAML and JSON, HAR 1.2, and which reader a text goes to; YAML's
// scalars as JSON values.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/url_path.h"
#include "app/yaml.h"

namespace tavolin::app {
namespace {

namespace json = boost::json;

// The path starts at TAVOLIN_SOURCE_DIR, so the tests do not depend on the working directory.
// Binary mode keeps line ends and non-text bytes as they are on disk. A file that cannot be opened
// gives an empty string here and no error, so a missing fixture shows up in the caller's checks.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVOLIN_SOURCE_DIR) + "/tests/testdata/import/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line per route: "METHOD path type status name", then its body.
struct Want {
  std::string line;
  std::string body;
};

// Order counts: route i is compared with want[i]. The size check comes first because the loop
// indexes both lists by want's size. ASSERT_EQ returns from this helper, not from the test that
// called it.
void expectRoutes(const ImportDoc& doc, const std::vector<Want>& want) {
  ASSERT_EQ(doc.Routes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].line);
    const store::Route& r = doc.Routes[i];
    // Joining the fields makes a mismatch print the whole route, for example "GET /v1/pets json
    // 200 List pets".
    EXPECT_EQ(r.Method + " " + r.Path + " " + r.Type + " " + std::to_string(r.Status) + " " + r.Name, want[i].line);
    EXPECT_EQ(r.Script, want[i].body);
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.Host, "") << "imports answer any host";
    // readImport is given the text alone, so a route it returns carries no ID from a store.
    EXPECT_EQ(r.ID, 0);
  }
}

// Turns each skip into "item: reason", so one vector comparison checks the number, the order and
// the wording of the skips.
std::vector<std::string> skips(const ImportDoc& doc) {
  std::vector<std::string> out;
  for (const ImportSkip& s : doc.Skipped) out.push_back(s.Item + ": " + s.Reason);
  return out;
}

// The sample is compared as exact text, so the two-space indent and the order of the properties
// are part of what is expected. There is no line break after the last brace.
const std::string kPet =
    "{\n  \"id\": 1,\n  \"name\": \"string\",\n  \"status\": \"available\",\n  \"born\": \"2024-01-01\",\n"
    "  \"tags\": [\n    \"string\"\n  ],\n  \"weight\": 0,\n  \"vaccinated\": true\n}";

TEST(OpenAPIImportTest, YAMLWithoutExamplesIsBuiltFromSchemas) {
  auto doc = readImport(fixture("petstore.yaml"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->Format, kFormatOpenAPI);
  // The same pet as kPet inside an array, which puts each of its lines two spaces deeper.
  std::string petList = "[\n  {\n    \"id\": 1,\n    \"name\": \"string\",\n    \"status\": \"available\",\n"
                        "    \"born\": \"2024-01-01\",\n    \"tags\": [\n      \"string\"\n    ],\n"
                        "    \"weight\": 0,\n    \"vaccinated\": true\n  }\n]";
  // In XML the schema's name becomes the root element, the one-item array becomes a single <tags>
  // element, and the text ends with a line break, unlike the JSON samples.
  std::string petXML =
      "<Pet>\n  <id>1</id>\n  <name>string</name>\n  <status>available</status>\n  <born>2024-01-01</born>\n"
      "  <tags>string</tags>\n  <weight>0</weight>\n  <vaccinated>true</vaccinated>\n</Pet>\n";
  // Category refers to itself: one level of itself, then the reference is
  // cut (the property left out, the array empty).
  std::string category =
      "{\n  \"name\": \"string\",\n  \"parent\": {\n    \"name\": \"string\",\n    \"children\": []\n  },\n"
      "  \"children\": [\n    {\n      \"name\": \"string\",\n      \"children\": []\n    }\n  ]\n}";
  // The route's path has the /v1 prefix and writes a parameter as :petId, while a name such as
  // "GET /pets/{petId}" keeps the document's own spelling without the prefix. The 204 answer
  // becomes a text route with an empty body.
  expectRoutes(*doc, {
                         {"GET /v1/pets json 200 List pets", petList},
                         {"POST /v1/pets json 201 createPet", kPet},
                         {"GET /v1/pets/:petId xml 200 GET /pets/{petId}", petXML},
                         {"DELETE /v1/pets/:petId text 204 DELETE /pets/{petId}", ""},
                         {"GET /v1/categories/:id json 200 GET /categories/{id}", category},
                     });
  // One unusable operation costs its own route and leaves the five above in place. The item here
  // is the method and the document's path, again without /v1.
  EXPECT_EQ(skips(*doc), (std::vector<std::string>{
                             "GET /pets/{petId}/photo: response 200 is image/png, not JSON, XML or text",
                             "GET /files/{name}.json: the path parameter in \"{name}.json\" is not a whole segment",
                             "GET /health: no 2xx response",
                         }));
  // Every built body passes the editor's own check of its type.
  for (const store::Route& r : doc->Routes) {
    SCOPED_TRACE(r.Name);
    // checkResponse returns a value when it objects to the body, so an empty optional means that
    // the body is accepted for that type.
    EXPECT_FALSE(checkResponse(r.Type, r.Script).has_value());
  }
}

TEST(OpenAPIImportTest, JSONExamplesAndReferences) {
  // Each path holds its own case. In /a the 202 answer wins over 2XX, and its body is the first
  // example, followed through its reference, not "no". /b refers to a whole response and /e to a
  // whole path item. /d uses the 3.1 form of a type that may be null, written as a list. The
  // server "/" adds no prefix.
  const std::string doc31 = R"({
    "openapi": "3.1.0",
    "servers": [{"url": "/"}],
    "paths": {
      "/a": {"get": {"responses": {
        "2XX": {"content": {"application/json": {"example": {"x": 1}}}},
        "202": {"content": {"text/plain": {"examples": {"first": {"$ref": "#/components/examples/hi"},
                                                        "second": {"value": "no"}}}}}}}},
      "/b": {"get": {"responses": {"200": {"$ref": "#/components/responses/Ok"}}}},
      "/c": {"get": {"responses": {"200": {"content": {"application/vnd.api+json": {"example": "{\"raw\": true}"}}}}}},
      "/d": {"get": {"responses": {"200": {"content": {"*/*": {"schema": {"type": ["null", "string"], "format": "uuid"}}}}}}},
      "/e": {"$ref": "#/components/pathItems/E"},
      "/f": {"get": {"responses": {"2XX": {"content": {
        "application/octet-stream": {},
        "application/json": {"schema": {"allOf": [{"$ref": "#/components/schemas/Id"},
                                                  {"properties": {"price": {"type": "number", "example": 9.99}}}]}}}}}}}
    },
    "components": {
      "examples": {"hi": {"value": "hello <&>"}},
      "responses": {"Ok": {"content": {"application/xml": {"example": "<ok/>"}}}},
      "pathItems": {"E": {"put": {"responses": {"200": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Missing"}}}}}}}},
      "schemas": {"Id": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}}}}
    }
  })";
  auto doc = readImport(doc31);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->Format, kFormatOpenAPI);
  expectRoutes(*doc, {
                         {"GET /a text 202 GET /a", "hello <&>"},  // an exact 2xx before 2XX
                         {"GET /b xml 200 GET /b", "<ok/>"},
                         {"GET /c json 200 GET /c", "{\"raw\": true}"},  // JSON text given as a string stays as it is
                         {"GET /d json 200 GET /d", "\"3fa85f64-5717-4562-b3fc-2c963f66afa6\""},
                         {"PUT /e json 200 PUT /e", "null"},  // a reference that leads nowhere
                         {"GET /f json 200 GET /f",
                          "{\n  \"id\": \"3fa85f64-5717-4562-b3fc-2c963f66afa6\",\n  \"price\": 9.99\n}"},
                     });
  // The dead reference in /e costs only the value, which becomes null; the route stays and no skip
  // is reported.
  EXPECT_TRUE(doc->Skipped.empty());
}

TEST(OpenAPIImportTest, DeclaredResponseHeadersWithAnExample) {
  // The headers differ in where their value comes from: the header's own example, the schema's
  // example, the schema's default, or a reference to a shared header or schema. X-Unknown has none
  // of these.
  auto doc = readImport(R"({
    "openapi": "3.0.3",
    "paths": {"/items": {"get": {"responses": {"200": {
      "headers": {
        "X-Rate-Limit": {"schema": {"type": "integer", "example": 100}},
        "X-Request-Id": {"example": "req-1", "schema": {"type": "string", "example": "other"}},
        "X-Page": {"schema": {"type": "integer", "default": 1}},
        "X-Shared": {"$ref": "#/components/headers/Shared"},
        "X-Typed": {"schema": {"$ref": "#/components/schemas/Flag"}},
        "X-Unknown": {"schema": {"type": "string"}},
        "Content-Type": {"schema": {"type": "string", "example": "text/html"}},
        "Transfer-Encoding": {"example": "chunked"}
      },
      "content": {"application/json": {"example": []}}}}}}},
    "components": {
      "headers": {"Shared": {"example": "yes"}},
      "schemas": {"Flag": {"type": "boolean", "default": true}}
    }
  })");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_EQ(doc->Routes.size(), 1u);
  // Values become text, so 100 is "100" and true is "true", and the document's order is kept. For
  // X-Request-Id the header's own example "req-1" beats the schema's "other". X-Unknown is left
  // out because it has no value to send, and Content-Type and Transfer-Encoding are left out
  // although they have examples.
  EXPECT_EQ(doc->Routes[0].Headers, (std::vector<store::Header>{{"X-Rate-Limit", "100"},
                                                                {"X-Request-Id", "req-1"},
                                                                {"X-Page", "1"},
                                                                {"X-Shared", "yes"},
                                                                {"X-Typed", "true"}}));
}

TEST(OpenAPIImportTest, SamplesThatGrowTooBigAreSkipped) {
  // A schema of 64 KiB as its example, 40 times in one response: 2.5 MiB.
  std::string wide = R"({"openapi": "3.0.0", "paths": {"/wide": {"get": {"responses": {"200": {"content":
    {"application/json": {"schema": {"type": "object", "properties": {)";
  // A comma goes before every property but the first. The sample has about forty values, far below
  // the limit of 50000, so only the size limit can stop it: 40 times 65536 bytes is 2621440, above
  // the 2097152 of 2 MiB.
  for (int i = 0; i < 40; ++i) wide += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(": {"$ref": "#/components/schemas/Big"})";
  // Big is defined once and referred to forty times, so the document itself stays little over 64
  // KiB. Only the sample built from it is large, which is why the size has to be watched while
  // building and not on the input.
  wide += R"(}}}}}}}}}, "components": {"schemas": {"Big": {"type": "string", "example": ")" + std::string(64 << 10, 'x') + R"("}}}})";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> skipped;
    // Routes left after the skips: fanout.yaml keeps one, while the wide document has no other
    // operation to keep.
    size_t routes;
  };
  const std::vector<Case> cases = {
      // Nine schemas of nine properties, each a reference to the next: no
      // cycle, but 9^8 values.
      {"fan-out", fixture("fanout.yaml"),
       {"GET /tree: the sample built from its schema is too big (over 50000 values)"}, 1},
      {"wide example", wide, {"GET /wide: the sample built from its schema is too big (over 2 MiB)"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = readImport(c.text);
    // A sample over a limit drops its operation; reading the document still succeeds.
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(skips(*doc), c.skipped);
    EXPECT_EQ(doc->Routes.size(), c.routes);
  }
  // The rest of the document imports as usual.
  auto doc = readImport(fixture("fanout.yaml"));
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->Routes.size(), 1u);
  EXPECT_EQ(doc->Routes[0].Path, "/leaf");
  EXPECT_TRUE(doc->Routes[0].Script.starts_with("{\n  \"p1\": \"string\",\n  \"p2\"")) << doc->Routes[0].Script;
}

TEST(OpenAPIImportTest, DocumentsThatCannotBeRead) {
  struct Case {
    std::string name;
    std::string text;
    // The whole message, prefix included, since the test compares for equality.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"swagger", R"({"swagger": "2.0", "paths": {}})",
       "not a usable OpenAPI document: Swagger 2.0 is not supported (want OpenAPI 3.0 or 3.1)"},
      {"version", "openapi: 4.0.0\npaths: {}\n",
       "not a usable OpenAPI document: version \"4.0.0\" is not supported (want 3.0 or 3.1)"},
      {"paths", R"({"openapi": "3.0.0", "paths": []})", "not a usable OpenAPI document: paths: expected an object"},
      {"yaml syntax", "openapi: 3.0.0\npaths:\n  /a: [1\n  /b: 2\n",
       "not a usable OpenAPI document: line 4, column 5: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = readImport(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), c.error);
  }
  // An unquoted "openapi: 3.1" is a number to YAML, and still the version.
  auto doc = readImport("openapi: 3.1\npaths:\n  /x:\n    get:\n      responses:\n        '200': {description: ok}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // A response with a description and no content gives a text route with an empty body, and
  // without servers the path has no prefix.
  expectRoutes(*doc, {{"GET /x text 200 GET /x", ""}});
}

TEST(HARImportTest, OneRoutePerMethodAndPathWithTheReasonsForTheRest) {
  auto doc = readImport(fixture("recording.har"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->Format, kFormatHAR);
  // A route's path is the decoded one, so it can contain a space, as in "/page one". HTML has no
  // route type of its own here and becomes text.
  expectRoutes(*doc, {
                         {"GET /api/items json 200 GET /api/items", "{\"items\":[1,2]}"},
                         {"POST /api/items json 201 POST /api/items", "{\"id\":7}"},  // base64 decoded
                         {"GET /page one text 200 GET /page one", "<h1>Hi</h1>"},
                         {"GET /feed.xml xml 200 GET /feed.xml", "<rss/>"},
                     });
  // The query is not part of a route's path, so "/api/items?page=2" collides with the earlier
  // "/api/items" and the first answer stays. The item quotes the full recorded URL, query
  // included, so that the user can find the entry.
  EXPECT_EQ(skips(*doc),
            (std::vector<std::string>{
                "GET https://shop.example.com/api/items?page=2: same method and path as an earlier entry, whose answer is kept",
                "GET https://cdn.example.com/logo.png: response is image/png, not JSON, XML or text",
                "GET https://shop.example.com/download: binary body (4 bytes)",
                "GET https://shop.example.com/old: a redirect (302) without a Location header",
                "GET https://shop.example.com/blocked: no response was recorded",
            }));
  // A type other than the route type's own is kept as a header.
  EXPECT_EQ(doc->Routes[0].Headers, (std::vector<store::Header>{{"Content-Type", "application/json; charset=utf-8"}}));
  EXPECT_TRUE(doc->Routes[1].Headers.empty());
  EXPECT_EQ(doc->Routes[2].Headers, (std::vector<store::Header>{{"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_EQ(doc->Routes[3].Headers, (std::vector<store::Header>{{"Content-Type", "application/rss+xml"}}));
}

TEST(HARImportTest, RecordedHeadersAndRedirects) {
  // The first entry mixes headers worth replaying with ones that belong to the recorded transfer:
  // its date, its length, its encoding and the HTTP/2 pseudo-header ":status". The second and the
  // last have no Location header and differ in whether redirectURL is filled.
  auto doc = readImport(R"({"log": {"entries": [
      {"request": {"method": "GET", "url": "https://a.test/login"},
       "response": {"status": 302, "headers": [
           {"name": "location", "value": "/home"}, {"name": "set-cookie", "value": "s=1; HttpOnly"},
           {"name": "date", "value": "Mon, 01 Jan 2024 00:00:00 GMT"}, {"name": "content-length", "value": "0"},
           {"name": ":status", "value": "302"}, {"name": "content-encoding", "value": "br"}],
        "content": {"size": 0, "mimeType": "", "text": ""}}},
      {"request": {"method": "GET", "url": "https://a.test/old"},
       "response": {"status": 301, "headers": [], "redirectURL": "https://a.test/new",
        "content": {"size": 0, "mimeType": "text/html", "text": ""}}},
      {"request": {"method": "GET", "url": "https://a.test/api"},
       "response": {"status": 200, "headers": [{"name": "Content-Type", "value": "application/json"},
           {"name": "X-Upstream", "value": "a"}, {"name": "Cache-Control", "value": "max-age=60"}],
        "content": {"mimeType": "application/json", "text": "{}"}}},
      {"request": {"method": "GET", "url": "https://a.test/gone"},
       "response": {"status": 307, "headers": [], "redirectURL": "", "content": {"size": 0}}}
    ]}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  expectRoutes(*doc, {{"GET /login text 302 GET /login", ""},
                      {"GET /old text 301 GET /old", ""},
                      {"GET /api json 200 GET /api", "{}"}});
  // Names recorded in lower case come back as Location and Set-Cookie. The four headers about the
  // transfer are gone; a kept content-encoding of br, for instance, would announce compression
  // that the stored text does not have.
  EXPECT_EQ(doc->Routes[0].Headers,
            (std::vector<store::Header>{{"Location", "/home"}, {"Set-Cookie", "s=1; HttpOnly"}}));
  // With no Location header, redirectURL supplies one. It comes before the Content-Type, which is
  // kept because text/html differs from the text type's own.
  EXPECT_EQ(doc->Routes[1].Headers,
            (std::vector<store::Header>{{"Location", "https://a.test/new"}, {"Content-Type", "text/html"}}));
  // The recorded application/json is the json type's own, so it is not repeated as a header. The
  // other two keep their order.
  EXPECT_EQ(doc->Routes[2].Headers,
            (std::vector<store::Header>{{"X-Upstream", "a"}, {"Cache-Control", "max-age=60"}}));
  // A redirect with neither a Location header nor a redirectURL has nowhere to send the client, so
  // it is skipped.
  EXPECT_EQ(skips(*doc), std::vector<std::string>{"GET https://a.test/gone: a redirect (307) without a Location header"});
}

TEST(HARImportTest, OddEntries) {
  // In the first entry the lower-case method becomes GET, the URL without a path becomes "/", and
  // size 0 without text is a real empty body. In the second, size 10 without text means that there
  // was a body but the recording lacks it, so an empty answer would be false.
  auto doc = readImport(R"({"log": {"entries": [
      {"request": {"method": "get", "url": "http://a.test"}, "response": {"status": 200, "content": {"size": 0}}},
      {"request": {"method": "GET", "url": "http://a.test/big"}, "response": {"status": 200, "content": {"size": 10, "mimeType": "text/plain"}}},
      {"request": {"method": "GET", "url": "http://a.test/z"}, "response": {"status": 200, "content": {"mimeType": "text/plain", "text": "x", "encoding": "gzip"}}},
      {"request": {"url": "http://a.test/m"}, "response": {"status": 200}},
      {"request": {"method": "GET", "url": "http://a.test/304"}, "response": {"status": 304}}
    ]}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  expectRoutes(*doc, {{"GET / text 200 GET /", ""}});
  // A missing method is shown as "?" in the item. A 304 gets its own reason and is not treated as
  // a redirect without a Location header.
  EXPECT_EQ(skips(*doc), (std::vector<std::string>{
                             "GET http://a.test/big: the body was not recorded",
                             "GET http://a.test/z: unknown body encoding \"gzip\"",
                             "? http://a.test/m: the request has no method or URL",
                             "GET http://a.test/304: 304 Not Modified: the body came from the browser's cache",
                         }));
  // A log.entries of the wrong type fails the whole document, while a bad single entry is only
  // skipped. A log with no entries at all is accepted as an empty recording, as the format table
  // below shows.
  auto bad = readImport(R"({"log": {"entries": {}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "not a usable HAR file: log.entries: expected an array");
}

TEST(URLPathTest, Table) {
  struct Case {
    std::string url;
    std::optional<std::string> path;  // std::nullopt: no URI reference
  };
  const std::vector<Case> cases = {
      {"https://shop.lan/a%20b?q=1#top", "/a%20b"},
      {"http://a.test", ""},
      {"http://a.test?x=/y", ""},
      {"http://a.test#/y", ""},
      {"http://[::1]:8080/x/", "/x/"},
      {"http://user@a.test:80/x;p=1", "/x;p=1"},
      {"//cdn.test/logo.png", "/logo.png"},
      {"/v1/", "/v1/"},
      {"v1", "v1"},
      {"", ""},
      {"/a b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"http://[::1/x", std::nullopt},
      {"/{id}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<std::string_view> got = urlPath(c.url);
    // Copying the view into an optional string gives both sides one type and keeps std::nullopt
    // apart from an empty path.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.path);
  }
}

TEST(OpenAPIImportTest, BasePathOfTheFirstServer) {
  struct Case {
    std::string server;  // servers[0] as JSON
    std::string path;    // of the route for "/a"
  };
  // The slash at the end of the base is dropped before "/a" is added, so "/v1/" gives "/v1/a" and
  // not "/v1//a". A relative "v1" gains a leading slash. {region} has no default either, but it
  // stands in the host and does not affect the path; {version} in the path does, and without a
  // default the whole base is dropped.
  const std::vector<Case> cases = {
      {R"({"url": "https://api.test/v1/"})", "/v1/a"},
      {R"({"url": "https://api.test"})", "/a"},
      {R"({"url": "https://api.test?v=/v2"})", "/a"},
      {R"({"url": "//api.test/v1"})", "/v1/a"},
      {R"({"url": "v1"})", "/v1/a"},
      {R"({"url": "https://{region}.api.test/{version}", "variables": {"version": {"default": "v3"}}})", "/v3/a"},
      {R"({"url": "https://api.test/{version}"})", "/a"},  // a variable with no default: no base path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // The server's JSON is pasted in as the only element of "servers"; the rest of the document is
    // the same for each case.
    auto doc = readImport(R"({"openapi": "3.1.0", "servers": [)" + c.server +
                          R"(], "paths": {"/a": {"get": {"responses": {"200": {"description": "ok"}}}}}})");
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ASSERT_EQ(doc->Routes.size(), 1u);
    EXPECT_EQ(doc->Routes[0].Path, c.path);
  }
}

TEST(HARImportTest, RoutePathsOfRecordedURLs) {
  struct Case {
    std::string url;
    std::string path;  // "": skipped, "the request has no method or URL"
  };
  // The percent escape is decoded, so "/a%20b" gives "/a b", but a raw space in the URL is
  // refused. An empty path becomes "/". "relative" is a valid reference, yet it is skipped because
  // its path does not start with a slash; a server's base path is treated more leniently.
  const std::vector<Case> cases = {
      {"https://a.test/a%20b?q=1", "/a b"},
      {"http://a.test?x=/y", "/"},
      {"//cdn.test/x", "/x"},
      {"/local", "/local"},
      {"relative", ""},
      {"/a b", ""},
      {"http://a.test/%zz", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Building the entry as values lets the serializer quote the URL. Boost.JSON reads a brace
    // list of pairs that start with a string as an object, so the entries list is spelled out as
    // json::array.
    json::object entry = {{"request", {{"method", "GET"}, {"url", c.url}}},
                          {"response", {{"status", 200}, {"content", {{"mimeType", "text/plain"}, {"text", "x"}}}}}};
    auto doc = readImport(json::serialize(json::object{{"log", {{"entries", json::array{entry}}}}}));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    if (c.path.empty()) {
      EXPECT_TRUE(doc->Routes.empty());
      // The recorded URL is quoted unchanged even when it is empty, which gives "GET : the request
      // has no method or URL".
      EXPECT_EQ(skips(*doc), (std::vector<std::string>{"GET " + c.url + ": the request has no method or URL"}));
    } else {
      ASSERT_EQ(doc->Routes.size(), 1u);
      EXPECT_EQ(doc->Routes[0].Path, c.path);
    }
  }
}

TEST(ImportFormatTest, RecognisedByContent) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view format;  // empty: an error starting "not a Tavolin export: "
    // Not looked at when an error is expected, because there is no document then.
    size_t routes;
  };
  // A "routes" key decides first, in either spelling, then "openapi" or an object under "log";
  // other JSON objects, even an empty one, count as a Tavolin export without routes. YAML is
  // accepted for OpenAPI only. The status 99999999999 would not fit a 32-bit integer, but it does
  // no harm on a script route, where the status is dropped; the xml route's 1000 is refused.
  const std::vector<Case> cases = {
      {"tavolin export", R"({"tavolin": 1, "routes": [{"name": "a"}]})", kFormatTavolin, 1},
      {"routes wins over openapi", R"({"openapi": "3.0.0", "Routes": [{}, {}]})", kFormatTavolin, 2},
      {"routes wins over log", R"({"log": {"entries": []}, "routes": []})", kFormatTavolin, 0},
      {"empty object", "{}", kFormatTavolin, 0},
      {"log that is not an object", R"({"log": []})", kFormatTavolin, 0},
      {"har without entries", R"({"log": {}})", kFormatHAR, 0},
      {"openapi without paths", R"({"openapi": "3.1.0"})", kFormatOpenAPI, 0},
      {"yaml that is not openapi", "routes: []\n", "", 0},
      {"tavolin export after a byte-order mark", "\xEF\xBB\xBF{\"routes\": [{}]}", kFormatTavolin, 1},
      {"har after a byte-order mark", "\xEF\xBB\xBF{\"log\": {}}", kFormatHAR, 0},
      {"yaml after a byte-order mark", "\xEF\xBB\xBFopenapi: 3.1.0\n", kFormatOpenAPI, 0},
      {"a script route's status is not kept", R"({"routes": [{"status": 99999999999}]})", kFormatTavolin, 1},
      {"a static route's status the editor refuses", R"({"routes": [{"type": "xml", "status": 1000}]})", "", 0},
      {"plain text", "hello", "", 0},
      {"json array", "[]", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = readImport(c.text);
    if (c.format.empty()) {
      ASSERT_FALSE(doc.has_value());
      // Only the start is compared, since what follows depends on the input.
      EXPECT_TRUE(doc.error().message().starts_with("not a Tavolin export: ")) << doc.error().message();
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(doc->Format, c.format);
    EXPECT_EQ(doc->Routes.size(), c.routes);
  }
}

TEST(ImportFormatTest, ResultForThePage) {
  EXPECT_EQ(ToJSON(ImportResult{kFormatTavolin, 3, {}}), json::value(3)) << "a Tavolin export gives the bare count";
  // The raw string needs the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(json::serialize(ToJSON(ImportResult{kFormatHAR, 2, {{"GET /x", "binary body (4 bytes)"}}})),
            R"j({"format":"har","imported":2,"skipped":[{"item":"GET /x","reason":"binary body (4 bytes)"}]})j");
}

TEST(YAMLTest, ScalarsByTheCoreSchema) {
  auto v = parseYAML(R"(
a: ~
b:
c: null
d: True
e: false
f: 42
g: -7
h: 0x1F
i: 0o17
j: 1.5
k: 1e3
l: .inf
m: "42"
n: '3'
o: !!str 12
p: yes
q: 99999999999999999999
r: [1, two, {s: 3}]
"200": ok
)");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Only the core schema's spellings are converted, so True is a boolean but yes stays text. 0x1F
  // is 16 + 15 = 31 and 0o17 is 8 + 7 = 15. JSON has no infinity, so .inf stays text. The twenty
  // nines do not fit 64 bits and become the double 1E20. Quotes or !!str keep a number as text.
  // Boost.JSON writes doubles with an exponent, hence 1.5E0.
  EXPECT_EQ(json::serialize(*v),
            R"({"a":null,"b":null,"c":null,"d":true,"e":false,"f":42,"g":-7,"h":31,"i":15,"j":1.5E0,"k":1E3,)"
            R"("l":".inf","m":"42","n":"3","o":"12","p":"yes","q":1E20,"r":[1,"two",{"s":3}],"200":"ok"})");
}

TEST(YAMLTest, AliasBombsAndCyclesEndWithAnError) {
  // Ten strings under a; each of the seven keys after it lists the one before ten times. Expanded,
  // f alone holds 10^6 strings and h 10^8, from a text of a few hundred bytes, so the limit must
  // count values after expansion.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Both letters advance together, so prev is the key defined just before c. The first round
  // writes "b: &b [*a, *a, ...]" with ten aliases.
  for (char c = 'b'; c <= 'h'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  auto v = parseYAML(bomb);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "more than 1000000 values after expanding aliases");

  // The brackets balance, so the syntax is valid and only the depth, 100 against a limit of 64,
  // makes it fail.
  auto deep = parseYAML(std::string(100, '[') + std::string(100, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "nesting deeper than 64 levels");

  // "? " is YAML's explicit form for a key, which allows a list as the key. A JSON object has only
  // string keys, so there is nothing to convert it to.
  auto key = parseYAML("? [a, b]\n: c\n");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "line 1: a mapping key that is not a scalar");
}

}  // namespace
}  // namespace tavolin::app
