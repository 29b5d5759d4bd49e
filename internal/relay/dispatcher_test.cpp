/*
 * Drives Dispatcher through fakes and checks the exact frames and loopback requests it produces.
 * fakeTunnel keeps the single inbound handler and records each sent frame as encoded text,
 * fakeLoopback plays a scripted answer and records each request, and memLogger collects log lines.
 * feed passes a frame to the registered handler and polls until the total frame count reaches a
 * given number, because most frame types are handled on detached threads. Cases cover gateway
 * calls, proxied requests, event streams, failed bridges, unknown frames and events.
 */
#include "internal/relay/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "test/support/net.hpp"

namespace tn::relay {
namespace {

using value::Value;

// Guarded by a mutex because the dispatcher logs from its detached threads.
struct memLogger : Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const char* level, const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::string(level) + " " + l);
  }
  void Debug(const std::string& l) override { add("DEBUG", l); }
  void Error(const std::string& l) override { add("ERROR", l); }
  void Info(const std::string& l) override { add("INFO", l); }
  void Warn(const std::string& l) override { add("WARN", l); }
  // Keeps the warning lines, with their five-character "WARN " prefix removed.
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.rfind("WARN ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
};

// Frames are encoded as they are sent, so the tests compare exact JSON text. Each OnInbound
// replaces the handler, so the most recent Start receives fed frames. Post is inherited and calls
// Send directly.
struct fakeTunnel : FrameTunnel {
  std::mutex mu;
  std::vector<std::string> sent;
  std::function<void(const Frame&)> handler;
  void Send(const Value& f) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(EncodeFrame(f));
  }
  void OnInbound(std::function<void(const Frame&)> h) override { handler = std::move(h); }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> l(mu);
    return sent;
  }
};

// Answers with a scripted status, headers and body pieces; keeps the requests.
struct fakeLoopback : Loopback {
  std::mutex mu;
  std::vector<LoopbackRequest> seen;
  std::vector<std::string> bodies;
  bool answer = true;
  std::string error = "dial tcp 127.0.0.1:1: connect: connection refused";
  LoopbackAnswer head{200, {{"Content-Type", "application/json"}}};
  std::vector<std::string> pieces{R"({"ok":true,"data":{"x":1}})"};
  std::string bodyError;
  bool Exchange(const LoopbackRequest& req, const std::function<void(const LoopbackAnswer&)>& h,
                const std::function<void(std::string_view)>& b, std::string* err,
                std::string* berr) override {
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(req);
      bodies.push_back(req.body ? *req.body : "<none>");
    }
    // When answer is false only the error is set, and neither callback runs.
    if (!answer) {
      *err = error;
      return false;
    }
    h(head);
    for (const auto& p : pieces) b(p);
    *berr = bodyError;
    return true;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakeTunnel> tunnel = std::make_shared<fakeTunnel>();
  std::shared_ptr<fakeLoopback> loop = std::make_shared<fakeLoopback>();
  std::shared_ptr<memLogger> log = std::make_shared<memLogger>();
  std::shared_ptr<Dispatcher> d;
  void SetUp() override {
    // Trailing slashes on the base are stripped, and the token "gw" becomes "Bearer gw".
    d = NewDispatcher(tunnel, "http://127.0.0.1:18365//", "gw", "work", log, loop);
    d->Start();
  }
  // Feeds one frame and waits for n frames in all.
  std::vector<std::string> feed(const std::string& json, size_t n) {
    // n is the running total of frames since SetUp. When the frame sends nothing and n is already
    // met, the wait returns at once.
    tunnel->handler(*DecodeFrame(json));
    EXPECT_TRUE(testing::WaitFor([&] { return tunnel->frames().size() >= n; }, std::chrono::seconds(15)))
        << json;
    return tunnel->frames();
  }
  std::map<std::string, std::string> headersOf(size_t i) {
    std::lock_guard<std::mutex> l(loop->mu);
    // Copied into a map so the check does not depend on header order.
    return {loop->seen[i].headers.begin(), loop->seen[i].headers.end()};
  }
};

TEST_F(DispatcherTest, ReqCallsTheGatewayMethod) {
  struct Case {
    const char* frame;
    const char* target;
    const char* body;
  };
  // Expected bodies are written with sorted keys, and null or missing params become "{}". The last
  // case expects 9007199254740993 to come back as 9007199254740992.
  const Case cases[] = {
      {R"({"type":"req","id":"a","method":"recordings.result.write","params":{"b":2,"a":1}})",
       "/gateway/recordings.result.write", R"({"a":1,"b":2})"},
      {R"({"type":"req","id":"b","method":"notifications.push"})", "/gateway/notifications.push", "{}"},
      {R"({"type":"req","id":"c","method":"a/b","params":null})", "/gateway/a%2Fb", "{}"},
      {R"({"type":"req","id":"d","method":"x","params":{"n":9007199254740993}})", "/gateway/x",
       R"({"n":9007199254740992})"},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    // Each req sends exactly one res frame, so the i-th case waits for i + 1 frames.
    auto frames = feed(c.frame, i + 1);
    std::lock_guard<std::mutex> l(loop->mu);
    EXPECT_EQ(loop->seen[i].method, "POST");
    EXPECT_EQ(loop->seen[i].host, "127.0.0.1");
    EXPECT_EQ(loop->seen[i].port, 18365);
    EXPECT_EQ(loop->seen[i].target, c.target);
    EXPECT_EQ(loop->bodies[i], c.body);
    EXPECT_EQ(loop->seen[i].timeout, std::chrono::seconds(60));
    ++i;
  }
  // Names arrive in canonical case, with the configured token as Authorization.
  EXPECT_EQ(headersOf(0), (std::map<std::string, std::string>{
                              {"Authorization", "Bearer gw"},
                              {"Content-Type", "application/json"},
                              {"X-Ruziruri-Relay-Internal", "1"},
                              {"X-Tandrel-Internal-Client-Label", "work"}}));
  EXPECT_EQ(tunnel->frames()[0], R"({"type":"res","id":"a","ok":true,"payload":{"x":1}})");

  // From here the loopback fails. The frame has no id, so the res frame carries an empty id, and
  // the scripted error becomes the message.
  loop->answer = false;
  auto frames = feed(R"({"type":"req","method":"wake"})", 5);
  EXPECT_EQ(frames[4],
            R"({"type":"res","id":"","ok":false,"error":{"code":"INTERNAL_ERROR","message":"dial tcp 127.0.0.1:1: connect: connection refused"}})");
}

TEST_F(DispatcherTest, RequestsAreProxied) {
  // The two X-A headers differ only in case, and the expectation joins them as "x-a": "1, 2".
  loop->head = {404, {{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}}};
  loop->pieces = {R"({"ok":false)", R"(})"};
  // Incoming Authorization, the password header and a foreign label are dropped or overwritten,
  // and the numeric "n" header does not appear in the forwarded set.
  auto frames = feed(
      R"({"type":"request","id":"p1","method":" post ","path":"api/x?q=1","body":"B",)"
      R"("headers":{"authorization":"Bearer phone","X-RUZIRURI-PASSWORD":"pw","X-TANDREL-INTERNAL-CLIENT-LABEL":"other","x-custom":"c","n":5}})",
      1);
  EXPECT_EQ(frames[0],
            R"({"type":"proxy_response","id":"p1","status":404,"headers":{"content-type":"application/json","x-a":"1, 2"},"body":"{\"ok\":false}"})");
  {
    std::lock_guard<std::mutex> l(loop->mu);
    // The method is expected trimmed but still lower case, which validMethod accepts.
    EXPECT_EQ(loop->seen[0].method, "post");
    EXPECT_EQ(loop->seen[0].target, "/api/x?q=1");
    EXPECT_EQ(loop->bodies[0], "B");
    EXPECT_EQ(loop->seen[0].headerTimeout, std::chrono::seconds(60));
    // A proxied request sets only the header timeout and leaves the overall timeout at zero.
    EXPECT_EQ(loop->seen[0].timeout.count(), 0);
  }
  EXPECT_EQ(headersOf(0), (std::map<std::string, std::string>{
                              {"Authorization", "Bearer gw"},
                              {"X-Custom", "c"},
                              {"X-Ruziruri-Relay-Internal", "1"},
                              {"X-Tandrel-Internal-Client-Label", "work"}}));

  // Method and body rules.
  feed(R"({"type":"request","id":"p2","path":"/api/message/messageBridge/send","body":"x"})", 2);
  feed(R"({"type":"request","id":"p3","method":"GET","path":"","body":"x"})", 3);
  feed(R"({"type":"request","id":"p4","method":"DELETE","path":"/m"})", 4);
  {
    std::lock_guard<std::mutex> l(loop->mu);
    // p2 has no method, so it is sent as GET to its mapped target and without its body.
    EXPECT_EQ(loop->seen[1].method, "GET");
    EXPECT_EQ(loop->seen[1].target, "/notifications");
    EXPECT_EQ(loop->bodies[1], "<none>");
    EXPECT_EQ(loop->seen[2].target, "/");
    EXPECT_EQ(loop->bodies[2], "<none>");
    // DELETE without a body field still carries a body, and that body is empty.
    EXPECT_EQ(loop->bodies[3], "");
  }

  // Failures.
  frames = feed(R"({"type":"request","id":"p5","method":"BAD METHOD"})", 5);
  // The space makes the method invalid, so nothing is sent to the loopback.
  EXPECT_EQ(frames[4], R"({"type":"proxy_error","id":"p5","status":502,"message":"invalid method \"BAD METHOD\""})");
  loop->answer = false;
  frames = feed(R"({"type":"request","id":"p6"})", 6);
  EXPECT_EQ(frames[5],
            R"({"type":"proxy_error","id":"p6","status":502,"message":"daemon loopback failed: dial tcp 127.0.0.1:1: connect: connection refused"})");
}

TEST_F(DispatcherTest, EventStreamsGoOutPieceByPiece) {
  loop->head = {200, {{"Content-Type", "text/event-stream; charset=utf-8"}}};
  loop->pieces = {"data: 1\n\n", "data: <2>\n\n"};
  auto frames = feed(R"({"type":"request","id":"s"})", 3);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"type":"stream","id":"s","state":"delta","data":"data: 1\n\n"})",
                        R"({"type":"stream","id":"s","state":"delta","data":"data: \u003c2\u003e\n\n"})",
                        R"({"type":"stream","id":"s","state":"end","data":""})"}));
  // Frames 3 and 4 are deltas, and the broken body yields proxy_error as frame 5 instead of an end
  // frame.
  loop->bodyError = "unexpected EOF";
  frames = feed(R"({"type":"request","id":"t"})", 6);
  EXPECT_EQ(frames[5], R"({"type":"proxy_error","id":"t","status":502,"message":"stream error: unexpected EOF"})");
}

TEST_F(DispatcherTest, BridgesAndUnknownFrames) {
  // Nothing listens where the bridge dials.
  int port = testing::PortHolder().port();
  auto d2 = NewDispatcher(tunnel, "http://127.0.0.1:" + std::to_string(port), "", "work", log, loop);
  // d2's Start replaces the tunnel's handler, so the following feeds reach d2, not d.
  d2->Start();
  auto frames = feed(R"({"type":"ws_open","id":"w1","path":"/ws"})", 1);
  Frame f = *DecodeFrame(frames[0]);
  EXPECT_EQ(stringField(f, "type"), "ws_close");
  EXPECT_EQ(intField(f, "code", 0), 1011);
  EXPECT_EQ(stringField(f, "reason").rfind("failed to connect: ", 0), 0u) << frames[0];

  // These types run inline and send nothing, so each feed returns at once and its warnings are
  // logged before the check.
  feed(R"({"type":"ws_close","id":"nobody"})", 1);
  feed(R"({"type":"ws_data","id":"nobody","data":"x"})", 1);
  feed(R"({"type":"REQ","id":"x"})", 1);
  feed(R"({"id":"x"})", 1);
  EXPECT_EQ(tunnel->frames().size(), 1u);
  EXPECT_EQ(log->warnings(), (std::vector<std::string>{
                                 "Relay dispatcher: ws_data dropped, connection not found id=nobody",
                                 "Relay dispatcher: unknown frame type=REQ",
                                 "Relay dispatcher: unknown frame type="}));
  // d is still alive. PushEvent goes through the inherited Post and so appends the frame before
  // returning.
  d->PushEvent("recording.status", Value("x"));
  EXPECT_EQ(tunnel->frames().back(), R"({"type":"event","event":"recording.status","payload":"x"})");
}

}  // namespace
}  // namespace tn::relay
