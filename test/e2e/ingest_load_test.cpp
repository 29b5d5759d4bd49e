// The notification store under load, through the real daemon: many clients
// posting at once, and a daemon killed with SIGKILL in the middle of it.
// What was acknowledged must be on disk exactly once, the day files must stay
// readable, and a client that resends what was never answered must not create
// doubles.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "test/support/http_conn.hpp"
#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

const char* const kTexts[] = {"明天上午十点开会，请准时参加", "The build passed <prod> & staging",
                              "快递已送达，请到驿站取件", "Can we move the sync to 3pm?"};
const char* const kApps[] = {"com.tencent.mm", "com.ss.android.lark", "com.Slack", "微信"};

// The counters of an ingest answer, or of many added up.
struct CountSums {
  long long received = 0, ingested = 0, byId = 0, byContent = 0, invalid = 0, failed = 0;
  void Add(const CountSums& c) {
    received += c.received;
    ingested += c.ingested;
    byId += c.byId;
    byContent += c.byContent;
    invalid += c.invalid;
    failed += c.failed;
  }
};

struct Counts : CountSums {
  int status = 0;
  bool ok = false;
};

Counts countsOf(int status, const std::string& body) {
  Counts c;
  c.status = status;
  Value v;
  if (!value::Parse(body, &v) || !v.IsObject()) return c;
  auto num = [&](const char* k) { return v.Find(k) ? v.Find(k)->AsInt() : -1; };
  c.received = num("received");
  c.ingested = num("ingested");
  c.byId = num("dedupedById");
  c.byContent = num("dedupedByContent");
  c.invalid = num("invalid");
  c.failed = num("failed");
  c.ok = v.Find("ok") && v.Find("ok")->AsBool();
  return c;
}

std::string item(const std::string& id, const std::string& app, const std::string& body,
                 const std::string& timestamp) {
  Value n = Value::Map();
  if (!id.empty()) n.Set("id", id);
  n.Set("app", app);
  n.Set("title", "用户");
  n.Set("body", body);
  n.Set("timestamp", timestamp);
  return value::Write(n);
}

std::string batchOf(const std::vector<std::string>& items) {
  std::string b = "{\"notifications\":[";
  for (size_t i = 0; i < items.size(); ++i) b += (i ? "," : "") + items[i];
  return b + "]}";
}

// One instant of the first days of March 2026 (the daemon runs in UTC).
std::string stampOn(int day, int second_of_day) {
  char b[40];
  std::snprintf(b, sizeof b, "2026-03-%02dT%02d:%02d:%02d.000Z", day, second_of_day / 3600,
                second_of_day / 60 % 60, second_of_day % 60);
  return b;
}

// What the day files hold. Every body ends with " #" and the notification's
// tag, so each record names the notification it came from.
struct DayScan {
  std::map<std::string, int> tags;  // tag to the number of records carrying it
  long long records = 0;
  long long bad = 0;
  std::vector<std::string> faults;  // lines that should not be there
};

// Reads every day file. A line that is not a record is allowed only where an
// earlier scan found a torn last line (`torn`: file to offsets): the next
// append leaves it on a line of its own. A last line without its line feed
// is a crash's torn write; it is remembered in `torn`.
DayScan scanDays(const std::string& dir, std::map<std::string, std::set<size_t>>* torn) {
  DayScan s;
  for (const auto& name : ListDir(dir)) {
    if (name.size() != 16 || name.substr(10) != ".jsonl") continue;
    std::string data = ReadFile(dir + "/" + name);
    std::set<size_t>& known = (*torn)[name];
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      bool last = nl == std::string::npos;
      std::string line = data.substr(pos, last ? std::string::npos : nl - pos);
      Value v;
      const Value* content = nullptr;
      if (value::Parse(line, &v) && v.IsObject()) content = v.Find("content");
      if (content && content->IsString()) {
        ++s.records;
        const std::string& text = content->AsString();
        size_t hash = text.rfind(" #");
        if (hash == std::string::npos)
          s.faults.push_back(name + ": record without a tag: " + line);
        else
          ++s.tags[text.substr(hash + 2)];
      } else {
        ++s.bad;
        if (!last && !known.count(pos))
          s.faults.push_back(name + " @" + std::to_string(pos) + ": corrupt line: " + line);
      }
      if (last) {
        known.insert(pos);
        break;
      }
      pos = nl + 1;
    }
  }
  return s;
}

// The index of client ids: one whole id key per line (local callers' ids
// carry their label), a torn last line at most.
std::vector<std::string> idIndexFaults(const std::string& dir, const std::set<std::string>& sent) {
  const std::string prefix = "local\x1f";
  std::vector<std::string> faults;
  for (const auto& name : ListDir(dir + "/.ids")) {
    std::string data = ReadFile(dir + "/.ids/" + name);
    size_t pos = 0, nl;
    while ((nl = data.find('\n', pos)) != std::string::npos) {
      std::string id = data.substr(pos, nl - pos);
      if (id.rfind(prefix, 0) != 0 || !sent.count(id.substr(prefix.size()))) faults.push_back(name + ": not an id that was sent: " + id);
      pos = nl + 1;
    }
  }
  return faults;
}

std::string firstFew(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 5; ++i) out += v[i] + "\n";
  return out;
}

class IngestLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    h.env["TZ"] = "UTC";
    WriteFile(h.Profile() + "/config.json", R"({"daemon":{"port":0},"ingress":{"mode":"direct"}})");
  }
  std::string notifications() const { return h.Profile() + "/notifications"; }

  Home h;
};

// Several clients post new notifications back to back; the daemon is killed
// at a random moment, restarted, and the unanswered batches are sent again.
TEST_F(IngestLoad, SurvivesSigkillUnderLoad) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("TN_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("TN_CRASH_SEED=" + std::to_string(seed));
  std::cout << "[ seed     ] TN_CRASH_SEED=" << seed << std::endl;
  std::mt19937_64 rng(seed);

  constexpr int kRounds = 5;
  constexpr int kClients = 4;
  struct Batch {
    std::string body;
    std::vector<std::string> tags;
  };
  std::vector<Batch> answered;  // acknowledged, first send or resend
  std::set<std::string> sent_ids;
  std::map<std::string, std::set<size_t>> torn;
  LiveDaemon d(h);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(d.Start());
    const int port = d.port();

    std::mutex mu;
    std::vector<Batch> unanswered;
    std::vector<std::string> answer_faults;
    std::atomic<int> acked{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      uint64_t client_seed = rng();
      clients.emplace_back([&, c, client_seed] {
        std::mt19937_64 r(client_seed);
        HttpConn conn;
        if (!conn.Open(port)) return;
        for (int b = 0; !stop; ++b) {
          Batch batch;
          std::vector<std::string> items;
          int n = 20 + static_cast<int>(r() % 60);
          for (int i = 0; i < n; ++i) {
            std::string tag = "r" + std::to_string(round) + "-c" + std::to_string(c) + "-b" +
                              std::to_string(b) + "-" + std::to_string(i);
            items.push_back(item(tag, kApps[r() % 4], std::string(kTexts[r() % 4]) + " #" + tag,
                                 stampOn(1 + static_cast<int>(r() % 4),
                                         static_cast<int>(r() % 86400))));
            batch.tags.push_back(tag);
          }
          batch.body = batchOf(items);
          {
            std::lock_guard<std::mutex> l(mu);
            sent_ids.insert(batch.tags.begin(), batch.tags.end());
          }
          int status = 0;
          std::string answer;
          bool done = conn.Post(port, "/notifications", batch.body, &status, &answer);
          std::lock_guard<std::mutex> l(mu);
          if (!done) {
            unanswered.push_back(std::move(batch));
            return;
          }
          Counts k = countsOf(status, answer);
          if (k.status != 200 || !k.ok || k.received != n || k.ingested != n || k.byId != 0 ||
              k.byContent != 0 || k.invalid != 0 || k.failed != 0)
            answer_faults.push_back(std::to_string(status) + " " + answer);
          answered.push_back(std::move(batch));
          ++acked;
        }
      });
    }
    // The kill lands after a random number of answered batches, plus a
    // random fraction of a batch's time.
    const int target = 2 + static_cast<int>(rng() % 24);
    bool loaded = WaitFor([&] { return acked >= target; }, kDaemonStartLimit);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    int code = d.End(SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(loaded) << "the daemon answered " << acked << " batches";
    ASSERT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(answer_faults.empty()) << firstFew(answer_faults);

    // What the crash left: acknowledged batches whole and once; nothing
    // twice; no broken line but a torn last one.
    DayScan after = scanDays(notifications(), &torn);
    EXPECT_TRUE(after.faults.empty()) << firstFew(after.faults);
    for (const auto& b : answered)
      for (const auto& tag : b.tags) ASSERT_EQ(after.tags[tag], 1) << tag;
    for (const auto& [tag, n] : after.tags) {
      ASSERT_EQ(n, 1) << tag;
      ASSERT_TRUE(sent_ids.count(tag)) << tag;
    }
    EXPECT_TRUE(idIndexFaults(notifications(), sent_ids).empty())
        << firstFew(idIndexFaults(notifications(), sent_ids));

    // After a restart the client sends every unanswered batch again: each
    // notification ends up stored once, and the answers account for all.
    ASSERT_TRUE(d.Start());
    long long missing = 0, ingested = 0, in_flight = 0;
    for (const auto& b : unanswered) {
      in_flight += static_cast<long long>(b.tags.size());
      for (const auto& tag : b.tags) missing += after.tags.count(tag) ? 0 : 1;
    }
    for (auto& b : unanswered) {
      auto a = HttpCall("127.0.0.1", d.port(), "POST", "/notifications", {}, b.body);
      Counts k = countsOf(a.status, a.body);
      long long n = static_cast<long long>(b.tags.size());
      EXPECT_EQ(k.status, 200) << a.body;
      EXPECT_TRUE(k.ok) << a.body;
      EXPECT_EQ(k.received, n) << a.body;
      EXPECT_EQ(k.ingested + k.byId + k.byContent, n) << a.body;
      EXPECT_EQ(k.invalid + k.failed, 0) << a.body;
      ingested += k.ingested;
      answered.push_back(std::move(b));
    }
    EXPECT_EQ(ingested, missing);
    ASSERT_EQ(d.End(SIGTERM), 0);
    DayScan resent = scanDays(notifications(), &torn);
    EXPECT_TRUE(resent.faults.empty()) << firstFew(resent.faults);
    for (const auto& b : answered)
      for (const auto& tag : b.tags) ASSERT_EQ(resent.tags[tag], 1) << tag;
    EXPECT_EQ(resent.records, static_cast<long long>(resent.tags.size()));
    std::cout << "[ round " << round << "  ] answered before the kill " << acked
              << ", resent batches " << unanswered.size() << " (" << in_flight
              << " notifications, " << in_flight - missing << " already stored), records " << resent.records << ", torn lines "
              << resent.bad << std::endl;
  }

  // The program's own readers see the same records, and skip what is torn.
  DayScan last = scanDays(notifications(), &torn);
  auto r = h.Run({"notification", "stats", "--from", "2026-03-01", "--to", "2026-03-04", "--dim",
                  "date"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.Json().Find("total")->AsInt(), last.records);
  long long total = 0;
  for (const auto& b : answered) total += static_cast<long long>(b.tags.size());
  EXPECT_EQ(last.records, total);
  std::cout << "[ checked  ] " << kRounds << " kills survived, " << total
            << " notifications checked, " << last.bad << " torn lines" << std::endl;
}

// 32 clients post 200 batches each at once, drawing on shared notifications:
// some known by their id (sent again with other texts), some by their
// content (sent again under new ids or none), and a few invalid ones. The
// answers' counters must add up, and match what is on disk.
TEST_F(IngestLoad, ConcurrentClientsCountersMatchTheDisk) {
  // The sanitizer build runs a quarter of the batches: the same overlaps,
  // in a time that suits the slower binary.
  constexpr int kClients = 32;
  constexpr int kBatches = kSanitized ? 50 : 200;
  constexpr int kPerBatch = 10;
  constexpr int kById = 5000, kByContent = 5000;
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  const int port = d.port();

  struct Tally {
    long long items = 0, by_id_sent = 0, by_content_sent = 0, invalid_sent = 0;
    CountSums answers;
    std::set<int> id_used, content_used;
    std::vector<std::string> faults;
  };
  std::vector<Tally> tallies(kClients);
  std::vector<std::thread> clients;
  auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Tally& t = tallies[static_cast<size_t>(c)];
      std::mt19937 r(static_cast<uint32_t>(c + 1));
      HttpConn conn;
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::string> items;
        for (int i = 0; i < kPerBatch; ++i) {
          int kind = static_cast<int>(r() % 20);
          if (kind == 0) {
            items.push_back(item("bad-" + std::to_string(c) + "-" + std::to_string(b), "x", "x",
                                 "2026-03-01 09:00"));
            ++t.invalid_sent;
          } else if (kind % 2 == 1) {
            int p = static_cast<int>(r() % kById);
            std::string tag = "a-" + std::to_string(p);
            items.push_back(item(tag, kApps[p % 4], std::string(kTexts[r() % 4]) + " #" + tag,
                                 stampOn(1 + p % 3, p * 37 % 86400)));
            t.id_used.insert(p);
            ++t.by_id_sent;
          } else {
            int q = static_cast<int>(r() % kByContent);
            std::string tag = "b-" + std::to_string(q);
            std::string id = r() % 4 == 0 ? "" : "b-" + std::to_string(c) + "-" + std::to_string(b) +
                                                     "-" + std::to_string(i);
            items.push_back(item(id, kApps[q % 4], std::string(kTexts[q % 4]) + " #" + tag,
                                 stampOn(1 + q % 3, q * 53 % 86400)));
            t.content_used.insert(q);
            ++t.by_content_sent;
          }
        }
        t.items += kPerBatch;
        int status = 0;
        std::string answer;
        if (!conn.IsOpen() && !conn.Open(port)) {
          t.faults.push_back("no connection");
          return;
        }
        if (!conn.Post(port, "/notifications", batchOf(items), &status, &answer)) {
          t.faults.push_back("no answer to batch " + std::to_string(b));
          conn.Close();
          continue;
        }
        Counts k = countsOf(status, answer);
        if (k.status != 200 || !k.ok || k.received != kPerBatch ||
            k.ingested + k.byId + k.byContent + k.invalid + k.failed != kPerBatch)
          t.faults.push_back(std::to_string(status) + " " + answer);
        t.answers.Add(k);
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  Tally all;
  for (auto& t : tallies) {
    EXPECT_TRUE(t.faults.empty()) << firstFew(t.faults);
    all.items += t.items;
    all.by_id_sent += t.by_id_sent;
    all.by_content_sent += t.by_content_sent;
    all.invalid_sent += t.invalid_sent;
    all.answers.Add(t.answers);
    all.id_used.insert(t.id_used.begin(), t.id_used.end());
    all.content_used.insert(t.content_used.begin(), t.content_used.end());
  }
  // Each shared notification is stored once, whoever sent it first; every
  // later copy counts as a repeat of the kind it was made to be.
  const long long distinct = static_cast<long long>(all.id_used.size() + all.content_used.size());
  EXPECT_EQ(all.answers.received, all.items);
  EXPECT_EQ(all.answers.invalid, all.invalid_sent);
  EXPECT_EQ(all.answers.failed, 0);
  EXPECT_EQ(all.answers.ingested, distinct);
  EXPECT_EQ(all.answers.byId, all.by_id_sent - static_cast<long long>(all.id_used.size()));
  EXPECT_EQ(all.answers.byContent, all.by_content_sent - static_cast<long long>(all.content_used.size()));
  Value status = HttpGet(port, "/daemon/status").Json();
  ASSERT_TRUE(status.IsObject());
  EXPECT_EQ(status.Find("ingestCount")->AsInt(), all.answers.ingested);
  ASSERT_EQ(d.End(SIGTERM), 0);

  std::map<std::string, std::set<size_t>> torn;
  DayScan disk = scanDays(notifications(), &torn);
  EXPECT_TRUE(disk.faults.empty()) << firstFew(disk.faults);
  EXPECT_EQ(disk.bad, 0);
  EXPECT_EQ(disk.records, all.answers.ingested);
  std::set<std::string> want;
  for (int p : all.id_used) want.insert("a-" + std::to_string(p));
  for (int q : all.content_used) want.insert("b-" + std::to_string(q));
  std::set<std::string> have;
  for (const auto& [tag, n] : disk.tags) {
    EXPECT_EQ(n, 1) << tag;
    have.insert(tag);
  }
  EXPECT_TRUE(have == want) << have.size() << " stored, " << want.size() << " expected";
  std::cout << "[ counted  ] " << kClients << " clients x " << kBatches << " batches, "
            << all.items << " notifications in " << seconds << " s: " << all.answers.ingested
            << " stored, " << all.answers.byId << " repeats by id, " << all.answers.byContent
            << " by content, " << all.answers.invalid << " invalid" << std::endl;
}

}  // namespace
}  // namespace tn::testing
