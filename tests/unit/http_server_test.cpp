// The route table of the web server: exact paths, "<path:...>" tails, and failure answers.
#include "web/http_server.hpp"

#include <gtest/gtest.h>

using namespace halvora::web;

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
  add_route("GET", "/unit/files/deep/<path:filename>", [](const HttpRequest&) { return HttpResponse::json("deep"); });
  bool found = false;
  EXPECT_EQ(dispatch_route(get("/unit/exact"), &found).body, R"("exact")");
  EXPECT_TRUE(found);
  EXPECT_EQ(dispatch_route(get("/unit/files/a/b.mp3")).body, R"("/unit/files/a/b.mp3")");
  EXPECT_EQ(dispatch_route(get("/unit/files/deep/x")).body, R"("deep")");
  // The bare prefix itself and other methods are not routed.
  EXPECT_EQ(dispatch_route(get("/unit/files/"), &found).status, 404);
  EXPECT_FALSE(found);
  HttpRequest post = get("/unit/exact");
  post.method = "POST";
  EXPECT_EQ(dispatch_route(post, &found).status, 404);
  EXPECT_FALSE(found);
}

TEST(RouteTable, BadBodiesAndFailuresAnswerInJson) {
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
  EXPECT_EQ(r.param("empty"), "");
  EXPECT_EQ(r.param("q"), "a b");
  EXPECT_EQ(r.param("missing"), "");
}
