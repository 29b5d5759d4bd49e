// The relay tunnels of a real daemon against a test relay on loopback: the
// dial, heartbeat, relayed calls and their answers, reconnects, status files,
// and the close reasons of a key change and of shutdown.

#include <gtest/gtest.h>
#include <signal.h>

#include "test/support/fake_relay.hpp"
#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/test_ca.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

// Every wait in these tests shares this bound: 60 seconds when kSanitized is set, otherwise 20.
constexpr auto kLimit = std::chrono::seconds(kSanitized ? 60 : 20);

// Each test gets a fresh Home and its own FakeRelay. SetUp points the daemon config at the relay's
// URL with a 50 ms reconnect back-off, so drops and manual reconnects are redialled almost at
// once.
class RelayE2E : public ::testing::Test {
 protected:
  Home h;
  FakeRelay relay;

  void SetUp() override {
    // The daemon port is given as 0 and the auth token inline. The relay URL is spliced between
    // raw-string pieces, so it must not contain a double quote.
    WriteFile(h.Profile() + "/config.json",
              R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"url":")" +
                  relay.URL() + R"(","reconnectBackoffMs":50}})");
    keys("tnk-work-key-1");
  }
  // Replaces the whole credentials file under the home root with one default key labelled work.
  // Calling it again before a reload is how the key-change case is staged.
  void keys(const std::string& key) {
    WriteFile(h.root() + "/credentials.json",
              R"({"apiKeys":[{"label":"work","key":")" + key + R"(","default":true}]})");
  }
  // The first text message on any connection that holds the needle.
  std::string waitText(const std::string& needle) {
    std::string found;
    // Every poll rescans the texts of every connection, old or new, so a match may come from any
    // of them. On timeout found stays empty, and the caller's comparison fails.
    WaitFor(
        [&] {
          for (const auto& c : relay.Conns())
            for (const auto& t : c.texts)
              if (t.find(needle) != std::string::npos) {
                found = t;
                return true;
              }
          return false;
        },
        kLimit);
    return found;
  }
  // Index of the newest open connection, waiting for the n-th one.
  size_t waitOpen(size_t n) {
    // The n-th connection must both exist (Count() >= n) and still be open. n counts from 1 and
    // the result is an index from 0, so waitOpen(3) returns 2.
    EXPECT_TRUE(WaitFor([&] { return relay.Count() >= n && relay.Conns()[n - 1].open; }, kLimit))
        << "connection " << n;
    return n - 1;
  }
  Value run(const std::vector<std::string>& args) { return h.Run(args).Json(); }
  // Reads the tunnel's status file. When the file is missing or is not a JSON object the result is
  // "", so a wait for a given state just keeps polling.
  std::string state() {
    Value v;
    value::Parse(ReadFile(h.Profile() + "/state/tunnels/work.json"), &v);
    return v.IsObject() ? v.Find("state")->AsString() : "";
  }
};

TEST_F(RelayE2E, TunnelServesRelayedCallsAndReconnects) {
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  size_t c0 = waitOpen(1);
  // auto makes a copy of the connection record, so conn holds the dial target as it was at this
  // point.
  auto conn = relay.Conns()[c0];
  // The dial path carries the default key as the apiKey query parameter.
  EXPECT_EQ(conn.target, "/message/messages/ws/plugin?apiKey=tnk-work-key-1");
  // Waits until the connection has at least one text and at least one counted ping. The first text
  // is then expected to be the literal heartbeat "ping".
  ASSERT_TRUE(WaitFor([&] {
    auto c = relay.Conns()[c0];
    return !c.texts.empty() && c.pings >= 1;
  }, kLimit));
  EXPECT_EQ(relay.Conns()[c0].texts[0], "ping");
  ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kLimit));
  // The status file is written readable and writable by its owner only.
  EXPECT_EQ(FileMode(h.Profile() + "/state/tunnels/work.json"), 0600);

  // A gateway call and a proxied request, both filed under the tunnel's label.
  relay.Send(c0, R"({"type":"req","id":"r1","method":"wake"})");
  EXPECT_EQ(waitText(R"("id":"r1")"),
            R"({"type":"res","id":"r1","ok":true,"payload":{"ok":true,"woken":true}})");
  relay.Send(c0,
             R"({"type":"req","id":"r2","method":"notifications.push","params":{"items":[{"id":"n1","app":"微信","title":"t","body":"via req","timestamp":"2026-03-05T09:00:00+08:00"}]}})");
  EXPECT_EQ(waitText(R"("id":"r2")"), R"({"type":"res","id":"r2","ok":true})");
  // An unknown method gets an answer with ok false and METHOD_NOT_FOUND; it is not dropped.
  relay.Send(c0, R"({"type":"req","id":"r3","method":"no.such"})");
  EXPECT_NE(waitText(R"("id":"r3")").find(R"("ok":false,"error":{"code":"METHOD_NOT_FOUND")"),
            std::string::npos);
  // A request frame is a proxied HTTP call. It carries its own Authorization header, yet the
  // answer below is status 200 with one item ingested.
  relay.Send(c0,
             R"({"type":"request","id":"q1","method":"POST","path":"/api/message/messageBridge/send",)"
             R"("headers":{"Content-Type":"application/json","Authorization":"Bearer nope"},)"
             R"("body":"{\"notifications\":[{\"id\":\"n2\",\"app\":\"微信\",\"title\":\"t\",\"body\":\"via request\",\"timestamp\":\"2026-03-05T09:01:00+08:00\"}]}"})");
  std::string pr = waitText(R"("id":"q1")");
  Value f;
  ASSERT_TRUE(value::Parse(pr, &f)) << pr;
  EXPECT_EQ(f.Find("type")->AsString(), "proxy_response");
  EXPECT_EQ(f.Find("status")->AsInt(), 200);
  // Header names in the proxy_response come back lower-cased.
  EXPECT_EQ(f.Find("headers")->Find("content-type")->AsString(), "application/json");
  EXPECT_NE(f.Find("body")->AsString().find(R"("ingested":1)"), std::string::npos) << pr;
  // This frame has no method and an unknown path, yet a proxied answer still arrives, with status
  // 404.
  relay.Send(c0, R"({"type":"request","id":"q2","path":"/nowhere"})");
  EXPECT_NE(waitText(R"("id":"q2")").find(R"("status":404)"), std::string::npos);
  // A ws_open to a local path that cannot be reached is answered with close code 1011 and a reason
  // starting "failed to connect: ".
  relay.Send(c0, R"({"type":"ws_open","id":"w1","path":"/ws"})");
  EXPECT_NE(waitText(R"("id":"w1")").find(R"("code":1011,"reason":"failed to connect: )"),
            std::string::npos);
  // Both stored items are found: n1 from the req push and n2 from the proxied send. Each is tagged
  // with the tunnel's label work.
  Value found = run({"notification", "search", "--app", "微信"});
  ASSERT_EQ(found.size(), 2u) << value::Write(found);
  for (const Value& n : found.items()) EXPECT_EQ(n.Find("clientLabel")->AsString(), "work");

  // The commands see the tunnel.
  Value t = run({"tunnel", "status"});
  EXPECT_EQ(t.Find("mode")->AsString(), "relay");
  EXPECT_TRUE(t.Find("connected")->AsBool());
  ASSERT_EQ(t.Find("tunnels")->size(), 1u);
  Value one = t.Find("tunnels")->items()[0];
  EXPECT_EQ(one.Find("label")->AsString(), "work");
  EXPECT_TRUE(one.Find("default")->AsBool());
  EXPECT_EQ(one.Find("url")->AsString(), relay.URL());

  // The relay drops the connection: the tunnel comes back.
  relay.Drop(c0);
  size_t c1 = waitOpen(2);
  ASSERT_TRUE(WaitFor([&] { return run({"tunnel", "status"}).Find("connected")->AsBool(); }, kLimit));
  // A manual reconnect lists the labels it touched. It closes the current connection with reason
  // manual-reconnect and dials a third time.
  Value r = run({"tunnel", "reconnect", "--client", "work"});
  EXPECT_EQ(value::Write(*r.Find("labels")), R"(["work"])");
  EXPECT_TRUE(WaitFor([&] { return relay.Conns()[c1].closeReason == "manual-reconnect"; }, kLimit));
  size_t c2 = waitOpen(3);

  // A changed key restarts the tunnel with its reason and the new key.
  keys("tnk-work-key-2");
  r = run({"daemon", "reload"});
  EXPECT_EQ(value::Write(*r.Find("restarted")), R"(["work"])") << value::Write(r);
  EXPECT_TRUE(WaitFor([&] { return relay.Conns()[c2].closeReason == "key-changed"; }, kLimit));
  size_t c3 = waitOpen(4);
  EXPECT_EQ(relay.Conns()[c3].target, "/message/messages/ws/plugin?apiKey=tnk-work-key-2");

  // The log shows the dial with the key cut short to "tnk-work...". Both keys begin with
  // "tnk-work-key", so its absence proves neither full key was logged.
  std::string log = ReadFile(h.Profile() + "/logs/daemon.log");
  EXPECT_NE(log.find("[tunnel:work] Relay tunnel: connecting to " + relay.URL() + "?apiKey=tnk-work..."),
            std::string::npos) << log;
  EXPECT_NE(log.find("Relay tunnels applied: started=[work] unchanged=[]"), std::string::npos);
  EXPECT_EQ(log.find("tnk-work-key"), std::string::npos);

  // SIGTERM gives exit code 0, a close frame with the normal code 1000 and reason signal, and a
  // final state of stopped in the status file.
  EXPECT_EQ(d.End(SIGTERM), 0);
  EXPECT_TRUE(relay.Conns()[c3].closeReceived);
  EXPECT_EQ(relay.Conns()[c3].closeCode, 1000);
  EXPECT_EQ(relay.Conns()[c3].closeReason, "signal");
  EXPECT_EQ(state(), "stopped");
}

// Stopping through the HTTP stop route closes the tunnel with its own reason, stop-endpoint,
// rather than signal.
TEST_F(RelayE2E, StopEndpointClosesWithItsReason) {
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  size_t c0 = waitOpen(1);
  ASSERT_TRUE(WaitFor([&] { return run({"tunnel", "status"}).Find("connected")->AsBool(); }, kLimit));
  Value s = run({"api", "POST", "/daemon/stop"});
  EXPECT_TRUE(s.Find("ok")->AsBool());
  EXPECT_TRUE(WaitFor([&] { return relay.Conns()[c0].closeReason == "stop-endpoint"; }, kLimit));
  EXPECT_EQ(d.End(0), 0);
}

// A relay that keeps its socket open and says "pong" but reads nothing.
class StalledRelayE2E : public ::testing::Test {
 protected:
  Home h;
  // h is declared first, so it is built before the relay. The relay is built from the options
  // stalling() returns.
  FakeRelay relay{stalling()};

  // Only stall is set: per the class comment, the relay keeps the socket open and says pong but
  // never reads.
  static FakeRelay::Options stalling() {
    FakeRelay::Options o;
    o.stall = true;
    return o;
  }
  // A 1 s heartbeat lets a stuck write be noticed quickly. The 6000 ms back-off keeps the
  // disconnected state visible long enough to be polled.
  void SetUp() override {
    // The long back-off keeps the disconnected state in view for a while.
    WriteFile(h.Profile() + "/config.json",
              R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"url":")" +
                  relay.URL() + R"(","heartbeatSec":1,"reconnectBackoffMs":6000}})");
    WriteFile(h.root() + "/credentials.json",
              R"({"apiKeys":[{"label":"work","key":"tnk-work-key-1","default":true}]})");
  }
  // Returns the whole status object, or an empty Value when the file is missing or not an object,
  // so field() then yields "".
  Value status() {
    Value v;
    value::Parse(ReadFile(h.Profile() + "/state/tunnels/work.json"), &v);
    return v.IsObject() ? v : Value();
  }
  Value run(const std::vector<std::string>& args) { return h.Run(args).Json(); }
  // Returns "" for a non-object, a missing field or a value that is not a string.
  std::string field(const Value& v, const std::string& name) {
    const Value* f = v.IsObject() ? v.Find(name) : nullptr;
    return f && f->IsString() ? f->AsString() : "";
  }
};

TEST_F(StalledRelayE2E, LocalCallsStayPromptAndTheTunnelIsDialledAgain) {
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(WaitFor([&] { return field(status(), "state") == "connected"; }, kLimit));

  // A relayed call whose answer is far larger than the windows can hold.
  relay.Send(0, R"({"type":"req","id":"big","method":"health","params":{"echo":")" +
                    std::string(16 << 20, 'x') + R"("}})");
  // Waits until more than 32 << 10 = 32,768 bytes sit unread at the relay, which shows the daemon
  // is already stuck writing.
  ASSERT_TRUE(WaitFor([&] { return relay.Unread(0) > (32u << 10); }, kLimit));

  // The result is stored and answered at once; its status event waits in
  // the tunnel's queue instead of in the route.
  auto began = std::chrono::steady_clock::now();
  // A local gateway call on the daemon's own port. It must answer 200 with the stored recordingId
  // while the tunnel's write is blocked.
  HttpAnswer a = HttpCall("127.0.0.1", d.port(), "POST", "/gateway/recordings.result.write",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer gw-tok"}},
                          R"({"recordingId":"r1","summary":{"markdown":"stored"}})");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(a.status, 200) << a.body;
  Value ans = a.Json();
  EXPECT_TRUE(ans.Find("ok")->AsBool()) << a.body;
  EXPECT_EQ(ans.Find("data")->Find("recordingId")->AsString(), "r1") << a.body;
  // The bound is 1 s, or 3 s when sanitized, so the blocked tunnel write must not hold up this
  // route.
  EXPECT_LT(took, kSanitized ? 3s : 1s);

  // The write's deadline ends the connection, with its reason on record.
  Value down;
  // down keeps the last status seen, so its fields can be checked after the wait ends.
  ASSERT_TRUE(WaitFor([&] {
    down = status();
    return field(down, "state") == "disconnected";
  }, kLimit)) << value::Write(status());
  // rfind(prefix, 0) == 0 is a starts-with check. The reason must begin "write-timeout
  // pendingMs="; the number after it is not checked.
  EXPECT_EQ(field(down, "lastDisconnectReason").rfind("write-timeout pendingMs=", 0), 0u)
      << value::Write(down);
  Value t = run({"tunnel", "status"});
  EXPECT_FALSE(t.Find("connected")->AsBool()) << value::Write(t);

  // After the back-off the tunnel is dialled again.
  ASSERT_TRUE(WaitFor([&] { return relay.Count() >= 2 && relay.Conns()[1].open; }, kLimit));
  ASSERT_TRUE(WaitFor([&] { return field(status(), "state") == "connected"; }, kLimit));
  EXPECT_TRUE(WaitFor([&] { return run({"tunnel", "status"}).Find("connected")->AsBool(); }, kLimit));
  std::string log = ReadFile(h.Profile() + "/logs/daemon.log");
  EXPECT_NE(log.find("[tunnel:work] Relay tunnel disconnected; cleaning local WS channels: "
                     "write-timeout pendingMs="),
            std::string::npos);
  EXPECT_EQ(d.End(SIGTERM), 0);
}

// The TLS library is opened by the daemon when a wss tunnel first dials: the
// tunnel connects once the test CA is trusted and serves a relayed call.
TEST(RelaySecureE2E, WssTunnelConnectsWithTheTrustedCA) {
  Home h;
  TempDir dir;
  FakeRelay::Options o;
  o.tls = true;
  o.ca = MakeTestCA(dir.path());
  FakeRelay relay(o);
  // The CA file is put into the Home's environment before the daemon is built from h, so the
  // daemon it starts trusts the test CA.
  h.env["SSL_CERT_FILE"] = o.ca.caFile;
  WriteFile(h.Profile() + "/config.json",
            R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"url":")" +
                relay.URL() + R"(","reconnectBackoffMs":50}})");
  WriteFile(h.root() + "/credentials.json",
            R"({"apiKeys":[{"label":"work","key":"tnk-work-key-1","default":true}]})");
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(WaitFor([&] { return relay.Count() >= 1 && relay.Conns()[0].open; }, kLimit));
  relay.Send(0, R"({"type":"req","id":"r1","method":"wake"})");
  std::string answer;
  // Keeps the last text that matches and stops polling once any has been found.
  WaitFor(
      [&] {
        auto conn = relay.Conns()[0];
        for (const auto& t : conn.texts)
          if (t.find(R"("id":"r1")") != std::string::npos) answer = t;
        return !answer.empty();
      },
      kLimit);
  EXPECT_EQ(answer, R"({"type":"res","id":"r1","ok":true,"payload":{"ok":true,"woken":true}})");
  EXPECT_EQ(d.End(SIGTERM), 0);
}

}  // namespace
}  // namespace tn::testing
