/*
 * Tests URL parsing, proxy choice from the environment, and Do's refusal of bad URLs and headers
 * before any connection. ScopedEnv sets and clears the variables for each test, so the proxy cases
 * see only the values listed.
 */
#include "internal/outbound/outbound.hpp"

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::outbound {
namespace {

using testing::ScopedEnv;

TEST(Outbound, ParseURL) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
  };
  // The scheme is lower-cased but the host keeps its case. Control characters, blanks, an empty
  // host, a non-digit or oversized port, and schemes other than http and https are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8080/cb?x=1", true, "http", "", "127.0.0.1", "8080"},
      {"HTTPS://user:pw@Host.example/p", true, "https", "user:pw", "Host.example", ""},
      {"http://[::1]:9/x", true, "http", "", "::1", "9"},
      {"http://a@b@host:1", true, "http", "a@b", "host", "1"},
      {"file:///etc/passwd", false, "", "", "", ""},
      {"ftp://host/", false, "", "", "", ""},
      {"host:80/path", false, "", "", "", ""},
      {"http://:80/", false, "", "", "", ""},
      {"http://host:8x/", false, "", "", "", ""},
      {"http://host:70000/", false, "", "", "", ""},
      {"http://ho st/", false, "", "", "", ""},
      {"http://host/\r\nX: y", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    URLParts u;
    ASSERT_EQ(ParseURL(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
  }
}

TEST(Outbound, ProxyFromTheEnvironment) {
  // Each name is given in one spelling with the other cleared, so both spellings are shown to be
  // read. The no_proxy list has blanks, a host, a dotted domain, a host with port and a bracketed
  // IPv6 entry.
  ScopedEnv env({{"HTTP_PROXY", "proxy.example:3128"},
                 {"http_proxy", std::nullopt},
                 {"HTTPS_PROXY", std::nullopt},
                 {"https_proxy", "http://sproxy.example:8443"},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", " internal.example, .corp.example,host.example:8080,[::2]:81"}});
  struct Case {
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {"http://cloud.example/x", "http://proxy.example:3128"},
      {"https://cloud.example/x", "http://sproxy.example:8443"},
      {"http://127.0.0.1:9/x", ""},
      {"http://127.9.9.9/x", ""},
      {"http://localhost:9/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},
      {"http://xinternal.example/", "http://proxy.example:3128"},
      {"http://corp.example/", "http://proxy.example:3128"},
      {"http://b.corp.example/", ""},
      {"http://host.example:8080/", ""},
      {"http://host.example/", "http://proxy.example:3128"},
      {"http://[::2]:81/", ""},
      {"ftp://cloud.example/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(c.url), c.proxy) << c.url;

  ScopedEnv all(ScopedEnv::Vars{{"NO_PROXY", std::string("*")}});
  EXPECT_EQ(ProxyFor("http://cloud.example/"), "");
}

// These checks run before libcurl is loaded or any connection is made, so loopback port 1 is never
// contacted.
TEST(Outbound, RefusesOtherSchemesBeforeConnecting) {
  for (const char* url : {"file:///etc/passwd", "gopher://x/", "not a url"}) {
    Request r;
    r.url = url;
    Response a = Do(r);
    EXPECT_EQ(a.failure, Response::Failure::kBadRequest) << url;
  }
  Request r;
  r.url = "http://127.0.0.1:1/";
  r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(Do(r).failure, Response::Failure::kBadRequest);
}

}  // namespace
}  // namespace tn::outbound
