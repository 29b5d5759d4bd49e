#include "internal/daemon/server.hpp"

#include <gtest/gtest.h>

#include "internal/daemon/api.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using testing::ReadFile;
using testing::TempDir;

creds::ApiKeyEntry entry(const char* label, const char* key) {
  creds::ApiKeyEntry e;
  e.Label = label;
  e.Key = key;
  return e;
}

std::shared_ptr<server> newServer(const std::string& token) {
  auto s = std::make_shared<server>();
  s->token = token;
  s->bind = "127.0.0.1";
  auto set = std::make_shared<creds::CredentialSet>();
  // Three entries: an empty key, a plain key, and one written with a Bearer prefix.
  set->Entries = {entry("blank", ""), entry("work", "tnk-work"), entry("home", "Bearer tnk-home")};
  s->credentialSet = set;
  return s;
}

http::Request req(const std::string& method, const std::string& path,
                  std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = method;
  r.path = path;
  // rawPath equals path, since these requests carry no escapes or query.
  r.rawPath = path;
  r.headers = std::move(headers);
  return r;
}

struct Answer {
  int status;
  std::string body;
};
Answer serve(server& s, const http::Request& r) {
  http::Response w;
  s.ServeHTTP(r, w);
  return {w.status, w.body};
}

TEST(FrontDoor, HealthUnknownPathsAndRefusals) {
  auto s = newServer("gw-tok");
  auto a = serve(*s, req("GET", "/health"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"capabilities":["notifications","recordings","images","lightrules","multi-apikey"],"protocol":1,"server":"tandrel","version":"0.8.2"})"
            "\n");
  // Without a token, /health answers only to GET; other methods, lowercase "get" included, are
  // refused with 401.
  for (const char* m : {"POST", "HEAD", "get"}) {
    a = serve(*s, req(m, "/health"));
    EXPECT_EQ(a.status, 401) << m;
    EXPECT_EQ(a.body, R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"token 不一致或缺失"},"ok":false})"
                      "\n");
  }
  // With the right token, any path and method that match no route answer 404, and the path is
  // echoed verbatim in the message, spaces and <&> included.
  http::Header auth{"Authorization", "Bearer gw-tok"};
  for (std::string path : {"/health", "/gateway/recordings.list", "/gateway/wake", "/a b/<&>",
                           "/daemon/stop", "/"}) {
    const char* method = path == "/health" ? "POST" : "GET";
    a = serve(*s, req(method, path, {auth}));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：)" + path +
                          R"("},"ok":false})" "\n");
  }
  // OPTIONS without a token is refused like any other request, not answered as a preflight.
  a = serve(*s, req("OPTIONS", "/x"));
  EXPECT_EQ(a.status, 401);
}

TEST(FrontDoor, HostHeaderOnLoopbackBinds) {
  struct Case {
    const char* bind;
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:18365", 200}, {"127.0.0.1", "localhost", 200},
      {"127.0.0.1", "LocalHost:1", 200},     {"127.0.0.1", "127.9.9.9", 200},
      {"127.0.0.1", "[::1]:18365", 200},     {"::1", "[::1]", 200},
      {"localhost", "localhost.:5", 200},    {"127.0.0.1", "evil.example:18365", 403},
      {"127.0.0.1", "evil.example", 403},    {"::1", "[::2]:1", 403},
      {"127.0.0.1", "localhost.evil.example", 403},
      {"127.0.0.1", "10.0.0.1:18365", 403},  {"0.0.0.0", "evil.example", 200},
  };
  for (const auto& c : cases) {
    // An empty token admits these requests without Authorization, so only the Host check decides
    // the status.
    auto s = newServer("");
    s->bind = c.bind;
    auto a = serve(*s, req("GET", "/health", {{"Host", c.host}}));
    EXPECT_EQ(a.status, c.status) << c.bind << " " << c.host;
    if (c.status == 403) {
      EXPECT_NE(a.body.find(R"("code":"TANDREL_UNAUTHORIZED")"), std::string::npos);
    }
  }
  auto s = newServer("");
  EXPECT_EQ(serve(*s, req("GET", "/health")).status, 200);  // no Host at all
}

// The handler has already set status 201 and a partial body; serveWithRecovery must replace both.
TEST(FrontDoor, UnexpectedFailureIsLoggedAndAnswered500) {
  TempDir d;
  Logger log(d / "daemon.log", "info", false);
  http::Response w;
  w.status = 201;
  w.body = "partial";
  serveWithRecovery(&log, w, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error":{"code":"INTERNAL_ERROR","message":"内部错误"},"ok":false})" "\n");
  std::string text = ReadFile(d / "daemon.log");
  EXPECT_NE(text.find(" [ERROR] 请求处理异常：boom\n  "), std::string::npos);
  // The stack trace follows the entry, so the log holds more than two lines.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // the stack follows the entry
  // A thrown value that is not an exception is logged as unknown failure.
  serveWithRecovery(&log, w, [] { throw 42; });
  EXPECT_NE(ReadFile(d / "daemon.log").find("请求处理异常：unknown failure"), std::string::npos);
}

TEST(Helpers, BearerAndSecretEquality) {
  // The scheme matches without regard to case, and spaces and tabs around the value are trimmed. A
  // bare scheme, another scheme or no header gives "".
  EXPECT_EQ(bearerValue(req("GET", "/", {{"Authorization", " bEaReR  abc \t"}})), "abc");
  EXPECT_EQ(bearerValue(req("GET", "/", {{"Authorization", "Bearer"}})), "");
  EXPECT_EQ(bearerValue(req("GET", "/", {{"Authorization", "Basic abc"}})), "");
  EXPECT_EQ(bearerValue(req("GET", "/")), "");
  EXPECT_TRUE(secretEqual("abc", "abc"));
  EXPECT_FALSE(secretEqual("abc", "abd"));
  // Strings of unequal length are unequal even when one is a prefix of the other.
  EXPECT_FALSE(secretEqual("abc", "abcd"));
  EXPECT_TRUE(isIngestPath("/gateway/recordings.result.write"));
  EXPECT_FALSE(isIngestPath("/gateway/recordings.list"));
  EXPECT_FALSE(isIngestPath("/notifications/"));
}

}  // namespace
}  // namespace tn::daemon
