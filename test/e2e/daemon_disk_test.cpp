// A real daemon on a disk that refuses writes: a day file past the process's
// file-size limit and an id index that cannot be opened. The batch's answer
// counts what failed, the log says why, the daemon goes on serving, what was
// stored before stays as it was, and a resend once the disk takes writes
// again stores every notification exactly once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

std::string item(const std::string& id, const std::string& day) {
  // Noon UTC falls on the same calendar day in every zone the daemon may run in.
  return R"({"id":")" + id + R"(","app":"微信","title":"Boss","body":"message )" + id +
         R"( with enough words to give every stored line a realistic length",)" +
         R"("timestamp":")" + day + R"(T12:00:00Z"})";
}

std::string batch(const std::string& prefix, int from, int to, const std::string& day) {
  std::string out = R"({"notifications":[)";
  for (int i = from; i < to; ++i) {
    if (i > from) out += ",";
    out += item(prefix + std::to_string(i), day);
  }
  return out + "]}";
}

std::string counts(int received, int ingested, int by_id, int by_content, int failed) {
  return R"({"dedupedByContent":)" + std::to_string(by_content) + R"(,"dedupedById":)" +
         std::to_string(by_id) + R"(,"failed":)" + std::to_string(failed) + R"(,"ingested":)" +
         std::to_string(ingested) + R"(,"invalid":0,"ok":)" + (failed == 0 ? "true" : "false") +
         R"(,"received":)" + std::to_string(received) + "}\n";
}

// The contents of a day file's records, and its lines that are no record.
struct Day {
  std::map<std::string, int> contents;
  int bad = 0;
};
Day readDay(const std::string& path) {
  Day d;
  std::string data = ReadFile(path);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    Value v;
    if (value::Parse(data.substr(pos, nl - pos), &v) && v.IsObject() && v.Find("content"))
      ++d.contents[v.Find("content")->AsString()];
    else
      ++d.bad;
    pos = nl + 1;
  }
  return d;
}

class DiskTrouble : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) kill(static_cast<pid_t>(pid_), SIGKILL);
  }
  HttpAnswer post(const std::string& body) {
    return HttpCall("127.0.0.1", port_, "POST", "/notifications", {}, body);
  }
  std::string log() const { return ReadFile(h.Profile() + "/logs/daemon.log"); }

  Home h;
  long long pid_ = 0;
  int port_ = 0;
};

TEST_F(DiskTrouble, FailedWritesAreCountedAndNothingStoredIsLost) {
  WriteFile(h.Profile() + "/config.json", R"({"daemon":{"port":0}})");
  auto started = h.Run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  Value res = started.Json();
  pid_ = res.Find("pid")->AsInt();
  port_ = static_cast<int>(res.Find("port")->AsInt());
  const std::string dir = h.Profile() + "/notifications";
  const std::string day = dir + "/2026-03-05.jsonl";
  const std::string ids = dir + "/.ids/2026-03-05.ids";

  EXPECT_EQ(post(batch("a", 0, 200, "2026-03-05")).body, counts(200, 200, 0, 0, 0));
  const std::string stored = ReadFile(day);
  ASSERT_GT(stored.size(), 20000u);

  // An id index that cannot be opened only weakens de-duplication by id: the
  // batch is stored, and a resend is still caught by content.
  ASSERT_EQ(rename(ids.c_str(), (ids + ".kept").c_str()), 0);
  ASSERT_EQ(mkdir(ids.c_str(), 0700), 0);
  EXPECT_EQ(post(batch("c", 0, 10, "2026-03-05")).body, counts(10, 10, 0, 0, 0));
  EXPECT_EQ(post(batch("x", 0, 1, "2026-03-06")).body, counts(1, 1, 0, 0, 0));  // day goes cold
  EXPECT_EQ(post(batch("c", 0, 10, "2026-03-05")).body, counts(10, 0, 0, 10, 0));
  ASSERT_EQ(rmdir(ids.c_str()), 0);
  ASSERT_EQ(rename((ids + ".kept").c_str(), ids.c_str()), 0);
  const std::string before_limit = ReadFile(day);

  // A file-size limit that lets the day file grow by less than one line: that
  // day's items fail, another day of the same batch is stored.
  rlimit old{};
  ASSERT_EQ(prlimit(static_cast<pid_t>(pid_), RLIMIT_FSIZE, nullptr, &old), 0);
  rlimit low = old;
  low.rlim_cur = before_limit.size() + 100;
  ASSERT_EQ(prlimit(static_cast<pid_t>(pid_), RLIMIT_FSIZE, &low, nullptr), 0);
  std::string mixed = batch("b", 0, 20, "2026-03-05");
  mixed.insert(mixed.size() - 2, "," + item("e0", "2026-03-07"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = post(mixed);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, counts(21, attempt == 0 ? 1 : 0, attempt == 0 ? 0 : 1, 0, 20)) << attempt;
  }
  EXPECT_NE(log().find("[WARN] 当天通知落盘失败，本批不计入库存: 2026-03-05, write " + day +
                       ": File too large"),
            std::string::npos)
      << log();
  // Still serving, and the day's earlier lines are untouched.
  EXPECT_EQ(HttpGet(port_, "/health").status, 200);
  EXPECT_EQ(HttpGet(port_, "/daemon/status").Json().Find("ingestCount")->AsInt(), 212);
  EXPECT_EQ(ReadFile(day).substr(0, before_limit.size()), before_limit);
  EXPECT_EQ(readDay(dir + "/2026-03-07.jsonl").contents.size(), 1u);

  // Writable again: the resend lands whole, after the torn piece of the failed write.
  ASSERT_EQ(prlimit(static_cast<pid_t>(pid_), RLIMIT_FSIZE, &old, nullptr), 0);
  EXPECT_EQ(post(mixed).body, counts(21, 20, 1, 0, 0));
  EXPECT_EQ(post(batch("a", 0, 200, "2026-03-05")).body, counts(200, 0, 200, 0, 0));
  EXPECT_NE(log().find("[WARN] 当天通知文件有 1 个坏行已跳过: 2026-03-05"), std::string::npos);

  Day d = readDay(day);
  EXPECT_EQ(ReadFile(day).substr(0, stored.size()), stored);
  EXPECT_EQ(d.bad, 1);  // the piece cut short by the limit, on a line of its own
  EXPECT_EQ(d.contents.size(), 230u);
  for (const auto& [content, times] : d.contents) EXPECT_EQ(times, 1) << content;
  EXPECT_EQ(HttpGet(port_, "/daemon/status").Json().Find("ingestCount")->AsInt(), 232);
}

}  // namespace
}  // namespace tn::testing
