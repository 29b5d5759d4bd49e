// The tunnel client and the supervisor against the test relay on loopback.

#include <gtest/gtest.h>

#include <thread>

#include "internal/relay/client.hpp"
#include "internal/relay/supervisor.hpp"
#include "internal/text/text.hpp"
#include "test/support/fake_relay.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::WaitFor;

// Records each line with its level in front, for example "INFO [tunnel:home] Relay tunnel
// started". The mutex is needed because client threads log while the test thread calls has.
struct memLogger : Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  }
  void Debug(const std::string& l) override { add("DEBUG " + l); }
  void Error(const std::string& l) override { add("ERROR " + l); }
  void Info(const std::string& l) override { add("INFO " + l); }
  void Warn(const std::string& l) override { add("WARN " + l); }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// The reasons a client gives for its disconnects, in order.
struct dropLog {
  std::mutex mu;
  std::vector<std::string> reasons;
  void watch(Client& c) {
    c.OnDisconnected([this](const std::string& r) {
      std::lock_guard<std::mutex> l(mu);
      reasons.push_back(r);
    });
  }
  bool any() {
    std::lock_guard<std::mutex> l(mu);
    return !reasons.empty();
  }
  std::string first() {
    std::lock_guard<std::mutex> l(mu);
    return reasons.empty() ? std::string() : reasons[0];
  }
};

// Reads the "state" field of a tunnel status file; a missing, unparseable or non-object file gives
// an empty string.
std::string stateOf(const std::string& path) {
  value::Value v;
  if (!value::Parse(testing::ReadFile(path), &v) || !v.IsObject()) return "";
  return v.Find("state")->AsString();
}

// The credential is given with surrounding spaces and a Bearer prefix, yet the first test finds
// only the bare key in the dialled target. The 50 ms backoff keeps reconnects quick, and the
// heartbeat is in seconds.
std::shared_ptr<Client> newClient(const std::string& url, const std::string& status,
                                  std::shared_ptr<Logger> log, long long heartbeat = 10) {
  ClientOptions o;
  o.TunnelURL = url;
  o.Credentials = [] { return errs::Result<Credential>(relayCredential(" Bearer tnk-secret-key ")); };
  o.HeartbeatSec = heartbeat;
  o.ReconnectBackoffMs = 50;
  o.StatusFilePath = status;
  o.Log = std::move(log);
  return std::make_shared<Client>(std::move(o));
}

TEST(Tunnel, ConnectsBeatsReconnectsAndStops) {
  FakeRelay relay;
  testing::TempDir dir;
  auto log = std::make_shared<memLogger>();
  std::string status = dir / "state/tunnels/work.json";
  auto c = newClient(relay.URL() + "?v=1", status, log);
  std::mutex mu;
  std::vector<std::string> got, drops;
  c->OnInbound([&](const Frame& f) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(stringField(f, "id"));
    if (stringField(f, "id") == "boom") throw std::runtime_error("bad frame");
  });
  c->OnDisconnected([&](const std::string& r) {
    std::lock_guard<std::mutex> l(mu);
    drops.push_back(r);
  });
  // Before Start there is no socket, so this is dropped and logged as the warning checked below.
  c->Send(value::Value("before"));  // not connected: dropped
  c->Start();
  // Waits for the first connection and at least one ping frame on it.
  ASSERT_TRUE(WaitFor([&] { return relay.Count() == 1 && relay.Conns()[0].pings >= 1; }, 15s));
  auto conn = relay.Conns()[0];
  // The key travels as the apiKey query parameter next to the configured v=1, and the loop below
  // checks that no Authorization or Cookie header is sent.
  EXPECT_EQ(conn.target, "/message/messages/ws/plugin?apiKey=tnk-secret-key&v=1");
  for (const auto& [k, v] : conn.headers) {
    EXPECT_NE(text::AsciiLower(k), "authorization");
    EXPECT_NE(text::AsciiLower(k), "cookie");
  }
  ASSERT_TRUE(WaitFor([&] { return !relay.Conns()[0].texts.empty(); }));
  EXPECT_EQ(relay.Conns()[0].texts[0], "ping");
  EXPECT_TRUE(c->Status().Connected);
  EXPECT_EQ(c->Status().URL, relay.URL() + "?v=1");
  EXPECT_EQ(stateOf(status), "connected");
  // The status file is readable and writable by its owner only.
  EXPECT_EQ(testing::FileMode(status), 0600);
  // In the log the key is cut to its first eight characters plus "...", and the full key never
  // appears.
  EXPECT_TRUE(log->has("INFO Relay tunnel: connecting to " + relay.URL() + "?apiKey=tnk-secr...&v=1"));
  EXPECT_FALSE(log->has("tnk-secret-key"));
  EXPECT_TRUE(log->has("WARN Relay tunnel: sendRaw skipped, ws not open"));

  // Frames in; a failing handler is contained; pong and junk are not frames.
  relay.Send(0, "pong");
  // Of these four messages only the two JSON frames reach the handler. The exception thrown for
  // boom is caught and logged as an ERROR, and the next frame still arrives.
  relay.Send(0, "ping");
  relay.Send(0, R"({"type":"x","id":"boom"})");
  relay.Send(0, R"({"type":"x","id":"after"})");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"boom", "after"}));
  EXPECT_TRUE(log->has("ERROR Relay tunnel: handler panic: bad frame"));
  EXPECT_TRUE(log->has("WARN Relay tunnel: received invalid frame, ignoring"));
  c->Send(value::Value("<out>"));
  ASSERT_TRUE(WaitFor([&] { return relay.Conns()[0].texts.size() >= 2; }));
  EXPECT_EQ(relay.Conns()[0].texts[1], R"("\u003cout\u003e")");

  // The relay drops the connection: reported, then dialled again.
  relay.Drop(0);
  // After the drop the client dials again, so the relay gets a second connection.
  ASSERT_TRUE(WaitFor([&] { return relay.Count() == 2 && relay.Conns()[1].open; }, 15s));
  ASSERT_TRUE(WaitFor([&] { return c->Status().Connected; }));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(drops.size(), 1u);
    // The single reported reason starts with "read failed: ".
    EXPECT_EQ(drops[0].rfind("read failed: ", 0), 0u) << drops[0];
  }
  // The first retry waits the 50 ms backoff, and the attempt counter returns to 0 once the client
  // is connected again.
  EXPECT_TRUE(log->has("INFO Relay tunnel: reconnecting in 50ms (attempt 1)"));
  EXPECT_EQ(c->Status().ReconnectAttempt, 0);

  c->Stop("removed");
  ASSERT_TRUE(WaitFor([&] { return relay.Conns()[1].closeReceived; }));
  // Stop closes with the normal code 1000 and the given reason, and leaves a stopped status file.
  EXPECT_EQ(relay.Conns()[1].closeCode, 1000);
  EXPECT_EQ(relay.Conns()[1].closeReason, "removed");
  EXPECT_EQ(stateOf(status), "stopped");
  c->Stop("again");  // returns at once and writes nothing
  EXPECT_EQ(stateOf(status), "stopped");
  EXPECT_FALSE(c->Status().Connected);
}

// With a 1 s heartbeat, a relay that never answers is dropped with a heartbeat-timeout reason. A
// relay that refuses the upgrade with 401 leaves the HTTP status in LastDisconnectReason. The
// client keeps retrying, so ReconnectAttempt reaches at least 1.
TEST(Tunnel, SilentRelayTimesOutAndRefusalsCarryTheStatus) {
  FakeRelay::Options silent;
  silent.silent = true;
  FakeRelay relay(silent);
  auto log = std::make_shared<memLogger>();
  dropLog drops;
  auto c = newClient(relay.URL(), "", log, 1);
  drops.watch(*c);
  c->Start();
  ASSERT_TRUE(WaitFor([&] { return drops.any(); }, 20s));
  EXPECT_EQ(drops.first().rfind("heartbeat-timeout idleMs=", 0), 0u) << drops.first();
  c->Stop("removed");

  FakeRelay::Options refuse;
  refuse.refuseStatus = 401;
  FakeRelay refusing(refuse);
  auto r = newClient(refusing.URL(), "", log);
  r->Start();
  ASSERT_TRUE(WaitFor([&] { return !r->Status().LastDisconnectReason.empty(); }, 15s));
  EXPECT_EQ(r->Status().LastDisconnectReason,
            "websocket dial failed: websocket: bad handshake (401 Unauthorized)");
  EXPECT_GE(r->Status().ReconnectAttempt, 1);
  r->Stop("removed");
}

// A relay that stops reading: the big message sits in a full window.
struct stalledWrite {
  // The thread writes 16 MiB (16 << 20 bytes) in one call. The destructor joins it, so each scope
  // using this waits until the write returns, which here happens only after the connection is
  // closed.
  std::thread t;
  explicit stalledWrite(std::shared_ptr<Client> c)
      : t([c] { c->SendRaw(std::string(16 << 20, 'x')); }) {}
  ~stalledWrite() { t.join(); }
};

TEST(Tunnel, ABlockedWriteNeverWedgesTheTunnel) {
  // It keeps saying "pong": the write's deadline ends the connection, and
  // events pushed meanwhile wait in the tunnel's queue, never in the caller.
  {
    FakeRelay::Options o;
    o.stall = true;
    FakeRelay relay(o);
    testing::TempDir dir;
    auto log = std::make_shared<memLogger>();
    dropLog drops;
    auto c = newClient(relay.URL(), dir / "work.json", log, 1);
    drops.watch(*c);
    c->Start();
    ASSERT_TRUE(WaitFor([&] { return c->Status().Connected; }, 15s));
    {
      stalledWrite big(c);
      // More than 32 KiB (32 << 10 bytes) unread at the relay shows that the write is stuck in the
      // socket.
      ASSERT_TRUE(WaitFor([&] { return relay.Unread(0) > (32u << 10); }, 20s));
      // Posting 1000 events while the write is blocked overflows the tunnel's queue. Post still
      // returns to the test thread, and the oldest event is dropped with a warning.
      for (int i = 0; i < 1000; ++i) c->Post(eventFrame("recording.status", value::Value(i)));
      EXPECT_TRUE(log->has("WARN Relay tunnel: event queue full, dropped oldest event=recording.status"));
      ASSERT_TRUE(WaitFor([&] { return drops.any(); }, 20s));
    }
    // The write deadline ends this connection rather than the heartbeat, since the relay keeps
    // sending pong.
    EXPECT_EQ(drops.first().rfind("write-timeout pendingMs=", 0), 0u) << drops.first();
    EXPECT_TRUE(log->has("WARN Relay tunnel: sendRaw failed: i/o timeout"));
    // The client then reconnects, so the relay sees a second connection.
    EXPECT_TRUE(WaitFor([&] { return relay.Count() == 2 && c->Status().Connected; }, 15s));
    c->Stop("removed");
    EXPECT_EQ(stateOf(dir / "work.json"), "stopped");
  }
  // It sends nothing at all: the heartbeat still finds it idle while the
  // write waits for a deadline far away.
  {
    FakeRelay::Options o;
    o.silent = true;
    FakeRelay relay(o);
    auto log = std::make_shared<memLogger>();
    ClientOptions co;
    co.TunnelURL = relay.URL();
    co.Credentials = [] { return errs::Result<Credential>(relayCredential("tnk-k")); };
    co.HeartbeatSec = 1;
    co.ReconnectBackoffMs = 50;
    // A 600000 ms (ten minute) write deadline leaves the 1 s heartbeat as the only thing that can
    // end the stalled connection.
    co.WriteDeadlineMs = 600000;
    co.Log = log;
    auto c = std::make_shared<Client>(std::move(co));
    dropLog drops;
    drops.watch(*c);
    c->Start();
    ASSERT_TRUE(WaitFor([&] { return c->Status().Connected; }, 15s));
    {
      stalledWrite big(c);
      ASSERT_TRUE(WaitFor([&] { return relay.Unread(0) > (32u << 10); }, 20s));
      ASSERT_TRUE(WaitFor([&] { return drops.any(); }, 20s));
      // The closed socket lets the writer go.
    }
    EXPECT_EQ(drops.first().rfind("heartbeat-timeout idleMs=", 0), 0u) << drops.first();
    c->Stop("removed");
  }
}

TEST(Tunnel, SecureRelayNeedsItsCA) {
  testing::TempDir dir;
  FakeRelay::Options o;
  o.tls = true;
  o.ca = testing::MakeTestCA(dir.path());
  FakeRelay relay(o);
  auto bad = DialWebSocket(relay.URL(), {}, 10s);
  EXPECT_FALSE(bad.conn);
  EXPECT_NE(bad.error.find("certificate verify failed"), std::string::npos) << bad.error;
  testing::ScopedEnv env({{"SSL_CERT_FILE", o.ca.caFile}});
  auto good = DialWebSocket(relay.URL(), {}, 10s);
  ASSERT_TRUE(good.conn) << good.error;
  ASSERT_TRUE(good.conn->WriteText("hello").ok());
  ASSERT_TRUE(WaitFor([&] { return !relay.Conns().back().texts.empty(); }));
  EXPECT_EQ(relay.Conns().back().texts[0], "hello");
  good.conn->Close();
  // The certificate names 127.0.0.1 and localhost only.
  auto other = DialWebSocket("wss://127.0.0.2:" + std::to_string(relay.port()) + "/", {}, 10s);
  EXPECT_FALSE(other.conn);
}

TEST(Tunnel, SupervisorReconcilesTheKeySet) {
  FakeRelay relay;
  testing::TempDir dir;
  auto log = std::make_shared<memLogger>();
  SupervisorOptions o;
  o.TunnelURL = relay.URL();
  o.HTTPBaseURL = "http://127.0.0.1:1";
  o.ReconnectBackoffMs = 50;
  o.StateDir = dir.path();
  o.Log = log;
  auto sup = NewSupervisor(o, nullptr);
  creds::CredentialSet set;
  set.Mode = "file-multi";
  set.Entries = {{"work", "tnk-work", true, "file", ""}, {"home", "tnk-home", false, "file", ""}};
  set.DefaultEntry = set.Entries[0];
  ApplyResult a = sup->Apply(set);
  EXPECT_EQ(a.Started, (std::vector<std::string>{"work", "home"}));
  ASSERT_TRUE(WaitFor([&] {
    auto st = sup->Status();
    return st.Tunnels.size() == 2 && st.Tunnels[0].Connected && st.Tunnels[1].Connected;
  }, 15s));
  auto st = sup->Status();
  EXPECT_EQ(st.Mode, "file-multi");
  EXPECT_EQ(st.DefaultLabel, "work");
  // Only the default entry's label is flagged Default in the status.
  for (const auto& t : st.Tunnels) EXPECT_EQ(t.Default, t.Label == "work");
  EXPECT_TRUE(log->has("INFO [tunnel:home] Relay tunnel started"));
  EXPECT_TRUE(log->has("INFO [tunnel:home] Relay tunnel: connected, heartbeat started"));
  EXPECT_EQ(stateOf(dir / "state/tunnels/work.json"), "connected");

  // Same set: nothing moves.
  a = sup->Apply(set);
  EXPECT_EQ(a.Unchanged.size(), 2u);
  EXPECT_TRUE(a.Started.empty() && a.Restarted.empty() && a.Stopped.empty());
  // There are still two connections: an unchanged set neither restarts nor redials any tunnel.
  EXPECT_EQ(relay.Count(), 2u);

  // One key changes: only that tunnel restarts, with its reason.
  set.Entries[1].Key = "tnk-home-2";
  a = sup->Apply(set);
  EXPECT_EQ(a.Restarted, (std::vector<std::string>{"home"}));
  EXPECT_EQ(a.Unchanged, (std::vector<std::string>{"work"}));
  // True if some connection dialled with this key received a close frame with this reason. This
  // shows which tunnel the supervisor stopped and why.
  auto closed = [&](const std::string& key, const std::string& reason) {
    for (const auto& c : relay.Conns())
      if (c.target.find("apiKey=" + key) != std::string::npos && c.closeReceived &&
          c.closeReason == reason)
        return true;
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return closed("tnk-home", "key-changed"); }));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& c : relay.Conns())
      if (c.target.find("apiKey=tnk-home-2") != std::string::npos && c.open) return true;
    return false;
  }, 15s));
  // The relay sees the socket open a moment before the client takes it.
  ASSERT_TRUE(WaitFor([&] {
    auto now = sup->Status();
    return now.Tunnels.size() == 2 && now.Tunnels[0].Connected && now.Tunnels[1].Connected;
  }, 15s));

  // The event reaches each live tunnel once, so exactly two texts match the event frame across all
  // relay connections, closed ones included.
  sup->PushEvent("recording.status", value::Value(1));
  EXPECT_TRUE(WaitFor([&] {
    int n = 0;
    for (const auto& c : relay.Conns())
      for (const auto& t : c.texts) n += t == R"({"type":"event","event":"recording.status","payload":1})";
    return n == 2;
  }));

  // An unknown label restarts nothing and comes back in Missing.
  ReconnectResult r = sup->Reconnect("nobody");
  EXPECT_TRUE(r.Restarted.empty());
  EXPECT_EQ(r.Missing, "nobody");
  r = sup->Reconnect("work");
  EXPECT_EQ(r.Restarted, (std::vector<std::string>{"work"}));
  EXPECT_TRUE(WaitFor([&] { return closed("tnk-work", "manual-reconnect"); }));

  // An empty URL, or the URL already in use, causes no retarget.
  EXPECT_FALSE(sup->Retarget("").Acted);
  EXPECT_FALSE(sup->Retarget(relay.URL()).Acted);
  FakeRelay other;
  // The new URL carries its own apiKey. The log shows it cut to "tnk-conf...", and both tunnels
  // dial the new relay with that key instead of their labels' keys.
  RetargetResult t = sup->Retarget(other.URL() + "?apiKey=tnk-configured-key");
  EXPECT_TRUE(t.Acted);
  EXPECT_EQ(t.Restarted.size(), 2u);
  EXPECT_TRUE(log->has("INFO Relay retarget: " + relay.URL() + " -> " + other.URL() + "?apiKey=tnk-conf..."));
  ASSERT_TRUE(WaitFor([&] { return other.Count() == 2; }, 15s));
  // A key in the configured URL wins over the label's.
  for (const auto& c : other.Conns()) EXPECT_EQ(c.target, "/message/messages/ws/plugin?apiKey=tnk-configured-key");

  // An empty set stops and erases both tunnels, writes a stopped state to their files and takes
  // the set's mode.
  set.Entries.clear();
  set.DefaultEntry.reset();
  set.Mode = "none";
  a = sup->Apply(set);
  EXPECT_EQ(a.Stopped.size(), 2u);
  EXPECT_TRUE(a.Started.empty() && a.Restarted.empty() && a.Unchanged.empty());
  st = sup->Status();
  EXPECT_TRUE(st.Tunnels.empty());
  EXPECT_EQ(st.Mode, "none");
  EXPECT_EQ(stateOf(dir / "state/tunnels/home.json"), "stopped");
  // With no tunnels, an all-tunnel reconnect restarts nothing and reports no Missing label.
  r = sup->Reconnect("");
  EXPECT_TRUE(r.Restarted.empty());
  EXPECT_TRUE(r.Missing.empty());
  // With the map already empty, StopAll only swaps out an empty map.
  sup->StopAll("signal");
}

}  // namespace
}  // namespace tn::relay
