// The route table of the web server (exact paths, "<path:...>" tails, failure answers), the
// check of the host and origin a request names, and the bound on posted JSON.
#include "web/http_server.hpp"
#include "core/json_limits.hpp"
#include "web/request_origin.hpp"

#include <gtest/gtest.h>

using namespace halvora::web;
using halvora::parse_json_bounded;

namespace {
HttpRequest get(const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  return r;
}
}  // namespace

TEST(RouteTable, DispatchesByMethodAndPath) {
  add_route("GET", "/unit/exact", [](const HttpRequest&) { return HttpResponse::json("exact"); });
  add_route("GET", "/unit/files/<path:filename>",
            [](const HttpRequest& r) { return HttpResponse::json(r.path); });
  // Both tails match /unit/files/deep/x. The narrower route is registered second, so a lookup that
  // stopped at the first match would answer with the path instead of "deep".
  add_route("GET", "/unit/files/deep/<path:filename>", [](const HttpRequest&) { return HttpResponse::json("deep"); });
  bool found = false;
  EXPECT_EQ(dispatch_route(get("/unit/exact"), &found).body, R"("exact")");
  EXPECT_TRUE(found);
  // The handler echoes r.path, which shows that a tail may contain slashes and that the handler is
  // given the whole path, not just the tail.
  EXPECT_EQ(dispatch_route(get("/unit/files/a/b.mp3")).body, R"("/unit/files/a/b.mp3")");
  EXPECT_EQ(dispatch_route(get("/unit/files/deep/x")).body, R"("deep")");
  // The bare prefix itself and other methods are not routed.
  EXPECT_EQ(dispatch_route(get("/unit/files/"), &found).status, 404);
  EXPECT_FALSE(found);
  // The path is known, but only for GET, so the answer is 404 as for an unknown path, not 405.
  HttpRequest post = get("/unit/exact");
  post.method = "POST";
  EXPECT_EQ(dispatch_route(post, &found).status, 404);
  EXPECT_FALSE(found);
  // HEAD finds what GET finds (the server leaves the body out), prefix routes included.
  HttpRequest head = get("/unit/files/a/b.mp3");
  head.method = "HEAD";
  EXPECT_EQ(dispatch_route(head, &found).body, R"("/unit/files/a/b.mp3")");
  EXPECT_TRUE(found);
}

TEST(RouteTable, BadBodiesAndFailuresAnswerInJson) {
  // The handler has no error branch of its own: text that r.json() cannot read must still come out
  // of dispatch_route as 400, whereas the runtime_error below becomes 500.
  add_route("POST", "/unit/json", [](const HttpRequest& r) { return HttpResponse::json(r.json()); });
  add_route("GET", "/unit/throws", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  HttpRequest post;
  post.method = "POST";
  post.path = "/unit/json";
  post.body = R"({"a":1})";
  EXPECT_EQ(dispatch_route(post).body, R"({"a":1})");
  post.body = "not json";
  EXPECT_EQ(dispatch_route(post).status, 400);
  auto failed = dispatch_route(get("/unit/throws"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_type, "application/json");
}

TEST(RequestParameters, AreDecoded) {
  HttpRequest r = get("/x");
  r.query = "name=Halvora.log.2026-12-14&empty=&q=a%20b";
  EXPECT_EQ(r.param("name"), "Halvora.log.2026-12-14");
  // A parameter given without a value and one not given at all both read as "", so a caller of
  // param cannot tell them apart.
  EXPECT_EQ(r.param("empty"), "");
  EXPECT_EQ(r.param("q"), "a b");
  EXPECT_EQ(r.param("missing"), "");
}

TEST(RequestOrigin, HostMustNameThisComputerAtTheServersPort) {
  struct Case {
    const char* host;
    bool remote_access;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", false, true},      {"localhost:8080", false, true},
      {"LOCALHOST:8080", false, true},      {"127.1.2.3:8080", false, true},
      {"[::1]:8080", false, true},          {"localhost:8081", false, false},
      {"localhost", false, false},          {"rebound.example:8080", false, false},
      {"", false, false},                   {"localhost:8080:1", false, false},
      {"local host:8080", false, false},    {"[::1:8080", false, false},
      {"localhost:99999", false, false},    {"localhost:80x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_is_this_computer(c.host, 8080, c.remote_access), c.accepted) << c.host;
  }
  // With remote access the host's own name and interface addresses are this computer too; a
  // foreign name still is not.
  const auto names = names_of_this_computer(true);
  ASSERT_GT(names.size(), 3u);
  for (const auto& name : names) {
    // A name with a colon is an IPv6 address and goes in brackets, otherwise its colons run into
    // the one before the port: ::1 has to be sent as [::1]:8080.
    const std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    EXPECT_TRUE(host_is_this_computer(host + ":8080", 8080, true)) << name;
  }
  EXPECT_FALSE(host_is_this_computer("rebound.example:8080", 8080, true));
}

TEST(RequestOrigin, OriginMustBeTheSameSiteAsTheHost) {
  EXPECT_TRUE(origin_matches_host("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(origin_matches_host("HTTP://LocalHost:8080", "localhost:8080"));
  // An http origin without a port stands for port 80, so it matches station:80.
  EXPECT_TRUE(origin_matches_host("http://station", "station:80"));
  // Hosts are compared as names and not resolved, so two spellings of loopback differ.
  EXPECT_FALSE(origin_matches_host("http://localhost:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_matches_host("https://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_matches_host("null", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_matches_host("http://127.0.0.1:8081", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_matches_host("http://evil.example", "127.0.0.1:8080"));
}

TEST(RequestOrigin, BrowsersMarkRequestsOfOtherPages) {
  // A same-site page is still another page, so it is marked like a cross-site one; an empty mark
  // does not count as another site.
  const std::pair<std::string, bool> marks[] = {
      {"cross-site", true}, {"Cross-Site", true}, {"same-site", true},
      {"same-origin", false}, {"none", false}, {"", false},
  };
  for (const auto& [mark, other] : marks) EXPECT_EQ(marked_as_another_site(mark), other) << mark;
}

TEST(PostedJson, DeepNestingIsRefusedBeforeParsing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse_json_bounded(deep));
  // The object adds one level to the 40 brackets, and the bound applies to the ordered document
  // type too.
  EXPECT_FALSE(parse_json_bounded<nlohmann::ordered_json>(R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}"));
  auto ok = parse_json_bounded(R"({"Section1":{"instance_id":"x"},"list":[[1,2],[3]]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["list"][0][1], 2);
  EXPECT_FALSE(parse_json_bounded("{\"a\": 1"));
}
