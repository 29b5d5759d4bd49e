/*
 * Table-driven GoogleTest checks cover the relay frame helpers and the client's URL, credential
 * and status-file helpers. Each test compares literal payloads or outcomes against exact strings,
 * which pins member order, escaping and the omission of empty members. The expected strings show
 * that objects parsed from text are written with sorted keys, while records built with Set keep
 * the order of the calls. The tests share no state and can run in any order.
 */
#include "internal/relay/frame.hpp"

#include <gtest/gtest.h>

#include "internal/relay/client.hpp"
#include "internal/relay/url.hpp"

namespace tn::relay {
namespace {

using value::Value;

// Only a JSON object or null yields a frame; {"type":5} decodes, but its non-string type reads as
// "". The unterminated object and the empty payload fail like arrays, strings and numbers do.
TEST(Frame, Decoding) {
  struct Case {
    const char* payload;
    bool frame;
    const char* type;
  };
  const Case cases[] = {
      {R"({"type":"req","id":"1"})", true, "req"},
      {"null", true, ""},
      {R"({"type":5})", true, ""},
      {"[1,2]", false, ""},
      {R"("req")", false, ""},
      {"42", false, ""},
      {"ping", false, ""},
      {R"({"type":"req")", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.payload);
    EXPECT_EQ(f.has_value(), c.frame) << c.payload;
    if (f) EXPECT_EQ(stringField(*f, "type"), c.type) << c.payload;
  }
}

// The numeric id reads as "" through stringField and 1001.9 truncates to 1001. Headers B (a
// number) and C (null) are dropped, while D keeps its "<" unescaped.
TEST(Frame, MemberReaders) {
  Frame f = *DecodeFrame(
      R"({"id":7,"code":1001.9,"neg":-3,"s":"x","headers":{"A":"1","B":2,"C":null,"D":"<"}})");
  EXPECT_EQ(stringField(f, "id"), "");
  EXPECT_EQ(stringField(f, "s"), "x");
  EXPECT_EQ(stringField(f, "missing"), "");
  EXPECT_EQ(intField(f, "code", 1000), 1001);
  EXPECT_EQ(intField(f, "neg", 1000), -3);
  EXPECT_EQ(intField(f, "s", 1000), 1000);
  EXPECT_EQ(intField(f, "missing", 1000), 1000);
  EXPECT_EQ(headersFromFrame(f), (std::map<std::string, std::string>{{"A", "1"}, {"D", "<"}}));
  // A headers array instead of an object gives no headers.
  EXPECT_TRUE(headersFromFrame(*DecodeFrame(R"({"headers":["a"]})")).empty());
  EXPECT_EQ(firstNonEmpty({"  ", " post ", "GET"}), "post");
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");
}

TEST(Frame, PathsAndBodies) {
  // Only the exact bridge send path is rewritten; a query string is enough to leave it alone, and
  // a relative path gains its leading slash.
  const std::pair<const char*, const char*> paths[] = {
      {"/api/message/messageBridge/send", "/notifications"},
      {"/api/message/messageBridge/send?x=1", "/api/message/messageBridge/send?x=1"},
      {"", "/"},
      {"gateway/wake", "/gateway/wake"},
      {"/web-pages/status?x=1", "/web-pages/status?x=1"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(mapPath(in), out) << in;
  EXPECT_FALSE(methodHasBody("GET"));
  EXPECT_FALSE(methodHasBody("HEAD"));
  // Method names are matched case-sensitively.
  EXPECT_TRUE(methodHasBody("get"));
  EXPECT_TRUE(methodHasBody("DELETE"));
  // PathEscape is expected to keep dots and to escape '/', space and '?' as %2F, %20 and %3F.
  EXPECT_EQ(PathEscape("recordings.result.write"), "recordings.result.write");
  EXPECT_EQ(PathEscape("a/b c?"), "a%2Fb%20c%3F");
  EXPECT_EQ(canonicalHeaderKey("x-tandrel-internal-client-label"), "X-Tandrel-Internal-Client-Label");
  EXPECT_EQ(canonicalHeaderKey("CONTENT-type"), "Content-Type");
  // A space is not a token character, so the name comes back as given.
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
}

TEST(Frame, GatewayAnswersBecomeRes) {
  // The body is 250 bytes so the HTTP_ERROR message must be cut to 200 with "..." added.
  std::string long_body(250, 'x');
  struct Case {
    const char* name;
    GatewayOutcome o;
    std::string want;
  };
  // Frames hold numbers as doubles, so 9007199254740993 is expected back as 9007199254740992, and
  // the data keys come out sorted. The error case drops data because ok is false.
  const Case cases[] = {
      {"data", {"", 200, R"({"ok":true,"data":{"b":1,"a":[9007199254740993]}})"},
       R"({"type":"res","id":"r1","ok":true,"payload":{"a":[9007199254740992],"b":1}})"},
      {"data null", {"", 200, R"({"ok":true,"data":null})"}, R"({"type":"res","id":"r1","ok":true})"},
      {"ingest counters", {"", 200, R"({"ok":true,"received":1})"},
       R"({"type":"res","id":"r1","ok":true})"},
      {"error", {"", 200, R"({"ok":false,"error":{"code":"X","message":"<m>"},"data":1})"},
       R"({"type":"res","id":"r1","ok":false,"error":{"code":"X","message":"\u003cm\u003e"}})"},
      {"ok false without error", {"", 200, R"({"ok":false})"},
       R"({"type":"res","id":"r1","ok":false})"},
      {"missing ok", {"", 204, R"({"data":1})"}, R"({"type":"res","id":"r1","ok":false})"},
      {"transport", {"dial tcp 127.0.0.1:1: connect: refused", 0, ""},
       R"({"type":"res","id":"r1","ok":false,"error":{"code":"INTERNAL_ERROR","message":"dial tcp 127.0.0.1:1: connect: refused"}})"},
      {"500", {"", 500, long_body},
       R"({"type":"res","id":"r1","ok":false,"error":{"code":"HTTP_ERROR","message":"daemon gateway returned 500: )" +
           std::string(200, 'x') + R"(..."}})"},
      {"404 short", {"", 404, "nope"},
       R"({"type":"res","id":"r1","ok":false,"error":{"code":"HTTP_ERROR","message":"daemon gateway returned 404: nope"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeFrame(resFrame("r1", c.o)), c.want) << c.name;
  // Four malformed bodies, each failing a different check (parse, array, string, non-boolean ok),
  // must all give INVALID_GATEWAY_RESPONSE with a non-empty message.
  for (const char* body : {"not json", "[1]", R"("s")", R"({"ok":"yes"})"}) {
    Value v = resFrame("r1", {"", 200, body});
    EXPECT_EQ(v.Find("error")->Find("code")->AsString(), "INVALID_GATEWAY_RESPONSE") << body;
    EXPECT_FALSE(v.Find("error")->Find("message")->AsString().empty()) << body;
  }
  // An empty id is still written out.
  EXPECT_EQ(EncodeFrame(resFrame("", {"", 200, R"({"ok":true})"})), R"({"type":"res","id":"","ok":true})");
}

// These checks pin which members are omitted. proxy_response drops an empty body, stream keeps
// empty data, ws_close drops code 0 and an empty reason, and an event keeps a null payload.
TEST(Frame, OutboundShapes) {
  Value h = Value::Map();
  h.Set("content-type", "text/plain");
  EXPECT_EQ(EncodeFrame(proxyResponseFrame("p", 404, h, "")),
            R"({"type":"proxy_response","id":"p","status":404,"headers":{"content-type":"text/plain"}})");
  EXPECT_EQ(EncodeFrame(streamFrame("s", true, "")), R"({"type":"stream","id":"s","state":"end","data":""})");
  EXPECT_EQ(EncodeFrame(proxyErrorFrame("e", "x")), R"({"type":"proxy_error","id":"e","status":502,"message":"x"})");
  EXPECT_EQ(EncodeFrame(wsCloseFrame("w", 0, "")), R"({"type":"ws_close","id":"w"})");
  EXPECT_EQ(EncodeFrame(wsCloseFrame("w", 1011, "failed to connect: x")),
            R"({"type":"ws_close","id":"w","code":1011,"reason":"failed to connect: x"})");
  EXPECT_EQ(EncodeFrame(eventFrame("recording.status", Value())),
            R"({"type":"event","event":"recording.status","payload":null})");
}

TEST(Frame, ReconnectDelays) {
  // 2000 << 4 = 32000 fits, while 2000 << 5 passes the 60000 cap, and 50000 << 1 is capped too. n
  // 11 clamps to 10, so base 1 gives 1024 both times, and LLONG_MAX must cap without overflow.
  const std::tuple<long long, long long, long long> cases[] = {
      {2000, 0, 2000},   {2000, 1, 4000},   {2000, 4, 32000}, {2000, 5, 60000},
      {2000, 50, 60000}, {50000, 0, 50000}, {50000, 1, 60000}, {1, 10, 1024},
      {1, 11, 1024},     {LLONG_MAX, 3, 60000},
  };
  for (auto [base, n, want] : cases)
    EXPECT_EQ(reconnectDelay(base, n).count(), want) << base << " " << n;
  const std::pair<long long, const char*> texts[] = {
      {500, "500ms"}, {2000, "2s"}, {1500, "1.5s"}, {60000, "1m0s"}, {32000, "32s"}, {61250, "1m1.25s"}};
  for (auto [ms, want] : texts) EXPECT_EQ(formatDuration(std::chrono::milliseconds(ms)), want);
}

TEST(Frame, DialURLsAndMasking) {
  struct Case {
    const char* url;
    const char* key;
    const char* dialled;
  };
  // The URL builder is expected to sort the query, encode a space as '+' and add the credential as
  // apiKey. A non-empty apiKey already in the URL wins and the URL passes as written, even with
  // %zz, while an empty one is filled in. The last case expects the key trimmed, "Bearer " dropped
  // and '+', '/' and '=' escaped.
  const Case cases[] = {
      {"wss://relay.example/ws", "tnk-abc", "wss://relay.example/ws?apiKey=tnk-abc"},
      {"wss://relay.example/ws?z=1&a=b c", "tnk-abc", "wss://relay.example/ws?a=b+c&apiKey=tnk-abc&z=1"},
      {"wss://relay.example/ws?apiKey=fixed&z=%zz", "tnk-abc", "wss://relay.example/ws?apiKey=fixed&z=%zz"},
      {"wss://relay.example/ws?apiKey=", "tnk-abc", "wss://relay.example/ws?apiKey=tnk-abc"},
      {"ws://127.0.0.1:9/p", " Bearer tnk+/= ", "ws://127.0.0.1:9/p?apiKey=tnk%2B%2F%3D"},
  };
  for (const auto& c : cases) {
    auto t = buildURLAndHeaders(c.url, relayCredential(c.key));
    ASSERT_TRUE(t.ok()) << c.url;
    EXPECT_EQ(t->url, c.dialled) << c.url;
    EXPECT_TRUE(t->headers.empty());
  }
  // A lowercase "bearer " is not stripped, so the whole text becomes the key.
  EXPECT_EQ(relayCredential("bearer x").Query.at("apiKey"), "bearer x");
  // An unparsable URL must fail rather than be dialled.
  EXPECT_FALSE(buildURLAndHeaders("::nope", relayCredential("k")).ok());

  // redactURL is expected to keep the first 8 characters of a longer key before "..." and to show
  // only "..." for an 8-character key. It should also sort the other parameters and leave non-URLs
  // and URLs without a key unchanged.
  EXPECT_EQ(redactURL("wss://h/ws?apiKey=tnk-0123456789"), "wss://h/ws?apiKey=tnk-0123...");
  EXPECT_EQ(redactURL("wss://h/ws?apiKey=12345678"), "wss://h/ws?apiKey=...");
  EXPECT_EQ(redactURL("wss://h/ws?b=2&apiKey=123456789&a=1"), "wss://h/ws?a=1&apiKey=12345678...&b=2");
  EXPECT_EQ(redactURL("wss://h/ws?x=1"), "wss://h/ws?x=1");
  EXPECT_EQ(redactURL("not a url"), "not a url");
}

// What the debug log shows of a frame: secrets in headers and parameters
// are masked at any depth; a frame without any stays byte for byte.
TEST(Frame, DebugPreviewMasksSecrets) {
  struct Case {
    std::string payload, logged;
  };
  // The whole object under clientSecret and the Set-Cookie array become "***", while a null
  // password stays null. X-Api-Key is caught by the name test, not the header list. The ftp
  // address and the https address with nothing to hide keep their text.
  const Case cases[] = {
      {R"({"type":"req","id":"1","method":"auth.set","params":{"apiKey":"tnk-secret","label":"w"}})",
       R"({"id":"1","method":"auth.set","params":{"apiKey":"***","label":"w"},"type":"req"})"},
      {R"({"type":"req","params":{"nested":{"Access_TOKEN":7,"list":[{"clientSecret":{"a":1}}]},"password":null}})",
       R"({"params":{"nested":{"Access_TOKEN":"***","list":[{"clientSecret":"***"}]},"password":null},"type":"req"})"},
      {R"({"type":"request","headers":{"Authorization":"Bearer x","X-Ruziruri-Password":"p","X-Api-Key":"k","Accept":"*/*"}})",
       R"({"headers":{"Accept":"*/*","Authorization":"***","X-Api-Key":"***","X-Ruziruri-Password":"***"},"type":"request"})"},
      {R"({"type":"request","headers":{"cookie":"sid=1","Set-Cookie":["a=1","b=2"],"proxy-authorization":"Basic eA=="}})",
       R"({"headers":{"Set-Cookie":"***","cookie":"***","proxy-authorization":"***"},"type":"request"})"},
      {R"({"type":"req","params":{"url":"https://h/a?Signature=s&Expires=1","list":["HTTP://u:p@h/x#f","ftp://h/?q=1"],"page":"https://h/plain"}})",
       R"({"params":{"list":["HTTP://***@h/x#***","ftp://h/?q=1"],"page":"https://h/plain","url":"https://h/a?***"},"type":"req"})"},
      {R"({"type":"req", "id":"2","params":{"echo":"hello","home":"https://h/"}})",
       R"({"type":"req", "id":"2","params":{"echo":"hello","home":"https://h/"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loggedPayload(c.payload, DecodeFrame(c.payload)), c.logged) << c.payload;
  // An undecodable payload is logged exactly as received.
  EXPECT_EQ(loggedPayload("not json", DecodeFrame("not json")), "not json");
}

TEST(Frame, StatusFileText) {
  // A fraction of 0.12 s is expected as ".12" with trailing zeros cut, and a whole second shows no
  // fraction.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772700000)) +
           std::chrono::nanoseconds(120000000);
  // The expected text is two-space indented JSON with sorted keys, HTML characters escaped and a
  // final newline.
  EXPECT_EQ(statusFileText("disconnected", 2, "read failed: <x>", t),
            "{\n  \"lastDisconnectReason\": \"read failed: \\u003cx\\u003e\",\n  \"reconnectAttempt\": 2,\n"
            "  \"since\": \"2026-03-05T08:40:00.12Z\",\n  \"state\": \"disconnected\"\n}\n");
  EXPECT_EQ(statusFileText("connected", 0, "", std::chrono::system_clock::time_point(std::chrono::seconds(1772700000))),
            "{\n  \"reconnectAttempt\": 0,\n  \"since\": \"2026-03-05T08:40:00Z\",\n  \"state\": \"connected\"\n}\n");
  // The disconnect reason is written only for the disconnected state, so the connecting case drops
  // it even when one is given.
  EXPECT_EQ(statusFileText("connecting", 1, "ignored", t).find("lastDisconnectReason"), std::string::npos);
}

}  // namespace
}  // namespace tn::relay
