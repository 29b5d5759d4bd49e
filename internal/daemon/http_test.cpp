/*
 * Drives the daemon's HTTP layer over loopback. A TestServer runs a handler on a free port. Tests
 * reach it either through Conn, a raw socket for wire-level cases the Client cannot produce, or
 * through Client to check how answers and failures map to error codes. The echo handler reflects
 * the parsed Request back as JSON, so each test can assert on what the server decoded by searching
 * the raw reply. The last tests cover Listen, daemonBaseURL, AssertRunning against lock files, and
 * the JSON helpers writeJSON, decodeBody and decodePathSeg.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/daemon/api.hpp"
#include "internal/daemon/client.hpp"
#include "internal/daemon/http.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/daemon/test_server.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using namespace std::chrono_literals;

// A raw client connection for what the client cannot express.
class Conn {
 public:
  // Connects to the IPv4 loopback address on the given port. A failed connect throws, so a test
  // that cannot reach the server stops here.
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Conn() { close(fd_); }
  // Loops because send may write only part of the string. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return instead of SIGPIPE. Any error just stops sending, and the test then
  // notices the missing reply.
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until the text holds `until`, the peer closes, or the limit passes.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error ends the wait without setting closed_. Only recv returning 0 or an
      // error sets it, and once set it stays true for the life of the Conn.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[65536];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
    // Bytes after the first match stay in buf_, so pipelined replies that arrive in one recv are
    // handed out one per call. Example: with buf_ holding "A}\n" followed by "B}\n" and until
    // "}\n", the call returns "A}\n" and keeps "B}\n". With no match, the whole buffer is returned
    // and emptied.
    size_t at = buf_.find(until);
    std::string out;
    if (at == std::string::npos) {
      out.swap(buf_);
    } else {
      out = buf_.substr(0, at + until.size());
      buf_.erase(0, at + until.size());
    }
    return out;
  }
  // True when the peer closes within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // The marker text is not expected in any reply, so the read lasts until the peer closes or the
    // limit passes. Whatever was read is discarded with the returned string.
    ReadUntil(std::string("\x01\x02never", 7), limit);
    return closed_;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

// Echoes what the handler saw.
void echo(const http::Request& r, http::Response& w) {
  value::Value v = value::Value::Map();
  v.Set("method", r.method);
  v.Set("path", r.path);
  v.Set("rawPath", r.rawPath);
  v.Set("query", r.rawQuery);
  v.Set("bodyLen", static_cast<long long>(r.body.size()));
  v.Set("tooLarge", r.bodyTooLarge);
  v.Set("malformed", r.bodyMalformed);
  v.Set("auth", r.Get("authorization"));
  v.Set("hasAuth", r.Has("Authorization"));
  v.Set("contentType", r.Get("content-type"));
  // Bodies of 100 bytes or more are reported only by length, which keeps the reply to a 64 MiB
  // upload small.
  v.Set("body", r.body.size() < 100 ? r.body : "");
  writeJSON(w, 200, v);
}

// Renders the value the client decoded as JSON text, or "absent" when it decoded none, as for a
// 204.
std::string jsonOf(const ClientResult& r) { return r.value ? value::Write(*r.value) : "absent"; }

TEST(HttpServer, KeepAliveChunkedAndPipelined) {
  TestServer s(echo);
  Conn c(s.port());
  // Both %20 and %2F are decoded into path, while rawPath keeps the bytes as sent. The invalid %zz
  // in the query is accepted because the query is handed on raw.
  c.Send("GET /a%20b/c%2Fd?x=%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  // Each echo reply ends with the newline writeJSON appends after the closing brace, which marks
  // where one answer stops.
  std::string first = c.ReadUntil("}\n");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(first.find(R"("path":"/a b/c/d")"), std::string::npos);
  EXPECT_NE(first.find(R"("rawPath":"/a%20b/c%2Fd")"), std::string::npos);
  EXPECT_NE(first.find(R"("query":"x=%zz")"), std::string::npos);
  // Same connection: a chunked body, then a pipelined request behind it.
  c.Send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
         "DELETE /q HTTP/1.1\r\nHost: x\r\n\r\n");
  // The chunks of 3 and 2 bytes join into the 5-byte body "abcde". The DELETE answer follows in
  // the same stream and is taken by the next ReadUntil.
  std::string second = c.ReadUntil("}\n");
  EXPECT_NE(second.find(R"("body":"abcde")"), std::string::npos);
  std::string third = c.ReadUntil("}\n");
  EXPECT_NE(third.find(R"("method":"DELETE")"), std::string::npos);
  // HTTP/1.0 without keep-alive is closed after its answer.
  Conn old(s.port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(old.ReadUntil("}\n").find("HTTP/1.0 200"), std::string::npos);
  EXPECT_TRUE(old.ClosedWithin(2s));
}

TEST(HttpServer, ExpectContinueHeadAndBadTargets) {
  TestServer s(echo);
  Conn c(s.port());
  c.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // With Expect: 100-continue the server sends the interim status before reading the body, and
  // sends nothing more until the four body bytes arrive.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ping");
  EXPECT_NE(c.ReadUntil("}\n").find(R"("body":"ping")"), std::string::npos);

  c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  // HEAD gets the headers, including a Content-Length, but no body bytes.
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);
  // No body follows: the next answer starts right away.
  c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string next = c.ReadUntil("}\n");
  // rfind at position 0 is a prefix test. The reply must begin with its status line, so no stray
  // body from the HEAD sits in front of it.
  EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u);

  Conn bad(s.port());
  bad.Send("GET /x%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  // A malformed escape in the path is refused with 400, unlike the same escape in the query above.
  EXPECT_EQ(bad.ReadUntil("\r\n").rfind("HTTP/1.1 400", 0), 0u);
  Conn garbage(s.port());
  garbage.Send("NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.ReadUntil("\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

TEST(HttpServer, BodyCapAtExactly64MiB) {
  TestServer s(echo);
  // 64 << 20 = 67108864 bytes. The loop sends exactly this many, then one byte more.
  const size_t cap = size_t{64} << 20;
  EXPECT_EQ(cap, 67108864u);
  Client client("http://127.0.0.1:" + std::to_string(s.port()), "", 30s);
  for (size_t n : {cap, cap + 1}) {
    Conn c(s.port());
    c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
    c.Send(std::string(n, 'x'));
    std::string got = c.ReadUntil("}\n", 30s);
    bool exact = n == cap;
    // At the cap the whole body reaches the handler. One byte over, the handler still runs but
    // sees an empty body with tooLarge set.
    EXPECT_NE(got.find(exact ? R"("bodyLen":67108864)" : R"("bodyLen":0)"), std::string::npos);
    EXPECT_NE(got.find(exact ? R"("tooLarge":false)" : R"("tooLarge":true)"), std::string::npos);
  }
  // A chunked body goes past the cap while it is read.
  http::ServerOptions small;
  small.maxBodyBytes = 5;
  TestServer t(echo, small);
  // With maxBodyBytes 5, a single 5-byte chunk fits exactly, while chunks of 3 + 3 = 6 bytes pass
  // the cap partway through the stream.
  for (auto [chunks, too_large] : {std::pair{"5\r\nabcde\r\n0\r\n\r\n", false},
                                   std::pair{"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", true}}) {
    Conn c(t.port());
    c.Send(std::string("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
           chunks);
    std::string got = c.ReadUntil("}\n");
    EXPECT_NE(got.find(too_large ? R"("tooLarge":true)" : R"("tooLarge":false)"),
              std::string::npos);
    // After an over-cap chunked body the connection is not kept for another request.
    if (too_large) {
      EXPECT_TRUE(c.ClosedWithin(2s));
    }
  }
}

// A chunk that does not parse still gets its answer, on a connection that
// then ends; a good chunked body on the same kind of request is not marked.
TEST(HttpServer, MalformedChunkedBodyIsHandedOnMarked) {
  TestServer s(echo);
  // "zz" is not a hex chunk size. "abcXY" puts two extra bytes where the CRLF after the 3-byte
  // chunk must be. The last body is well formed.
  for (auto [chunks, malformed] : {std::pair{"zz\r\n", true}, std::pair{"3\r\nabcXY\r\n0\r\n\r\n", true},
                                   std::pair{"3\r\nabc\r\n0\r\n\r\n", false}}) {
    Conn c(s.port());
    c.Send(std::string("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
           chunks);
    std::string got = c.ReadUntil("}\n");
    EXPECT_NE(got.find("200 OK"), std::string::npos) << chunks;
    EXPECT_NE(got.find(malformed ? R"("malformed":true)" : R"("malformed":false)"),
              std::string::npos)
        << got;
    if (malformed) {
      // The handler gets an empty body, not the bytes that parsed before the fault (here not
      // "abc").
      EXPECT_NE(got.find(R"("bodyLen":0)"), std::string::npos) << got;
      EXPECT_TRUE(c.ClosedWithin(2s));
    }
  }
}

TEST(HttpServer, HeaderAndIdleTimeouts) {
  http::ServerOptions o;
  o.readHeaderTimeout = 200ms;
  o.idleTimeout = 300ms;
  TestServer s(echo, o);
  Conn slow(s.port());
  // The header block never ends, so only readHeaderTimeout (200 ms) can close this connection.
  slow.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slow.ClosedWithin(3s));

  Conn idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("}\n").find("200 OK"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedWithin(3s));
  // The idle close is timed from the end of the answer, so it must take close to idleTimeout (300
  // ms). The 250 ms floor leaves slack for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST(HttpServer, GracefulShutdownWaitsForActiveRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  // The /slow handler blocks on cv until release is set under mu. entered lets the test wait until
  // the request is inside the handler before shutting down.
  TestServer s([&](const http::Request& r, http::Response& w) {
    if (r.path == "/slow") {
      entered = true;
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
    }
    echo(r, w);
  });
  Conn idle(s.port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("}\n");
  Conn busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(1ms);

  // Shutdown runs on another thread because it blocks until the slow request finishes or 5 s pass.
  auto drained = std::async(std::launch::async, [&] { return s.server().Shutdown(5s); });
  // The idle keep-alive connection is closed at once, while the busy one is left to finish.
  EXPECT_TRUE(idle.ClosedWithin(2s));
  EXPECT_TRUE(s.ServeEndedCleanly());
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  std::string answer = busy.ReadUntil("}\n");
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  // A reply finished during shutdown tells the client the connection will not be reused.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  // true means the active request drained within the deadline.
  EXPECT_TRUE(drained.get());
  // No new connections once shut down.
  Client c("http://127.0.0.1:" + std::to_string(s.port()), "", 1s);
  // With the listener closed, a connect is refused, and the client maps that to its not-running
  // code.
  EXPECT_EQ(c.Request("GET", "/").err->Code(), "TANDREL_DAEMON_NOT_RUNNING");
}

TEST(HttpServer, ShutdownDeadlinePassesWhileARequestHangs) {
  std::promise<void> never;
  auto hang = never.get_future().share();
  std::atomic<bool> entered{false};
  // The handler keeps its own copy of the future: it may still be waking up
  // when this test's locals are gone.
  TestServer s([&entered, hang](const http::Request&, http::Response&) {
    entered = true;
    // wait_for caps the hang at 10 s, so the handler thread ends even if set_value is never
    // reached.
    hang.wait_for(10s);
  });
  Conn busy(s.port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  // Shutdown gives up after 200 ms and reports false. The 2 s bound checks that it did not wait on
  // the handler.
  EXPECT_FALSE(s.server().Shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Close drops the remaining connection without waiting for the handler, which is still blocked.
  s.server().Close();
  EXPECT_TRUE(busy.ClosedWithin(2s));
  // Lets the handler's wait return now instead of after its 10 s limit.
  never.set_value();
}

TEST(Listen, PortsInUseOutOfRangeAndChosen) {
  http::Listener a;
  http::ListenError e;
  // Port 0 asks the kernel for a free port, which is reported back in a.port.
  ASSERT_TRUE(http::Listen("127.0.0.1", 0, &a, &e));
  EXPECT_GT(a.port, 0);
  http::Listener b;
  // a still holds that port, so a second bind fails with errno EADDRINUSE.
  EXPECT_FALSE(http::Listen("127.0.0.1", a.port, &b, &e));
  EXPECT_EQ(e.err, EADDRINUSE);
  // A port above 65535 is refused with err 0 and a text message instead of an errno. Port -1 is
  // refused too.
  EXPECT_FALSE(http::Listen("127.0.0.1", 70000, &b, &e));
  EXPECT_EQ(e.err, 0);
  EXPECT_EQ(e.text, "listen tcp 127.0.0.1:70000: invalid port");
  EXPECT_FALSE(http::Listen("127.0.0.1", -1, &b, &e));
  close(a.fd);
  http::Listener v6;
  // IPv6 loopback may be unavailable on the host, so the result is not asserted; the socket is
  // only closed on success.
  if (http::Listen("::1", 0, &v6, &e)) close(v6.fd);
}

TEST(DaemonBaseURL, Table) {
  struct Case {
    const char* bind;
    const char* want;
  };
  const Case cases[] = {{"", "http://127.0.0.1:18365"},
                        {"0.0.0.0", "http://127.0.0.1:18365"},
                        {"::", "http://127.0.0.1:18365"},
                        {"::1", "http://[::1]:18365"},
                        {"localhost", "http://localhost:18365"},
                        {"Example.LAN", "http://Example.LAN:18365"}};
  for (const auto& c : cases) EXPECT_EQ(daemonBaseURL(c.bind, 18365), c.want) << c.bind;
}

TEST(Client, AnswersAndHeaders) {
  TestServer s([](const http::Request& r, http::Response& w) {
    if (r.path == "/empty") {
      w.status = 204;
    } else if (r.path == "/text") {
      w.body = "plain words";
    } else if (r.path == "/array") {
      w.body = "[1,\"a\"]";
    } else if (r.path == "/missing") {
      writeJSON(w, 404, errBody("TANDREL_NOT_FOUND", "未知路径：/missing"));
    } else if (r.path == "/forbidden") {
      writeJSON(w, 403, errBody("X", "no"));
    } else if (r.path == "/unauth") {
      w.status = 401;
    } else {
      echo(r, w);
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  Client open(base, "");
  auto r = open.Request("GET", "/echo?x=1");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 200);
  // A client with an empty token sends no Authorization header, and a GET with no body sends no
  // Content-Type.
  EXPECT_EQ(r.value->Find("hasAuth")->AsBool(), false);
  EXPECT_EQ(r.value->Find("contentType")->AsString(), "");
  EXPECT_EQ(r.value->Find("query")->AsString(), "x=1");

  Client authed(base, "tok");
  value::Value body = value::Value::Map();
  body.Set("a", "<&>");
  r = authed.Request("POST", "/echo", &body);
  EXPECT_EQ(r.value->Find("auth")->AsString(), "Bearer tok");
  EXPECT_EQ(r.value->Find("contentType")->AsString(), "application/json");
  // The request body is written as compact JSON with < & > left unescaped.
  EXPECT_EQ(r.value->Find("body")->AsString(), R"({"a":"<&>"})");

  r = open.Request("GET", "/empty");
  EXPECT_EQ(r.status, 204);
  // A 204 gives neither a value nor an error.
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(r.err);
  // A body that is not JSON comes back as a JSON string value, while a JSON array is kept as an
  // array.
  EXPECT_EQ(jsonOf(open.Request("GET", "/text")), "\"plain words\"");
  EXPECT_EQ(jsonOf(open.Request("GET", "/array")), "[1,\"a\"]");
  r = open.Request("GET", "/missing");
  // A 404 with a JSON body is an ordinary answer, not a client error. The 403 and 401 below become
  // errors whose details hold only the status.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(jsonOf(r), R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：/missing"},"ok":false})");
  for (auto [path, status] : {std::pair{"/forbidden", 403}, std::pair{"/unauth", 401}}) {
    r = open.Request("GET", path);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Code(), "TANDREL_UNAUTHORIZED");
    EXPECT_EQ(r.err->Message(), "daemon 拒绝鉴权（token 不一致）");
    EXPECT_EQ(value::Write(r.err->Details()), "{\"status\":" + std::to_string(status) + "}");
    EXPECT_EQ(r.status, status);
  }
  // A path that would change the address, and requests that cannot be built.
  for (const char* p : {"", "echo", "@evil.example/x", ":1/x"}) {
    r = open.Request("GET", p);
    ASSERT_TRUE(r.err) << p;
    EXPECT_EQ(r.err->Code(), "TANDREL_INVALID_ARGUMENT") << p;
    EXPECT_EQ(r.status, 0);
  }
  // A space in the method, an empty method, a bad escape and a newline in the path all fail while
  // the request is built, and leave the details empty.
  for (auto [m, p] : {std::pair{"GE T", "/x"}, std::pair{"", "/x"}, std::pair{"GET", "/a%zz"},
                      std::pair{"GET", "/a\nb"}}) {
    r = open.Request(m, p);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Code(), "TANDREL_NETWORK_ERROR");
    EXPECT_EQ(r.err->Message(), "构造请求失败");
    EXPECT_EQ(r.err->Details().size(), 0u);
  }
  r = open.Request("GET", "/sp ace#frag");
  // The fragment is not sent, and the space reaches the server, which decodes it back to "/sp
  // ace".
  EXPECT_EQ(r.value->Find("path")->AsString(), "/sp ace");
}

TEST(Client, TimeoutAndRefusal) {
  // Accepted by the kernel, never answered.
  http::Listener mute;
  http::ListenError e;
  ASSERT_TRUE(http::Listen("127.0.0.1", 0, &mute, &e));
  std::string base = "http://127.0.0.1:" + std::to_string(mute.port);
  auto t0 = std::chrono::steady_clock::now();
  // The 300 ms client timeout ends the wait; the 3 s check only bounds it.
  auto r = Client(base, "", 300ms).Request("GET", "/health");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Code(), "TANDREL_DAEMON_UNRESPONSIVE");
  EXPECT_EQ(r.err->Message(), "daemon 响应超时（进程可能仍在运行，只是繁忙）");
  EXPECT_EQ(r.err->Details().Find("hint")->AsString(), "稍后重试；持续超时再考虑 tandrel daemon restart");
  EXPECT_EQ(r.err->Details().Find("baseUrl")->AsString(), base);
  EXPECT_EQ(r.status, 0);
  close(mute.fd);

  // With the listener closed the port refuses connections. This maps to the not-running code, and
  // the system error text is carried as cause.
  r = Client(base, "").Request("GET", "/health");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Code(), "TANDREL_DAEMON_NOT_RUNNING");
  EXPECT_EQ(r.err->Message(), "daemon 未启动或无响应");
  EXPECT_EQ(r.err->Details().Find("hint")->AsString(), "先执行 tandrel daemon start");
  EXPECT_NE(r.err->Details().Find("cause")->AsString().find("Connection refused"),
            std::string::npos);
}

TEST(Client, AssertRunningReportsStaleness) {
  testing::TempDir d;
  auto p = paths::ForRoot(d.path(), "default");
  // Empty content writes no file, and "{bad" cannot be parsed; both report stale false. A lock
  // that parses but names pid 0, which is never alive, is stale.
  for (auto [content, stale] : {std::pair{"", false}, std::pair{"{bad", false},
                                std::pair{R"({"pid":0,"bind":"::","port":1})", true}}) {
    if (*content) testing::WriteFile(p.DaemonLock, content);
    auto r = AssertRunning(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), "TANDREL_DAEMON_NOT_RUNNING");
    EXPECT_EQ(r.error().Message(), "daemon 未运行");
    EXPECT_EQ(r.error().Details().Find("stale")->AsBool(), stale) << content;
  }
  // A lock naming this test process is seen as alive, so AssertRunning succeeds.
  testing::WriteFile(p.DaemonLock, "{\"pid\":" + std::to_string(getpid()) + "}");
  EXPECT_TRUE(AssertRunning(p).ok());
}

TEST(Answers, HelpersAndBodyDecoding) {
  http::Response w;
  writeJSON(w, 201, errBody("C", "<b>&"));
  EXPECT_EQ(w.status, 201);
  // writeJSON appends a newline after the JSON, keeps < > & unescaped, and puts the content type
  // first among the headers.
  EXPECT_EQ(w.body, "{\"error\":{\"code\":\"C\",\"message\":\"<b>&\"},\"ok\":false}\n");
  EXPECT_EQ(w.headers[0].value, "application/json");
  EXPECT_EQ(value::Write(gatewayOK(value::Value::List())), R"({"data":[],"ok":true})");
  EXPECT_EQ(value::Write(gatewayErr("METHOD_NOT_FOUND", "x")),
            R"({"error":{"code":"METHOD_NOT_FOUND","message":"x"},"ok":false})");

  struct Case {
    std::string body;
    bool too_large;
    bool ok;
    const char* message;
  };
  // Empty and null bodies succeed, and unknown keys are accepted. A non-object, trailing text or
  // truncated JSON fails with 400. bodyTooLarge fails with its own message even when the body is
  // empty.
  const Case cases[] = {
      {"", false, true, ""},
      {"null", false, true, ""},
      {R"({"a":1,"unknown":true})", false, true, ""},
      {"[1]", false, false, "请求体不是合法 JSON"},
      {R"({"a":1} x)", false, false, "请求体不是合法 JSON"},
      {"{", false, false, "请求体不是合法 JSON"},
      {"", true, false, "读取请求体失败"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.body = c.body;
    r.bodyTooLarge = c.too_large;
    http::Response out;
    value::Value target = value::Value::Map();
    EXPECT_EQ(decodeBody(out, r, &target), c.ok) << c.body;
    if (c.ok) continue;
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(out.body, value::Write(errBody("INVALID_PARAMS", c.message)) + "\n");
  }

  // Valid %XX escapes are decoded, %2F included, while + stays literal.
  EXPECT_EQ(decodePathSeg("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(decodePathSeg("a+b"), "a+b");
  // A trailing lone %, or any invalid escape, returns the whole segment unchanged. In "%zz%41"
  // even the valid %41 is left encoded.
  EXPECT_EQ(decodePathSeg("100%"), "100%");
  EXPECT_EQ(decodePathSeg("%zz%41"), "%zz%41");
}

}  // namespace
}  // namespace tn::daemon
