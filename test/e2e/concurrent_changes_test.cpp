// Changes made at the same moment by many callers: account keys added and
// removed by concurrent command processes, and monitor tasks created,
// switched and deleted through a running daemon by concurrent clients.
// Nothing one caller did may be lost to another.

#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Runs fn(0..n-1) on n threads at once.
void onThreads(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

TEST(ConcurrentChanges, AccountKeysFromManyProcesses) {
  Home h;
  TempDir tools;
  FakeSecurity fake(tools.path());
  const std::map<std::string, std::string> path = {{"PATH", fake.bin() + ":/usr/bin:/bin"}};
  const std::string shared = h.root() + "/credentials.json";
  // A legacy key, which the first change moves into the list, and a member
  // of another client that every change keeps.
  WriteFile(shared, R"({"apiKey":"tnk-legacy-key","theirs":{"x":1}})");
  ASSERT_EQ(h.Run({"auth", "add-api-key", "tnk-gone-0", "--label", "gone-0"}, path).code, 0);
  ASSERT_EQ(h.Run({"auth", "add-api-key", "tnk-gone-1", "--label", "gone-1"}, path).code, 0);

  constexpr int kAdds = 24;
  std::mutex mu;
  std::vector<std::string> faults;
  onThreads(kAdds + 2, [&](int i) {
    RunResult r;
    if (i >= kAdds) {
      r = h.Run({"auth", "remove-api-key", "gone-" + std::to_string(i - kAdds)}, path);
    } else if (i % 3 == 0) {
      r = h.Run({"auth", "add-api-key", "-", "--label", "k" + std::to_string(i)}, path,
                "tnk-key-" + std::to_string(i) + "\n");
    } else {
      std::vector<std::string> args = {"auth", "add-api-key", "tnk-key-" + std::to_string(i),
                                       "--label", "k" + std::to_string(i)};
      if (i % 8 == 1) args.push_back("--default");
      r = h.Run(args, path);
    }
    std::lock_guard<std::mutex> l(mu);
    if (r.code != 0) faults.push_back(std::to_string(i) + ": " + r.out + r.err);
  });
  EXPECT_TRUE(faults.empty()) << faults.front();

  Value doc;
  ASSERT_TRUE(value::Parse(ReadFile(shared), &doc)) << ReadFile(shared);
  EXPECT_EQ(doc.Find("apiKey"), nullptr);
  EXPECT_EQ(value::Write(*doc.Find("theirs")), R"({"x":1})");
  EXPECT_EQ(FileMode(shared), 0600);
  std::map<std::string, std::string> keys;
  std::vector<std::string> flagged;
  for (const Value& e : doc.Find("apiKeys")->items()) {
    std::string label = e.Find("label")->AsString();
    EXPECT_TRUE(keys.emplace(label, e.Find("key")->AsString()).second) << label;
    if (e.Find("default") && e.Find("default")->AsBool()) flagged.push_back(label);
  }
  std::map<std::string, std::string> want = {{"default", "tnk-legacy-key"}};
  for (int i = 0; i < kAdds; ++i) want["k" + std::to_string(i)] = "tnk-key-" + std::to_string(i);
  EXPECT_EQ(keys, want);
  // One default, and one of the keys added with --default.
  ASSERT_EQ(flagged.size(), 1u);
  std::set<std::string> asked;
  for (int i = 1; i < kAdds; i += 8) asked.insert("k" + std::to_string(i));
  EXPECT_TRUE(asked.count(flagged[0])) << flagged[0];

  Value list = h.Run({"auth", "list-api-keys"}, path).Json();
  EXPECT_EQ(list.Find("items")->size(), want.size());
  EXPECT_TRUE(list.Find("warnings")->IsNull());
  EXPECT_EQ(list.Find("defaultLabel")->AsString(), flagged[0]);
}

// 16 clients work on monitors of their own and on one they all share, in
// three phases: create, switch on and off, delete.
TEST(ConcurrentChanges, MonitorsThroughTheDaemon) {
  Home h;
  WriteFile(h.Profile() + "/config.json", R"({"daemon":{"port":0},"ingress":{"mode":"direct"}})");
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  const int port = d.port();

  constexpr int kClients = 16, kOwn = 10;
  std::barrier phase(kClients);
  std::mutex mu;
  std::vector<std::string> faults;
  int shared_created = 0, shared_deleted = 0;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    return HttpCall("127.0.0.1", port, method, target, {}, body);
  };
  auto fault = [&](std::string what) {
    std::lock_guard<std::mutex> l(mu);
    faults.push_back(std::move(what));
  };
  auto create = [](const std::string& name) {
    return R"({"name":")" + name + R"(","description":"d","matchRules":{"app":"微信"},"schedule":"0 9 * * *"})";
  };
  onThreads(kClients, [&](int c) {
    auto own = [&](int j) { return "m" + std::to_string(c) + "-" + std::to_string(j); };
    // Every fourth client creates its first few through the command (a
    // process each), the rest go straight to the route.
    for (int j = 0; j < kOwn; ++j) {
      if (c % 4 == 0 && j < 4) {
        auto r = h.Run({"monitor", "create", own(j), "--description", "d", "--match-rules",
                        R"({"app":"微信"})", "--schedule", "0 9 * * *"});
        if (r.code != 0 || r.out.find(R"("ok":true)") == std::string::npos)
          fault("create " + own(j) + ": " + r.out + r.err);
      } else {
        auto a = call("POST", "/monitors", create(own(j)));
        if (a.status != 200) fault("create " + own(j) + ": " + a.body);
      }
    }
    auto a = call("POST", "/monitors", create("shared"));
    if (a.status == 200) {
      std::lock_guard<std::mutex> l(mu);
      ++shared_created;
    } else if (a.body.find("监控任务已存在：shared") == std::string::npos) {
      fault("create shared: " + a.body);
    }
    phase.arrive_and_wait();

    for (int j = 0; j < kOwn; ++j) {
      std::vector<std::string> actions;
      if (j % 2 == 1) actions.push_back("disable");
      if (j % 4 == 1) actions.push_back("enable");
      for (const auto& act : actions) {
        auto b = call("POST", "/monitors/" + own(j) + "/" + act, "");
        if (b.body != R"({"enabled":)" + std::string(act == "enable" ? "true" : "false") +
                          R"(,"name":")" + own(j) + R"(","ok":true})" "\n")
          fault(act + " " + own(j) + ": " + b.body);
      }
    }
    auto b = call("POST", "/monitors/shared/" + std::string(c % 2 ? "enable" : "disable"), "");
    if (b.body.find(R"("ok":true)") == std::string::npos) fault("switch shared: " + b.body);
    phase.arrive_and_wait();

    for (int j = 0; j < kOwn; j += 3) {
      auto e = call("DELETE", "/monitors/" + own(j), "");
      if (e.body != R"({"deleted":true,"ok":true})" "\n") fault("delete " + own(j) + ": " + e.body);
    }
    auto e = call("DELETE", "/monitors/shared", "");
    if (e.body == R"({"deleted":true,"ok":true})" "\n") {
      std::lock_guard<std::mutex> l(mu);
      ++shared_deleted;
    } else if (e.body != R"({"deleted":false,"ok":true})" "\n") {
      fault("delete shared: " + e.body);
    }
  });
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  EXPECT_EQ(shared_created, 1);
  EXPECT_EQ(shared_deleted, 1);

  // What is left: each client's monitors that were not deleted, once each,
  // switched as that client last switched them.
  std::map<std::string, bool> want;
  for (int c = 0; c < kClients; ++c)
    for (int j = 0; j < kOwn; ++j)
      if (j % 3 != 0) want["m" + std::to_string(c) + "-" + std::to_string(j)] = j % 4 != 3;
  auto r = h.Run({"monitor", "list"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Value listed = r.Json();
  ASSERT_TRUE(listed.IsObject()) << r.out;
  std::map<std::string, bool> have;
  for (const Value& t : listed.Find("monitors")->items()) {
    std::string name = t.Find("name")->AsString();
    EXPECT_TRUE(have.emplace(name, t.Find("enabled")->AsBool()).second) << name;
  }
  EXPECT_EQ(have, want);
  Value file;
  ASSERT_TRUE(value::Parse(ReadFile(h.Profile() + "/state/monitors.json"), &file));
  EXPECT_EQ(value::Write(*file.Find("monitors")), value::Write(*listed.Find("monitors")));
  EXPECT_EQ(d.End(SIGTERM), 0);
}

// Creates of the same light-rule names at once from light +gateway command
// processes and through the daemon's route: exactly one caller per name
// succeeds, the others are told the rule exists, and the document on disk is
// the winner's.
TEST(ConcurrentChanges, LightRuleCreatesFromProcessesAndTheDaemon) {
  Home h;
  // inline:Z3ctdG9r is the gateway token "gw-tok".
  WriteFile(
      h.Profile() + "/config.json",
      R"({"daemon":{"port":0},"ingress":{"mode":"direct"},"auth":{"tokenRef":"inline:Z3ctdG9r"}})");
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());

  // Each round, every caller starts at once on one of a few names.
  constexpr int kRounds = 3, kNames = 1, kCommands = 16, kRoutes = 2;
  constexpr int kCallers = kNames * (kCommands + kRoutes);
  const std::string seg =
      R"([{"mode":"steady","duration_s":1,"brightness":1,"color":{"r":1,"g":0,"b":0}}])";
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> winners;  // name -> titles that succeeded
  std::vector<std::string> faults;
  std::barrier start(kCallers);
  onThreads(kCallers, [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "rule-" + std::to_string(round) + "-" + std::to_string(i % kNames);
      const std::string title = "caller-" + std::to_string(i);
      const std::string body = R"({"name":")" + name + R"(","title":")" + title +
                               R"(","description":"d","segments":)" + seg + "}";
      start.arrive_and_wait();
      Value answer;
      std::string raw;
      if (i / kNames < kCommands) {
        RunResult r = h.Run({"light", "+gateway", "lightrules.create"}, {}, body);
        raw = r.out + r.err;
        Value v = r.Json();
        if (r.code == 0 && v.IsObject() && v.Find("body")) answer = *v.Find("body");
      } else {
        HttpAnswer a = HttpCall("127.0.0.1", d.port(), "POST", "/gateway/lightrules.create",
                                {{"Authorization", "Bearer gw-tok"}}, body);
        raw = a.body;
        answer = a.Json();
      }
      std::lock_guard<std::mutex> l(mu);
      const Value* ok = answer.IsObject() ? answer.Find("ok") : nullptr;
      if (ok && ok->AsBool()) {
        winners[name].push_back(title);
      } else if (!ok || !answer.Find("error") ||
                 answer.Find("error")->Find("code")->AsString() != "ALREADY_EXISTS") {
        faults.push_back(name + " " + title + ": " + raw);
      }
    }
  });
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  for (int round = 0; round < kRounds; ++round) {
    for (int n = 0; n < kNames; ++n) {
      const std::string name = "rule-" + std::to_string(round) + "-" + std::to_string(n);
      ASSERT_EQ(winners[name].size(), 1u) << name;
      Value doc;
      ASSERT_TRUE(
          value::Parse(ReadFile(h.Profile() + "/light-rules/tasks/" + name + "/meta.json"), &doc));
      EXPECT_EQ(doc.Find("title")->AsString(), winners[name][0]) << name;
    }
  }
  EXPECT_EQ(d.End(SIGTERM), 0);
}

}  // namespace
}  // namespace tn::testing
