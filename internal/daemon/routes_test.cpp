// The daemon's own routes on a server record built in memory: ingest, status,
// reload, gateway methods, tunnel and monitor routes, with a scripted tunnel
// supervisor where the relay matters.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include <map>
#include <thread>

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/image/store.hpp"
#include "internal/monitor/monitor.hpp"
#include "internal/webpage/store.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;
using value::Value;

// Records every call and answers from fields the test sets. Status returns status as it stands at
// that moment.
class FakeSupervisor : public relay::Supervisor {
 public:
  relay::SupervisorStatus status;
  relay::ApplyResult applyResult;
  std::vector<std::string> applied;  // labels of every applied set
  std::vector<std::string> reconnects;
  std::vector<std::string> retargets;
  std::vector<std::string> events;
  // Reconnect with an empty label restarts all known labels. An unknown label is reported in
  // Missing.
  std::vector<std::string> known{"work"};

  relay::ApplyResult Apply(const creds::CredentialSet& set) override {
    for (const auto& e : set.Entries) applied.push_back(e.Label);
    return applyResult;
  }
  void StopAll(const std::string&) override {}
  relay::ReconnectResult Reconnect(const std::string& label) override {
    reconnects.push_back(label);
    relay::ReconnectResult r;
    if (label.empty()) {
      r.Restarted = known;
    } else if (std::find(known.begin(), known.end(), label) == known.end()) {
      r.Missing = label;
    } else {
      r.Restarted = {label};
    }
    return r;
  }
  relay::RetargetResult Retarget(const std::string& url) override {
    retargets.push_back(url);
    bool acted = false;
    for (auto& t : status.Tunnels) {
      // Every tunnel takes the new URL and the call acts if any URL differed, so a second
      // identical call finds nothing to do.
      acted = acted || t.URL != url;
      t.URL = url;
    }
    return {acted, acted ? known : std::vector<std::string>{}};
  }
  void PushEvent(const std::string& event, const value::Value& payload) override {
    events.push_back(event + " " + value::Write(payload));
  }
  relay::SupervisorStatus Status() override { return status; }
};

// json() ignores parse failures and leaves a null Value, so a non-JSON body shows up as failed
// lookups.
struct Answer {
  int status;
  std::string body;
  Value json() const {
    Value v;
    value::Parse(body, &v);
    return v;
  }
};

// The home variable is pointed at the temp dir and the ingress variable is cleared. Notification
// storage is initialised, and the server runs standalone on port 18365 with an empty "none"
// credential set.
class Routes : public ::testing::Test {
 protected:
  Routes() : env_({{"TANDREL_HOME", dir_.path()}, {"TANDREL_INGRESS", std::nullopt}}) {
    s_ = std::make_shared<server>();
    s_->ctx.Profile = "default";
    s_->ctx.Paths = paths::ForRoot(dir_.path(), "default");
    s_->logger = NewLogger(dir_ / "daemon.log", "debug", false);
    s_->storage = notif::NewStorage(s_->ctx.Paths.Notifications, std::nullopt, {}, s_->logger.get());
    EXPECT_TRUE(s_->storage->Init().ok());
    s_->st.startedAt = "2026-03-05T01:00:00Z";
    s_->ingressMode = "standalone";
    s_->bind = "127.0.0.1";
    s_->port = 18365;
    auto set = std::make_shared<creds::CredentialSet>();
    set->Mode = "none";
    s_->credentialSet = set;
  }

  // The two notification routes bypass ServeHTTP and call handleIngest directly with the given
  // label, so a test can set the label without headers. Every other path goes through ServeHTTP,
  // with the bearer token added whenever the server has one.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& label = "local") {
    http::Request r;
    r.method = method;
    size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    http::PercentDecode(r.rawPath, &r.path);
    r.body = body;
    if (!s_->token.empty()) r.headers.push_back({"Authorization", "Bearer " + s_->token});
    http::Response w;
    std::string path = r.path;
    // The primary member is "notifications" on the direct route and "items" on the gateway route.
    if (path == "/notifications" || path == "/gateway/notifications.push")
      s_->handleIngest(r, w, label, path == "/notifications" ? "notifications" : "items");
    else
      s_->ServeHTTP(r, w);
    return {w.status, w.body};
  }

  // The supervisor is installed directly, bypassing applyCredentials and the factory.
  std::shared_ptr<FakeSupervisor> withSupervisor() {
    auto sup = std::make_shared<FakeSupervisor>();
    s_->tunnelSupervisor = sup;
    return sup;
  }

  // Writes credentials.json in the temp home, which the reload routes read back.
  void keys(const std::string& json) { WriteFile(dir_ / "credentials.json", json); }

  // Joins every .jsonl file in the notification folder. The length check avoids a substr on short
  // names and skips a file named just ".jsonl".
  std::string storedDay() const {
    std::string all;
    for (const auto& f : testing::ListDir(s_->ctx.Paths.Notifications))
      if (f.size() > 6 && f.substr(f.size() - 6) == ".jsonl")
        all += ReadFile(s_->ctx.Paths.Notifications + "/" + f);
    return all;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<server> s_;
};

// The body is "b" followed by the id, so stored text can be searched for "ba1" and similar.
std::string item(const std::string& id, const std::string& app = "微信") {
  return R"({"id":")" + id + R"(","app":")" + app +
         R"(","title":"t","body":"b)" + id + R"(","timestamp":"2026-03-05T09:00:00+08:00"})";
}

// Every route of the routing table, called through the front door with each
// kind of credential, on a daemon with a gateway token and on one without:
// refusals are exact, an accepted call reaches its route, and the ingest
// routes store what they receive under the label the rules give.
TEST_F(Routes, EveryRouteAuthenticatesByTheSameRules) {
  // The three entries are blank, work and home, where home's key is stored with its Bearer prefix.
  // The credentials file holds only work, so a reload inside the loop would shrink the set.
  const auto stored_set = std::make_shared<creds::CredentialSet>();
  stored_set->Mode = "file-multi";
  stored_set->Entries = {{"blank", "", false, "file", ""},
                         {"work", "tnk-work", true, "file", ""},
                         {"home", "Bearer tnk-home", false, "file", ""}};
  keys(R"({"apiKeys":[{"label":"work","key":"tnk-work","default":true}]})");
  // Monitor "m" is created first so the disable row has something to act on.
  ASSERT_EQ(
      call("POST", "/monitors", R"({"name":"m","description":"d","matchRules":{},"schedule":"s"})")
          .status,
      200);

  struct Route {
    const char* method;
    // In both, "{tag}" stands for a name unique to each call; in the body,
    // ITEM stands for one notification whose id and text are that name.
    const char* target;
    const char* body;
    int status;   // the answer once authenticated
    bool ingest;  // stores the caller's label
  };
  const Route routes[] = {
      {"GET", "/daemon/status", "", 200, false},
      {"POST", "/daemon/stop", "", 200, false},
      {"POST", "/daemon/reload", "", 200, false},
      {"POST", "/notifications", R"({"notifications":[ITEM]})", 200, true},
      {"POST", "/gateway/notifications.push", R"({"items":[ITEM]})", 200, true},
      {"POST", "/images",
       R"({"imageId":"{tag}","image":{"oss_image_url":"http://127.0.0.1:1/{tag}","created_at":"2026-03-05T09:00:00Z"}})",
       200, true},
      {"POST", "/gateway/images.sync",
       R"({"imageId":"{tag}","image":{"oss_image_url":"http://127.0.0.1:1/{tag}","created_at":"2026-03-05T09:00:00Z"}})",
       200, true},
      {"POST", "/web-pages", R"({"url":"https://pages.example/{tag}","title":"{tag}","markdown":"m"})",
       200, true},
      {"GET", "/web-pages/status?h=abcdef12", "", 200, false},
      {"GET", "/web-pages/index?fields=hash", "", 200, false},
      {"GET", "/monitors", "", 200, false},
      {"POST", "/monitors", R"({"name":"{tag}","description":"d","matchRules":{},"schedule":"s"})",
       200, false},
      {"DELETE", "/monitors/{tag}", "", 200, false},
      {"POST", "/monitors/m/disable", "", 200, false},
      {"POST", "/gateway/wake", "", 200, false},
      {"POST", "/gateway/health", R"({"echo":1})", 200, false},
      {"POST", "/gateway/channels.status", "", 200, false},
      {"POST", "/gateway/no.such", "", 200, false},
      {"GET", "/tunnel/status?client=all", "", 200, false},
      {"POST", "/tunnel/reconnect", "", 200, false},
      {"POST", "/tunnel/test", "", 200, false},
      // The fall-through row sits behind authentication too.
      {"POST", "/health", "", 404, false},
      {"GET", "/gateway/wake", "", 404, false},
      {"GET", "/no/such/route", "", 404, false},
  };

  // What each credential gets: a label, or "401" / "403". Account keys only
  // count on ingest paths, so each daemon has a column for those and one for
  // every other path.
  struct Cred {
    // The four outcome columns are for an ingest path and any other path, on a daemon with a token
    // and on one without. Each holds a label, "401", "403" or "xsite".
    const char* name;
    std::vector<http::Header> headers;
    const char* token_ingest;
    const char* token_other;
    const char* open_ingest;
    const char* open_other;
  };
  // relay and relay_label together mark a call as relayed. relay_label's blanks are trimmed, and a
  // blank label falls back to local.
  const http::Header relay{"X-Ruziruri-Relay-Internal", "1"};
  const http::Header relay_label{"x-tandrel-internal-client-label", " relayed "};
  const http::Header bearer{"Authorization", "Bearer gw-tok"};
  // A Host that is not loopback is refused with 403 even when the token is correct.
  const http::Header foreign{"Host", "evil.example:18365"};
  // clang-format off
  const std::vector<Cred> cred_table = {
      {"no credentials", {}, "401", "401", "local", "local"},
      {"wrong token", {{"Authorization", "Bearer nope"}}, "401", "401", "local", "local"},
      {"token without its scheme", {{"Authorization", "gw-tok"}}, "401", "401", "local", "local"},
      {"token as Basic", {{"Authorization", "Basic gw-tok"}}, "401", "401", "local", "local"},
      {"token in X-Api-Key", {{"X-Api-Key", "gw-tok"}}, "401", "401", "local", "local"},
      {"token in the relay password header", {{"x-ruziruri-password", "gw-tok"}}, "401", "401",
       "local", "local"},
      {"token in Proxy-Authorization", {{"Proxy-Authorization", "Bearer gw-tok"}}, "401", "401",
       "local", "local"},
      {"empty bearer", {{"Authorization", "Bearer "}}, "401", "401", "local", "local"},
      {"token", {bearer}, "local", "local", "local", "local"},
      {"token, any case and blanks", {{"authorization", "  bEARer   gw-tok \t"}}, "local", "local",
       "local", "local"},
      {"token, loopback Host", {bearer, {"Host", "localhost:18365"}}, "local", "local", "local",
       "local"},
      {"relay headers with the token", {relay, relay_label, bearer}, "relayed", "relayed",
       "relayed", "relayed"},
      {"relay headers without a bearer", {relay, relay_label}, "401", "401", "relayed", "relayed"},
      {"relay headers with a wrong bearer", {relay, relay_label, {"Authorization", "Bearer x"}},
       "401", "401", "relayed", "relayed"},
      {"relay headers, blank label", {relay, {"x-tandrel-internal-client-label", " "}, bearer},
       "local", "local", "local", "local"},
      {"relay flag other than 1", {{"x-ruziruri-relay-internal", "true"}, relay_label}, "401",
       "401", "local", "local"},
      {"relay flag other than 1, token",
       {{"x-ruziruri-relay-internal", "true"}, relay_label, bearer},
       "local", "local", "local", "local"},
      {"relay headers with an account key",
       {relay, relay_label, {"Authorization", "Bearer tnk-work"}},
       "work", "401", "relayed", "relayed"},
      {"account key", {{"Authorization", "Bearer tnk-work"}}, "work", "401", "work", "local"},
      {"account key prefixed twice", {{"Authorization", "Bearer Bearer tnk-work"}}, "work", "401",
       "work", "local"},
      {"account key stored with its prefix", {{"Authorization", "Bearer tnk-home"}}, "home", "401",
       "home", "local"},
      {"account key in X-Api-Key", {{"X-Api-Key", "tnk-work"}}, "401", "401", "local", "local"},
      {"foreign Host with the token", {bearer, foreign}, "403", "403", "403", "403"},
      {"foreign Host, relayed", {relay, relay_label, bearer, foreign}, "403", "403", "403", "403"},
      // A browser acting for another site gets in with a credential only.
      {"foreign Origin", {{"Origin", "https://evil.example"}}, "401", "401", "xsite", "xsite"},
      {"Origin null", {{"Origin", "null"}}, "401", "401", "xsite", "xsite"},
      {"look-alike Origin", {{"Origin", "http://127.0.0.1.evil.example"}}, "401", "401", "xsite",
       "xsite"},
      {"loopback Origin over https", {{"Origin", "https://localhost:18365"}}, "401", "401", "xsite",
       "xsite"},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "401", "401", "xsite", "xsite"},
      {"same-site fetch, loopback Origin",
       {{"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "same-site"}}, "401", "401",
       "xsite", "xsite"},
      {"same-origin fetch", {{"Origin", "http://127.0.0.1:18365"}, {"Sec-Fetch-Site", "same-origin"}},
       "401", "401", "local", "local"},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, "401", "401", "local", "local"},
      {"localhost Origin", {{"origin", "http://localhost"}}, "401", "401", "local", "local"},
      {"IPv6 loopback Origin", {{"Origin", "http://[::1]:1"}}, "401", "401", "local", "local"},
      {"foreign Origin with the token", {bearer, {"Origin", "https://evil.example"}}, "local",
       "local", "xsite", "xsite"},
      {"extension with its account key",
       {{"Authorization", "Bearer tnk-work"}, {"Origin", "chrome-extension://abc"}}, "work", "401",
       "work", "xsite"},
      {"foreign Origin, relayed", {relay, relay_label, {"Origin", "https://evil.example"}}, "401",
       "401", "relayed", "relayed"},
  };
  // clang-format on

  const std::string unauthorized =
      R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"token 不一致或缺失"},"ok":false})"
      "\n";
  const std::string foreign_host =
      R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"Host 不是本机地址，拒绝访问"},"ok":false})"
      "\n";
  const std::string cross_site =
      R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"跨站请求，拒绝访问"},"ok":false})"
      "\n";
  // Every {tag} is replaced, then the first ITEM becomes a notification whose id and body are the
  // tag. Stored notifications, image ids and page titles can then all be matched back to the call
  // that made them.
  auto replaceTag = [](std::string s, const std::string& tag) {
    for (size_t at; (at = s.find("{tag}")) != std::string::npos;) s.replace(at, 5, tag);
    size_t at = s.find("ITEM");
    if (at != std::string::npos)
      s.replace(at, 4,
                R"({"id":")" + tag + R"(","app":"a","title":"t","body":")" + tag +
                    R"(","timestamp":"2026-03-05T09:00:00+08:00"})");
    return s;
  };

  // Image syncs are recorded without fetching anything.
  s_->imageTasks = [](std::function<void()>) {};
  // n rises across both passes, so every tag is unique and no ingest is deduplicated against an
  // earlier one.
  int n = 0;
  std::map<std::string, std::string> want_label;  // stored content -> label
  for (bool with_token : {true, false}) {
    s_->token = with_token ? "gw-tok" : "";
    for (const auto& route : routes) {
      for (const auto& c : cred_table) {
        // POST /daemon/reload replaces credentialSet with the file's contents, so the full set is
        // restored before each call.
        s_->credentialSet = stored_set;  // a reload replaces it
        const std::string tag = "c" + std::to_string(++n);
        http::Request r;
        r.method = route.method;
        std::string target = replaceTag(route.target, tag);
        size_t q = target.find('?');
        r.rawPath = target.substr(0, q);
        if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
        ASSERT_TRUE(http::PercentDecode(r.rawPath, &r.path));
        r.body = replaceTag(route.body, tag);
        r.headers = c.headers;
        http::Response w;
        s_->ServeHTTP(r, w);

        // isIngestPath decides which column applies. It must agree with the path list checked
        // after the loop.
        const bool ingest_path = isIngestPath(r.path);
        std::string want = with_token ? (ingest_path ? c.token_ingest : c.token_other)
                                      : (ingest_path ? c.open_ingest : c.open_other);
        const std::string where = std::string(with_token ? "token daemon, " : "open daemon, ") +
                                  route.method + " " + route.target + ", " + c.name;
        if (want == "401") {
          EXPECT_EQ(w.status, 401) << where;
          EXPECT_EQ(w.body, unauthorized) << where;
          continue;
        }
        if (want == "403") {
          EXPECT_EQ(w.status, 403) << where;
          EXPECT_EQ(w.body, foreign_host) << where;
          continue;
        }
        if (want == "xsite") {
          EXPECT_EQ(w.status, 403) << where;
          EXPECT_EQ(w.body, cross_site) << where;
          continue;
        }
        // An accepted call must reach its route. The ok check skips the unknown gateway method and
        // the saved-page queries, which do not answer ok true.
        EXPECT_EQ(w.status, route.status) << where << ": " << w.body;
        // The saved-page questions answer without an ok member.
        if (route.status == 200 && std::string(route.target) != "/gateway/no.such" &&
            std::string(route.target).rfind("/web-pages/", 0) != 0) {
          EXPECT_NE(w.body.find(R"("ok":true)"), std::string::npos) << where << ": " << w.body;
        }
        // For notifications, the answer must also show the one item ingested. Images and pages are
        // checked against their stores after the loop.
        if (route.ingest) {
          if (r.path == "/notifications" || r.path == "/gateway/notifications.push") {
            EXPECT_NE(w.body.find(R"("ingested":1)"), std::string::npos) << where << ": " << w.body;
          }
          want_label[tag] = want;
        }
      }
    }
  }

  // Each accepted ingest call stored its one item under the label it was let in with.
  std::map<std::string, std::string> got_label;
  // Only tags of accepted ingest calls are looked up. Each one must be found, in any of the three
  // stores, under the label the table predicted.
  for (const auto& rec : notif::decodeJSONLines(storedDay()).records)
    if (want_label.count(rec.content)) got_label[rec.content] = rec.clientLabel;
  for (const auto& img : image::ReadIndex(s_->ctx.Paths.Images))
    if (want_label.count(img.imageId)) got_label[img.imageId] = img.clientLabel;
  for (const auto& pg : webpage::ReadIndex(s_->ctx.Paths.WebPages))
    if (want_label.count(pg.title)) got_label[pg.title] = pg.clientLabel;
  EXPECT_EQ(got_label, want_label);
  // Guards against the map comparison passing with nothing in it.
  EXPECT_FALSE(want_label.empty());

  // Account keys count on exactly the eight ingest paths, whatever the method.
  s_->token = "gw-tok";
  // A reload in the loop may have replaced the set, so it is restored before these probes.
  s_->credentialSet = stored_set;
  const http::Header key{"Authorization", "Bearer tnk-work"};
  // On each of the eight ingest paths an account key is never refused as unauthorised, with either
  // method. The route may still answer 400 or 404.
  for (const char* path : {"/notifications", "/gateway/notifications.push", "/images",
                           "/gateway/images.sync", "/web-pages", "/web-pages/status",
                           "/web-pages/index", "/gateway/recordings.result.write"}) {
    for (const char* method : {"GET", "POST"}) {
      http::Request r;
      r.method = method;
      r.path = r.rawPath = path;
      r.headers = {key};
      http::Response w;
      s_->ServeHTTP(r, w);
      EXPECT_NE(w.status, 401) << method << " " << path;
    }
  }
  // Near misses with a trailing slash, other case, a sub-path, another gateway method or an extra
  // suffix are not ingest paths. On them the account key is refused.
  for (const char* path : {"/notifications/", "/Notifications", "/gateway/recordings.list",
                           "/images/x", "/web-pages/", "/gateway/notifications.push2"}) {
    http::Request r;
    r.method = "POST";
    r.path = r.rawPath = path;
    r.headers = {key};
    http::Response w;
    s_->ServeHTTP(r, w);
    EXPECT_EQ(w.status, 401) << path;
  }

  // The health probe alone answers without credentials, on either daemon.
  for (const char* token : {"gw-tok", ""}) {
    // GET /health answers the fixed health body with no credentials on both daemons.
    s_->token = token;
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = "/health";
    http::Response w;
    s_->ServeHTTP(r, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, value::Write(healthAnswer()) + "\n");
  }
}

TEST_F(Routes, IngestChoosesTheListByMemberPriority) {
  struct Case {
    const char* path;
    std::string body;
    long long received;
  };
  // The first present member among the primary, notifications and items decides, even when it is
  // an empty array. If that member is not an array, params.items is used. For example,
  // notifications:[] with items gives 0, and items:null on the gateway route falls through to
  // params (b6, b7).
  const std::vector<Case> cases = {
      {"/notifications", "", 0},
      {"/notifications", "null", 0},
      {"/notifications", "{}", 0},
      {"/notifications", R"({"notifications":[)" + item("a1") + "]}", 1},
      {"/notifications", R"({"items":[)" + item("a2") + "," + item("a3") + "]}", 2},
      {"/notifications", R"({"notifications":[],"items":[)" + item("a4") + "]}", 0},
      {"/notifications", R"({"params":{"items":[)" + item("a5") + "]}}", 1},
      {"/notifications", R"({"notifications":{"x":1},"params":{"items":[)" + item("a6") + "]}}", 1},
      {"/notifications", R"({"params":[1]})", 0},
      {"/notifications", R"({"notifications":"nope"})", 0},
      {"/gateway/notifications.push",
       R"({"notifications":[)" + item("b1") + "," + item("b2") + R"(],"items":[)" + item("b3") + "]}", 1},
      {"/gateway/notifications.push",
       R"({"items":null,"notifications":[)" + item("b4") + "]}", 0},
      {"/gateway/notifications.push",
       R"({"items":null,"notifications":[)" + item("b5") + R"(],"params":{"items":[)" + item("b6") + "," +
           item("b7") + "]}}", 2},
      // Elements of the wrong shape stay in the batch for the store to judge.
      {"/notifications", R"({"notifications":[5,{"id":7,"app":"x","timestamp":"2026-03-05T09:00:00Z"}]})", 2},
      // A number beyond the double range spoils only the member holding it.
      {"/notifications",
       R"({"skip":-1e999999,"notifications":[{"id":1e999999,"app":"x","title":"t","body":"ba7","timestamp":"2026-03-05T09:00:00Z"},)" +
           item("a8") + "]}", 2},
      {"/notifications",
       R"({"notifications":[{"id":"a9","app":"x","title":"t","body":"ba9","timestamp":"2026-03-05T09:00:00Z","metadata":{"n":[1e400]}},1e999999]})",
       2},
      {"/gateway/notifications.push", R"({"items":1e999999,"params":{"items":[)" + item("b8") + "]}}", 1},
  };
  // received counts the elements taken from the chosen list, including malformed ones that the
  // store later rejects.
  for (const auto& c : cases) {
    Answer a = call("POST", c.path, c.body);
    ASSERT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.json().Find("received")->AsInt(), c.received) << c.path << " " << c.body;
  }
  // b3 came by items; b1/b2 did not; b6/b7 by params.
  std::string day = storedDay();
  // "ba7" is stored even though its id overflowed, because only the overflowing member is spoiled.
  for (const char* in : {"ba1", "ba2", "ba3", "bb3", "bb6", "bb7", "ba5", "ba6", "ba7", "ba8", "ba9", "bb8"})
    EXPECT_NE(day.find(in), std::string::npos) << in;
  // Items in lists that were not chosen must not be stored.
  for (const char* out : {"bb1", "bb2", "bb4", "bb5", "ba4"}) EXPECT_EQ(day.find(out), std::string::npos) << out;
}

TEST_F(Routes, IngestAnswerCountersAndRefusals) {
  // An empty body is a valid empty batch: every counter is zero and ok is true.
  Answer a = call("POST", "/notifications", "");
  EXPECT_EQ(a.body,
            R"({"dedupedByContent":0,"dedupedById":0,"failed":0,"ingested":0,"invalid":0,"ok":true,"received":0})"
            "\n");
  Value st = call("GET", "/daemon/status").json();
  EXPECT_FALSE(st.Find("lastIngestAt")->IsNull());  // an empty batch counts as a call
  // The count stays 0 because it adds only ingested items.
  EXPECT_EQ(st.Find("ingestCount")->AsInt(), 0);

  // Top-level arrays, scalars, truncated text and two concatenated objects are all refused. The
  // last case shows that trailing content after a complete value is rejected.
  for (const char* bad : {"[]", "[{}]", "5", "\"x\"", "{", "{} {}"}) {
    a = call("POST", "/notifications", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, R"({"error":{"code":"INVALID_PARAMS","message":"请求体不是合法 JSON"},"ok":false})" "\n");
  }
  // The oversized flag is checked by calling handleIngest directly.
  http::Request big;
  big.method = "POST";
  big.path = "/notifications";
  big.bodyTooLarge = true;
  http::Response w;
  s_->handleIngest(big, w, "local", "notifications");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("读取请求体失败"), std::string::npos);

  // The second batch repeats c1, so one of its two items is deduplicated. The ingest count sums
  // the two batches' ingested items: 1 + 1 = 2.
  a = call("POST", "/notifications", R"({"notifications":[)" + item("c1") + "]}", "work");
  a = call("POST", "/notifications", R"({"notifications":[)" + item("c1") + "," + item("c2") + "]}", "work");
  Value v = a.json();
  EXPECT_EQ(v.Find("received")->AsInt(), 2);
  EXPECT_EQ(v.Find("ingested")->AsInt(), 1);
  EXPECT_EQ(v.Find("dedupedById")->AsInt() + v.Find("dedupedByContent")->AsInt(), 1);
  EXPECT_EQ(call("GET", "/daemon/status").json().Find("ingestCount")->AsInt(), 2);
  EXPECT_NE(storedDay().find(R"("clientLabel":"work")"), std::string::npos);
}

// A day file that cannot be written (a folder stands in its place): the
// batch's answer and the self-test say so, the log says why, and the same
// requests succeed once the day can be written.
TEST_F(Routes, AnUnwritableDayIsReportedAsFailed) {
  // Formats the local calendar date of a time in the same form as the day file names.
  auto localDate = [](time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return std::string(date);
  };
  struct tm sent {};  // the items' instant, 2026-03-05T01:00:00Z
  // struct tm counts years from 1900 and months from 0, so 126 and 2 mean 2026 and March.
  sent.tm_year = 126;
  sent.tm_mon = 2;
  sent.tm_mday = 5;
  sent.tm_hour = 1;
  // timegm reads the fields as UTC. The local date of that instant depends on the time zone, so
  // the blocked file is named from it rather than from a fixed string.
  const std::string day = localDate(timegm(&sent));
  const std::string dir = s_->ctx.Paths.Notifications;
  // A directory at the file's path makes opening the day file fail.
  std::vector<std::string> blocked = {dir + "/" + day + ".jsonl"};
  // The self-test files under the local day of its call: today, or tomorrow
  // when midnight passes meanwhile.
  for (time_t t : {time(nullptr), time(nullptr) + 86400})
    blocked.push_back(dir + "/" + localDate(t) + ".jsonl");
  for (const auto& b : blocked) ASSERT_EQ(mkdir(b.c_str(), 0700), 0) << b;

  const std::string body = R"({"notifications":[)" + item("f1") + "," + item("f2") + "]}";
  // The route still answers 200, but every item is counted as failed and ok is false.
  Answer a = call("POST", "/notifications", body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"dedupedByContent":0,"dedupedById":0,"failed":2,"ingested":0,"invalid":0,"ok":false,"received":2})"
      "\n");
  // /tunnel/test writes its own notification under today's date, so it fails the same way.
  EXPECT_EQ(call("POST", "/tunnel/test").body,
            R"({"clientLabel":"local","loopback":{"ok":false},"mode":"standalone-http","ok":false})"
            "\n");
  EXPECT_NE(ReadFile(dir_ / "daemon.log")
                .find("[WARN] 当天通知落盘失败，本批不计入库存: " + day + ", open " + blocked[0]),
            std::string::npos);
  // Failed items do not add to the ingest count.
  EXPECT_EQ(call("GET", "/daemon/status").json().Find("ingestCount")->AsInt(), 0);

  // Once the directories are removed, the same batch is ingested in full. Failed items therefore
  // left no trace that would deduplicate them.
  for (const auto& b : blocked) ASSERT_EQ(rmdir(b.c_str()), 0);
  EXPECT_EQ(
      call("POST", "/notifications", body).body,
      R"({"dedupedByContent":0,"dedupedById":0,"failed":0,"ingested":2,"invalid":0,"ok":true,"received":2})"
      "\n");
  EXPECT_TRUE(call("POST", "/tunnel/test").json().Find("ok")->AsBool());
}

TEST_F(Routes, IgnoredAppsMatchExactly) {
  s_->ignored = {"WeChat"};
  Answer a = call("POST", "/notifications",
                  R"({"notifications":[)" + item("d1", "WeChat") + "," + item("d2", "wechat") + "," +
                      item("d3", "WeChat ") + "]}");
  // Only the exactly matching app name is dropped, before storage, so received counts the two that
  // differ by case or a trailing space.
  EXPECT_EQ(a.json().Find("received")->AsInt(), 2);
  EXPECT_EQ(storedDay().find("bd1"), std::string::npos);
}

TEST_F(Routes, StatusWithoutSupervisorByMode) {
  struct Case {
    const char* mode;
    bool relay_enabled;
    const char* note;
  };
  const Case cases[] = {
      {"direct", true, "ingress=direct：隧道关闭，仅接受直接 POST"},
      {"proxied", true, "ingress=proxied：隧道由宿主代理，daemon 仅收 ingest"},
      {"standalone", true, "Relay 已启用但当前 CredentialSet 没有可用 api-key"},
      {"standalone", false, "Relay 未启用，走直连 HTTP"},
  };
  // Without a supervisor, each mode gets its note and the standalone-http shape, which has an
  // empty tunnel list and no lastDisconnectReason member.
  for (const auto& c : cases) {
    s_->ingressMode = c.mode;
    s_->cfg.Relay.Enabled = c.relay_enabled;
    Value v = call("GET", "/daemon/status").json();
    const Value* relay = v.Find("relay");
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->Find("note")->AsString(), c.note) << c.mode;
    EXPECT_EQ(relay->Find("mode")->AsString(), "standalone-http");
    EXPECT_EQ(value::Write(*relay->Find("tunnels")), "[]");
    EXPECT_FALSE(relay->Has("lastDisconnectReason"));
    EXPECT_EQ(relay->Find("enabled")->AsBool(), c.relay_enabled);
    EXPECT_EQ(v.Find("ingressMode")->AsString(), c.mode);
  }
  Value v = call("GET", "/daemon/status").json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.members()) keys.push_back(k);
  // The keys come out sorted, which is the order the Value writer uses.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "bind", "cloud", "credentialMode", "credentialWarnings", "defaultLabel",
                      "executable", "ingestCount", "ingressMode", "lastIngestAt", "lifecycle", "ok",
                      "pid", "port", "profile", "relay", "server", "startedAt", "tunnels", "version"}));
  EXPECT_TRUE(v.Find("lastIngestAt")->IsNull());
  EXPECT_TRUE(v.Find("executable")->IsNull());
  EXPECT_TRUE(v.Find("defaultLabel")->IsNull());
  EXPECT_TRUE(v.Find("credentialWarnings")->IsNull());
  // owner and generation are empty here, so they appear as null.
  EXPECT_EQ(value::Write(*v.Find("lifecycle")),
            R"({"generation":null,"owner":null,"startedAt":"2026-03-05T01:00:00Z"})");
  const Value* cloud = v.Find("cloud");
  std::string host = cloud->Find("host")->AsString();
  // Both cloud URLs are built from the resolved host over https.
  EXPECT_EQ(cloud->Find("lightApiUrl")->AsString(),
            "https://" + host + "/api/plugin/notification-intelligence/light-effects/send");
  EXPECT_EQ(cloud->Find("lightRuleApi")->AsString(),
            "https://" + host + "/api/plugin/notification-intelligence/light-rules");
}

TEST_F(Routes, RelayBlockWithSupervisor) {
  auto sup = withSupervisor();
  std::string expected = config::ResolveRelayURL(s_->cfg);
  sup->status.DefaultLabel = "work";
  // The tunnel fields used here are the label, the default flag, connected, the URL, the reconnect
  // attempt and the last reason. work is the default, disconnected, on an old URL after 4
  // attempts, so the block is stale and reconnecting.
  sup->status.Tunnels = {{"home", false, true, expected, 0, ""},
                         {"work", true, false, "wss://old.example/ws", 4, "read: EOF"}};
  Value relay = *call("GET", "/daemon/status").json().Find("relay");
  EXPECT_EQ(relay.Find("mode")->AsString(), "relay");
  EXPECT_FALSE(relay.Find("connected")->AsBool());
  EXPECT_EQ(relay.Find("reconnectAttempt")->AsInt(), 4);
  EXPECT_EQ(relay.Find("lastDisconnectReason")->AsString(), "read: EOF");
  EXPECT_TRUE(relay.Find("stale")->AsBool());
  EXPECT_EQ(relay.Find("currentUrl")->AsString(), "wss://old.example/ws");
  EXPECT_EQ(relay.Find("note")->AsString(), "Relay 重连中");
  EXPECT_EQ(relay.Find("tunnels")->size(), 2u);

  // Without a default label the first tunnel is the one reported.
  sup->status.DefaultLabel = "";
  relay = *call("GET", "/daemon/status").json().Find("relay");
  EXPECT_TRUE(relay.Find("connected")->AsBool());
  EXPECT_TRUE(relay.Find("note")->IsNull());
  EXPECT_TRUE(relay.Find("lastDisconnectReason")->IsNull());
  EXPECT_FALSE(relay.Find("stale")->AsBool());

  // With no tunnels, nothing is chosen: both tunnel lists are null and the reconnecting note
  // shows.
  sup->status.Tunnels.clear();
  Value v = call("GET", "/daemon/status").json();
  EXPECT_TRUE(v.Find("relay")->Find("tunnels")->IsNull());
  EXPECT_TRUE(v.Find("tunnels")->IsNull());
  EXPECT_EQ(v.Find("relay")->Find("note")->AsString(), "Relay 重连中");
}

TEST_F(Routes, ReloadRereadsKeysAndBuildsTheSupervisorOnce) {
  keys(R"({"apiKeys":[{"label":"work","key":"tnk-work","default":true}]})");
  // Direct mode: the keys are taken, no tunnel.
  s_->ingressMode = "direct";
  // Counts how often the factory runs; the supervisor must be built once at most.
  int built = 0;
  std::shared_ptr<FakeSupervisor> sup;
  relay::SupervisorOptions seen;
  s_->newSupervisor = [&](const relay::SupervisorOptions& o) {
    ++built;
    seen = o;
    sup = std::make_shared<FakeSupervisor>();
    sup->applyResult.Started = {"work"};
    return sup;
  };
  // In direct mode applyCredentials returns nothing, so every label list is null while the keys
  // are still taken.
  Answer a = call("POST", "/daemon/reload");
  EXPECT_EQ(a.body,
            R"({"defaultLabel":"work","mode":"file-multi","ok":true,"reloaded":true,"restarted":null,"running":true,"started":null,"stopped":null,"unchanged":null,"warnings":null})"
            "\n");
  EXPECT_EQ(built, 0);
  EXPECT_EQ(s_->snapshotCreds()->Entries.size(), 1u);

  s_->ingressMode = "standalone";
  s_->token = "gw";
  a = call("POST", "/daemon/reload");
  ASSERT_TRUE(a.json().Has("started")) << a.body;
  EXPECT_EQ(value::Write(*a.json().Find("started")), R"(["work"])");
  ASSERT_EQ(built, 1);
  // The factory received options built from the server's bind, port, token, state dir and relay
  // URL.
  EXPECT_EQ(seen.HTTPBaseURL, "http://127.0.0.1:18365");
  EXPECT_EQ(seen.HTTPToken, "gw");
  EXPECT_EQ(seen.StateDir, s_->ctx.Paths.Dir);
  EXPECT_EQ(seen.TunnelURL, config::ResolveRelayURL(s_->cfg));
  // Events now go to the tunnels.
  ASSERT_TRUE(s_->currentEgress()->PushEvent("recording.status", Value("x")).ok());
  EXPECT_EQ(sup->events, (std::vector<std::string>{"recording.status \"x\""}));

  // A later reload that finds no key keeps the supervisor and applies the empty set.
  keys(R"({"apiKeys":[]})");
  // An empty key file still reaches the existing supervisor, which reports work as stopped. No
  // second supervisor is built.
  sup->applyResult = {};
  sup->applyResult.Stopped = {"work"};
  a = call("POST", "/daemon/reload");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(value::Write(*a.json().Find("stopped")), R"(["work"])");
  EXPECT_TRUE(a.json().Find("defaultLabel")->IsNull());
}

TEST_F(Routes, StopAnswersThenShutsDownAfterAPause) {
  std::mutex mu;
  std::condition_variable cv;
  std::string reason;
  // Overwritten right after the call returns, so the gap measures the pause after the answer.
  auto answered = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point called;
  s_->shutdown = [&](const std::string& why) {
    std::lock_guard<std::mutex> l(mu);
    reason = why;
    called = std::chrono::steady_clock::now();
    cv.notify_all();
  };
  Answer a = call("POST", "/daemon/stop");
  answered = std::chrono::steady_clock::now();
  EXPECT_EQ(a.body, R"({"ok":true,"stopping":true})" "\n");
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return !reason.empty(); }));
  EXPECT_EQ(reason, "stop-endpoint");
  // 40 ms leaves room below the 50 ms sleep for clock granularity.
  EXPECT_GE(called - answered, std::chrono::milliseconds(40));
  EXPECT_NE(ReadFile(dir_ / "daemon.log").find("[INFO] 收到 /daemon/stop，准备优雅退出"), std::string::npos);
}

TEST_F(Routes, GatewayFixedAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {"wake", R"({"data":{"ok":true,"woken":true},"ok":true})"},
      {"cron.list", R"({"data":{"crons":[],"items":[],"tasks":[],"total":0},"ok":true})"},
      {"usage.cost",
       R"({"data":{"cost":0,"currency":"USD","items":[],"totalCost":0,"usage":[]},"ok":true})"},
      {"agents.list", R"({"data":{"agents":[],"items":[],"total":0},"ok":true})"},
      {"sessions.list", R"({"data":{"items":[],"sessions":[],"total":0},"ok":true})"},
      {"chat.history", R"({"data":{"messages":[],"sessionKey":null,"total":0},"ok":true})"},
      {"nope.method",
       R"({"error":{"code":"METHOD_NOT_FOUND","message":"未注册的 gateway 方法：nope.method"},"ok":false})"},
      {"", R"({"error":{"code":"METHOD_NOT_FOUND","message":"未注册的 gateway 方法："},"ok":false})"},
  };
  for (const auto& [method, body] : cases) {
    // The fixed answers never read the body, so "[1]" is not refused. chat.history does read its
    // body and is called again without one.
    Answer a = call("POST", std::string("/gateway/") + method, "[1]");  // bodies unread here
    if (std::string(method) == "chat.history") a = call("POST", "/gateway/chat.history");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, std::string(body) + "\n") << method;
  }
  for (const char* body : {R"({"sessionKey":5})", R"({"sessionKey":""})", "null"})
    EXPECT_TRUE(call("POST", "/gateway/chat.history", body).json().Find("data")->Find("sessionKey")->IsNull());
  EXPECT_EQ(call("POST", "/gateway/chat.history", R"({"sessionKey":"s1"})").json().Find("data")->Find("sessionKey")->AsString(), "s1");
  // The two methods that decode a body refuse a top-level array with 400.
  for (const char* m : {"chat.history", "health"})
    EXPECT_EQ(call("POST", std::string("/gateway/") + m, "[]").status, 400) << m;
  // Gateway methods are routed only for POST.
  EXPECT_EQ(call("GET", "/gateway/health").status, 404);
}

TEST_F(Routes, GatewayHealthAndChannels) {
  // The echo comes back unchanged, including characters that HTML would escape.
  Value d = *call("POST", "/gateway/health", R"({"echo":{"n":[1,"<&>"]}})").json().Find("data");
  EXPECT_EQ(value::Write(*d.Find("echo")), R"({"n":[1,"<&>"]})");
  EXPECT_TRUE(d.Find("ok")->AsBool());
  EXPECT_TRUE(d.Find("lastInboundAt")->IsNull());
  EXPECT_EQ(value::Write(*d.Find("features")->Find("methods")),
            R"(["agents.list","channels.status","chat.history","cron.list","health","lightrules.create","lightrules.delete","lightrules.list","lightrules.update","notifications.push","recordings.asr.init","recordings.delete","recordings.list","recordings.rename","recordings.result.write","recordings.retranscribe","recordings.status","sessions.list","usage.cost","wake"])");
  EXPECT_FALSE(call("POST", "/gateway/health", R"({"echo":null})").json().Find("data")->Has("echo"));
  EXPECT_FALSE(call("POST", "/gateway/health").json().Find("data")->Has("echo"));

  // A stale tunnel: not ok while healthy; the call re-points, the next is ok.
  auto sup = withSupervisor();
  // A connected default tunnel on an old URL makes the block stale. Health answers ok false while
  // healthy stays true, then re-points. The scripted Retarget rewrites the URL, so the next call
  // is ok.
  sup->status.Tunnels = {{"work", true, true, "wss://old.example/ws", 0, ""}};
  sup->status.DefaultLabel = "work";
  d = *call("POST", "/gateway/health").json().Find("data");
  EXPECT_FALSE(d.Find("ok")->AsBool());
  EXPECT_TRUE(d.Find("healthy")->AsBool());
  EXPECT_EQ(d.Find("status")->AsString(), "ok");
  EXPECT_EQ(sup->retargets, (std::vector<std::string>{config::ResolveRelayURL(s_->cfg)}));
  EXPECT_TRUE(call("POST", "/gateway/health").json().Find("data")->Find("ok")->AsBool());
  EXPECT_NE(ReadFile(dir_ / "daemon.log").find("health 探针发现 relay 地址过期，已重指并重连隧道：[work]"),
            std::string::npos);

  // After re-pointing, the account shows the configured URL, and the empty disconnect reason
  // becomes a null lastError.
  Value c = *call("POST", "/gateway/channels.status").json().Find("data");
  Value account = c.Find("accounts")->items()[0];
  EXPECT_EQ(value::Write(account),
            R"x({"accountId":"default","channel":"tandrel.daemon","connected":true,"enabled":true,"id":"tandrel.daemon/default","label":"Tandrel daemon (default)","lastError":null,"mode":"relay","running":true,"url":")x" +
                config::ResolveRelayURL(s_->cfg) + R"("})");
  EXPECT_EQ(value::Write(*c.Find("channelMeta")),
            R"([{"id":"tandrel.daemon","label":"Tandrel daemon","type":"daemon"}])");
  EXPECT_EQ(value::Write(*c.Find("channelOrder")), R"(["tandrel.daemon"])");
  EXPECT_EQ(c.Find("channels")->items()[0].Find("accounts")->size(), 1u);
}

TEST_F(Routes, TunnelRoutes) {
  keys(R"({"apiKeys":[{"label":"work","key":"tnk-work","default":true}]})");
  // The credential set is loaded from the file without a reload, so no supervisor is built.
  s_->credentialSet = std::make_shared<creds::CredentialSet>(creds::ResolveAPIKeyEntries());
  // Without a supervisor.
  s_->ingressMode = "direct";
  // Without a supervisor, reconnect answers before reading the body, so even text that is not JSON
  // gets the normal answer.
  Value v = call("POST", "/tunnel/reconnect", "not json").json();
  EXPECT_EQ(value::Write(v),
            R"({"mode":"standalone-http","note":"ingress=direct：隧道关闭，仅接受直接 POST","ok":true,"reconnected":false})");
  v = call("GET", "/tunnel/status?client=work").json();
  EXPECT_EQ(value::Write(*v.Find("tunnels")), "[]");
  EXPECT_EQ(v.Find("defaultLabel")->AsString(), "work");
  EXPECT_EQ(v.Find("credentialMode")->AsString(), "file-multi");
  EXPECT_TRUE(v.Find("lastDisconnectReason")->IsNull());

  // Self-test: "local" without a client; a known label even with no tunnel.
  v = call("POST", "/tunnel/test").json();
  EXPECT_EQ(value::Write(v),
            R"({"clientLabel":"local","loopback":{"ok":true},"mode":"standalone-http","ok":true})");
  // GET is accepted too. " all " is trimmed and means every tunnel, reported as local.
  EXPECT_EQ(call("GET", "/tunnel/test", R"({"client":" all "})").json().Find("clientLabel")->AsString(),
            "local");
  EXPECT_EQ(call("POST", "/tunnel/test", R"({"client":"work"})").json().Find("clientLabel")->AsString(), "work");
  // Labels are matched case-sensitively, so "Work" is unknown even though "work" exists.
  Answer a = call("POST", "/tunnel/test", R"({"client":"Work"})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":{"code":"TANDREL_TUNNEL_LABEL_NOT_FOUND","message":"隧道不存在：Work"},"ok":false})" "\n");
  EXPECT_EQ(call("POST", "/tunnel/test", R"({"client":5})").status, 400);
  // The self-test stored a notification under its own app name.
  EXPECT_NE(storedDay().find(R"("appName":"tandrel.selftest")"), std::string::npos);
  EXPECT_EQ(call("GET", "/tunnel/other").status, 404);

  // With a supervisor.
  auto sup = withSupervisor();
  sup->status.Tunnels = {{"work", true, true, "u", 0, ""}, {"a b", false, false, "u", 2, "x"}};
  EXPECT_EQ(call("GET", "/tunnel/status").json().Find("tunnels")->size(), 2u);
  EXPECT_EQ(call("GET", "/tunnel/status?client=all").json().Find("tunnels")->size(), 2u);
  // '+' in the query decodes to a space, so this selects "a b".
  v = call("GET", "/tunnel/status?client=a+b").json();
  ASSERT_EQ(v.Find("tunnels")->size(), 1u);
  EXPECT_EQ(v.Find("tunnels")->items()[0].Find("label")->AsString(), "a b");
  EXPECT_EQ(value::Write(*call("GET", "/tunnel/status?client=zz").json().Find("tunnels")), "[]");

  EXPECT_EQ(call("POST", "/tunnel/reconnect").body,
            R"({"labels":["work"],"mode":"relay","ok":true,"reconnected":true})" "\n");
  call("POST", "/tunnel/reconnect", R"({"client":"all"})");
  call("POST", "/tunnel/reconnect", R"({"client":" work "})");
  // A missing client and "all" both reconnect everything (empty label), and " work " is trimmed.
  EXPECT_EQ(sup->reconnects, (std::vector<std::string>{"", "", "work"}));
  a = call("POST", "/tunnel/reconnect", R"({"client":"gone"})");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("隧道不存在：gone"), std::string::npos);
  EXPECT_EQ(call("POST", "/tunnel/reconnect", "[]").status, 400);
}

TEST_F(Routes, MonitorRoutes) {
  // The name holds a space, a slash, a percent sign and a plus, and must be stored exactly as
  // sent.
  const std::string create =
      R"({"name":"a b/c%41+","description":"d","matchRules":{"app":"x"},"schedule":"0 * * * *"})";
  Answer a = call("POST", "/monitors", create);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().Find("monitor")->Find("name")->AsString(), "a b/c%41+");
  a = call("POST", "/monitors", create);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":{"code":"INVALID_PARAMS","message":"监控任务已存在：a b/c%41+"},"ok":false})" "\n");
  EXPECT_EQ(call("POST", "/monitors", R"({"name":"n","description":"d","schedule":"s"})").json().Find("error")->Find("message")->AsString(),
            "name / description / matchRules / schedule 均必填");
  EXPECT_EQ(call("POST", "/monitors", R"({"name":1})").status, 400);
  EXPECT_EQ(call("POST", "/monitors", "[]").status, 400);

  // Decoded as a path segment, this gives the original name: %20 is a space, %2F a slash, %2541 is
  // "%41", and '+' stays a plus.
  const std::string seg = "a%20b%2Fc%2541+";
  a = call("POST", "/monitors/" + seg + "/pause");
  EXPECT_EQ(a.body, R"({"enabled":false,"name":"a b/c%41+","ok":true})" "\n");
  a = call("POST", "/monitors/" + seg + "/enable");
  EXPECT_EQ(a.body, R"({"enabled":true,"name":"a b/c%41+","ok":true})" "\n");
  // An unknown name is answered with ok false rather than an error status.
  a = call("POST", "/monitors/nope/disable");
  EXPECT_EQ(a.body, R"({"enabled":false,"name":"nope","ok":false})" "\n");
  // A monitor path with no action, or a method these paths do not take, falls through to 404.
  for (auto [m, p] : std::vector<std::pair<const char*, std::string>>{
           {"POST", "/monitors/" + seg}, {"GET", "/monitors/" + seg}, {"PUT", "/monitors"},
           {"DELETE", "/monitors"}}) {
    a = call(m, p);
    EXPECT_EQ(a.status, 404) << m << p;
    EXPECT_NE(a.body.find("TANDREL_NOT_FOUND"), std::string::npos);
  }
  Value list = call("GET", "/monitors").json();
  EXPECT_EQ(list.Find("monitors")->size(), 1u);
  EXPECT_TRUE(list.Find("monitors")->items()[0].Find("enabled")->AsBool());
  // Deleting twice is not an error; the second answer reports that nothing was deleted.
  EXPECT_EQ(call("DELETE", "/monitors/" + seg).body, R"({"deleted":true,"ok":true})" "\n");
  EXPECT_EQ(call("DELETE", "/monitors/" + seg).body, R"({"deleted":false,"ok":true})" "\n");
  EXPECT_EQ(call("GET", "/monitors").body, R"({"monitors":[],"ok":true})" "\n");
}

TEST_F(Routes, OverlappingMonitorChangesAllLand) {
  std::vector<std::thread> threads;
  // Sixteen creates run at once; each must land, so no create overwrites another's change to the
  // shared file.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([this, i] {
      call("POST", "/monitors",
           R"({"name":"m)" + std::to_string(i) + R"(","description":"d","matchRules":[],"schedule":"s"})");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(monitor::List(s_->ctx.Paths).size(), 16u);
}

TEST_F(Routes, MonitorCreateKeepsAnUndecodableFile) {
  // When the monitor file cannot be decoded, a create is refused and the file is left untouched.
  WriteFile(s_->ctx.Paths.State + "/monitors.json", "{oops");
  Answer a = call("POST", "/monitors", R"({"name":"n","description":"d","matchRules":{},"schedule":"s"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("INVALID_PARAMS"), std::string::npos);
  EXPECT_EQ(ReadFile(s_->ctx.Paths.State + "/monitors.json"), "{oops");
}

}  // namespace
}  // namespace tn::daemon
