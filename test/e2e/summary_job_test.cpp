// Summary jobs driven through the binary, chunk by chunk, as an agent does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Builds one JSONL record whose timestamp is i seconds after midnight. For i = 300: 300/3600 = 0
// hours, 300/60 % 60 = 5 minutes, 300 % 60 = 0 seconds, giving T00:05:00Z.
std::string line(int i, const std::string& app, const std::string& title,
                 const std::string& content) {
  char ts[64];
  std::snprintf(ts, sizeof ts, "2026-03-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
  Value r = Value::Record();
  r.Set("clientLabel", "default");
  r.Set("appName", app);
  r.Set("appDisplayName", app);
  r.Set("title", title);
  r.Set("content", content);
  r.Set("timestamp", std::string(ts));
  return value::Write(r) + "\n";
}

class SummaryJobE2E : public ::testing::Test {
 protected:
  // TZ is fixed to UTC for every run, so the times the binary prints don't depend on the host's
  // zone.
  void SetUp() override { h.env["TZ"] = "UTC"; }

  std::string notifications() const { return h.Profile() + "/notifications"; }
  std::string jobDir(const std::string& id) const {
    return notifications() + "/.summaries/jobs/" + id;
  }
  // Every fixture goes into the same single day file, and each call replaces what it held.
  void writeDay(const std::string& data) { WriteFile(notifications() + "/2026-03-01.jsonl", data); }

  // Runs the subcommand under "notification summary-job" with --format json added. The exit code
  // must equal want_code (1 for refusals), and the output must parse as a map, error envelopes
  // included.
  Value run(const std::vector<std::string>& args, int want_code = 0) {
    std::vector<std::string> full = {"notification", "summary-job"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("--format");
    full.push_back("json");
    auto r = h.Run(full);
    EXPECT_EQ(r.code, want_code) << r.out << r.err;
    Value v = r.Json();
    EXPECT_TRUE(v.IsMap()) << r.out;
    return v;
  }

  // Returns "" when the answer has no id, so a failed create shows up in later steps instead of
  // failing here.
  std::string create(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), extra.begin(), extra.end());
    Value v = run(args);
    return v.Find("id") ? v.Find("id")->AsString() : "";
  }

  // Both helpers return "" when the error object or the field is missing.
  static std::string errCode(const Value& v) {
    const Value* e = v.Find("error");
    return e && e->Find("code") ? e->Find("code")->AsString() : "";
  }
  static std::string errMessage(const Value& v) {
    const Value* e = v.Find("error");
    return e && e->Find("message") ? e->Find("message")->AsString() : "";
  }

  Home h;
};

TEST_F(SummaryJobE2E, ChunksAndStepsThroughAJob) {
  std::string day;
  for (int i = 0; i < 301; ++i) day += line(i, "App", "t" + std::to_string(i), "c");
  writeDay(day);
  // With chunk size 150, 301 records split into 150, 150 and 1. Chunk ids are four-digit
  // zero-padded, and summaryFile stays null until a commit.
  Value created = run({"create", "--chunk-size", "150"});
  std::string id = created.Find("id")->AsString();
  EXPECT_EQ(created.Find("status")->AsString(), "pending");
  EXPECT_EQ(created.Find("total")->AsInt(), 301);
  EXPECT_EQ(created.Find("nextCommand")->AsString(), "tandrel notification summary-job next " + id);
  EXPECT_EQ(created.Find("resultCommand")->AsString(),
            "tandrel notification summary-job result " + id);
  const auto& chunks = created.Find("chunks")->items();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Find("id")->AsString(), "0001");
  EXPECT_EQ(chunks[2].Find("id")->AsString(), "0003");
  EXPECT_EQ(chunks[0].Find("count")->AsInt(), 150);
  EXPECT_EQ(chunks[1].Find("count")->AsInt(), 150);
  EXPECT_EQ(chunks[2].Find("count")->AsInt(), 1);
  EXPECT_TRUE(chunks[0].Find("summaryFile")->IsNull());
  // The .summaries and jobs folders are 0700, and meta.json is 0644.
  EXPECT_EQ(FileMode(notifications() + "/.summaries"), 0700);
  EXPECT_EQ(FileMode(notifications() + "/.summaries/jobs"), 0700);
  EXPECT_EQ(FileMode(jobDir(id) + "/meta.json"), 0644);

  Value meta;
  ASSERT_TRUE(value::Parse(ReadFile(jobDir(id) + "/meta.json"), &meta));
  const auto& mc = meta.Find("chunks")->items();
  // Chunk bounds in meta.json are inclusive record indexes: the second chunk spans 150..299 and
  // the last one 300..300.
  EXPECT_EQ(mc[1].Find("start")->AsInt(), 150);
  EXPECT_EQ(mc[1].Find("end")->AsInt(), 299);
  EXPECT_EQ(mc[2].Find("start")->AsInt(), 300);
  EXPECT_EQ(mc[2].Find("end")->AsInt(), 300);
  // Newest first: the job's first record is the last one written.
  EXPECT_EQ(meta.Find("range")->Find("newest")->AsString(), "2026-03-01T00:05:00Z");

  // next claims the first pending chunk and moves the job to in_progress. It returns that chunk's
  // 150 records and the exact commit command.
  Value n1 = run({"next", id});
  EXPECT_FALSE(n1.Find("done")->AsBool());
  EXPECT_EQ(n1.Find("chunk")->Find("id")->AsString(), "0001");
  EXPECT_EQ(n1.Find("status")->AsString(), "in_progress");
  EXPECT_EQ(n1.Find("commitCommand")->AsString(), "tandrel notification summary-job commit " + id +
                                                      " --chunk-id 0001 --summary-file <path>");
  EXPECT_EQ(n1.Find("notifications")->items().size(), 150u);
  ASSERT_TRUE(value::Parse(ReadFile(jobDir(id) + "/meta.json"), &meta));
  std::string claimed = meta.Find("chunks")->items()[0].Find("claimedAt")->AsString();
  // A second next hands back the same claimed chunk and leaves its claimedAt untouched.
  Value n2 = run({"next", id});
  EXPECT_EQ(n2.Find("chunk")->Find("id")->AsString(), "0001");
  ASSERT_TRUE(value::Parse(ReadFile(jobDir(id) + "/meta.json"), &meta));
  EXPECT_EQ(meta.Find("chunks")->items()[0].Find("claimedAt")->AsString(), claimed);

  // Committing another chunk leaves the claimed one handed out.
  Value c3 = run({"commit", id, "--chunk-id", "0003", "--summary", "third\n\n\n"});
  EXPECT_EQ(c3.Find("status")->AsString(), "in_progress");
  EXPECT_EQ(ReadFile(jobDir(id) + "/summaries/0003.md"), "third\n");
  EXPECT_EQ(run({"next", id}).Find("chunk")->Find("id")->AsString(), "0001");

  WriteFile(h.root() + "/../first.md", "first summary");
  // A summary file outside the home root is accepted, and a trailing newline is added to its text.
  Value c1 = run({"commit", id, "--chunk-id", "0001", "--summary-file", h.root() + "/../first.md"});
  EXPECT_EQ(ReadFile(jobDir(id) + "/summaries/0001.md"), "first summary\n");
  EXPECT_EQ(c1.Find("nextCommand")->AsString(), "tandrel notification summary-job next " + id);
  // resultCommand stays null while chunk 0002 is still undone.
  EXPECT_TRUE(c1.Find("resultCommand")->IsNull());

  Value partial = run({"result", id});
  EXPECT_FALSE(partial.Find("done")->AsBool());
  EXPECT_EQ(partial.Find("progress")->Find("doneChunks")->AsInt(), 2);

  // run handles only 0002, the chunk with no summary, writing one itself under the "## 分片 0002"
  // heading. With --include-result it returns the final markdown, identical to result.md.
  Value ran = run({"run", id, "--include-result"});
  EXPECT_EQ(ran.Find("status")->AsString(), "complete");
  ASSERT_EQ(ran.Find("processed")->items().size(), 1u);
  EXPECT_EQ(ran.Find("processed")->items()[0].Find("chunkId")->AsString(), "0002");
  EXPECT_EQ(ran.Find("resultFile")->AsString(), "result.md");
  EXPECT_TRUE(ran.Find("nextCommand")->IsNull());
  std::string md = ran.Find("markdown")->AsString();
  EXPECT_EQ(md, ReadFile(jobDir(id) + "/result.md"));
  // Each section heading gives the chunk id and its count. A committed text is placed as-is,
  // directly before the next heading.
  EXPECT_NE(md.find("### 0001 · 150 条 · "), std::string::npos);
  EXPECT_NE(md.find("first summary\n\n### 0002"), std::string::npos);
  EXPECT_NE(md.find("## 分片 0002"), std::string::npos);

  Value done = run({"next", id});
  EXPECT_TRUE(done.Find("done")->AsBool());
  Value res = run({"result", id});
  EXPECT_TRUE(res.Find("done")->AsBool());
  EXPECT_EQ(res.Find("markdown")->AsString(), md);
}

TEST_F(SummaryJobE2E, RunSkipsDoneChunksAndStopsAtItsMaximum) {
  std::string day;
  // Five records with chunk size 1 make five one-record chunks.
  for (int i = 0; i < 5; ++i) day += line(i, "App", "t", "c");
  writeDay(day);
  std::string id = create({"--chunk-size", "1"});
  run({"commit", id, "--chunk-id", "0001", "--summary", "one"});
  run({"commit", id, "--chunk-id", "0003", "--summary", "three"});
  // run skips the committed 0001 and 0003 and stops after two chunks, 0002 and 0004. 0005 remains,
  // so status stays pending, nextCommand points at run again and no markdown is returned.
  Value r = run({"run", id, "--max-chunks", "2"});
  const auto& p = r.Find("processed")->items();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Find("chunkId")->AsString(), "0002");
  EXPECT_EQ(p[1].Find("chunkId")->AsString(), "0004");
  EXPECT_EQ(r.Find("status")->AsString(), "pending");
  EXPECT_EQ(r.Find("nextCommand")->AsString(), "tandrel notification summary-job run " + id);
  EXPECT_TRUE(r.Find("resultCommand")->IsNull());
  EXPECT_FALSE(r.Has("markdown"));
  // run leaves an already committed summary as it was.
  EXPECT_EQ(ReadFile(jobDir(id) + "/summaries/0003.md"), "three\n");
}

TEST_F(SummaryJobE2E, TwoRecordJobByteForByte) {
  // Two records fit in one chunk at the default size. The generated chunk summary and the result
  // document are compared byte for byte, so any layout change must update these strings.
  writeDay(line(1, "微信", "张三", "明天开会") + line(2, "Mail", "Weekly", "report <b>"));
  std::string id = create();
  Value r = run({"run", id});
  EXPECT_EQ(r.Find("status")->AsString(), "complete");
  // In the recent-samples list the newer record comes first.
  EXPECT_EQ(ReadFile(jobDir(id) + "/summaries/0001.md"),
            "## 分片 0001\n"
            "\n"
            "- 数量: 2\n"
            "- 时间范围: 2026-03-01T00:00:01Z 至 2026-03-01T00:00:02Z\n"
            "- 主要 App: Mail 1；微信 1\n"
            "- 主要发送人/会话: Weekly 1；张三 1\n"
            "\n"
            "### 可能需要关注\n"
            "- [2026-03-01T00:00:01Z] 微信 · 张三: 明天开会\n"
            "\n"
            "### 最近样例\n"
            "- [2026-03-01T00:00:02Z] Mail · Weekly: report <b>\n"
            "- [2026-03-01T00:00:01Z] 微信 · 张三: 明天开会\n");
  EXPECT_EQ(ReadFile(jobDir(id) + "/result.md"),
            "# 通知总结任务 " + id +
                "\n\n- 通知数: 2\n- 时间范围: 2026-03-01T00:00:01Z 至 2026-03-01T00:00:02Z\n"
                "- 分片数: 1\n\n## 分片摘要\n\n"
                "### 0001 · 2 条 · 2026-03-01T00:00:01Z 至 2026-03-01T00:00:02Z\n\n"
                "## 分片 0001\n\n- 数量: 2\n"
                "- 时间范围: 2026-03-01T00:00:01Z 至 2026-03-01T00:00:02Z\n"
                "- 主要 App: Mail 1；微信 1\n- 主要发送人/会话: Weekly 1；张三 1\n\n"
                "### 可能需要关注\n- [2026-03-01T00:00:01Z] 微信 · 张三: 明天开会\n\n"
                "### 最近样例\n- [2026-03-01T00:00:02Z] Mail · Weekly: report <b>\n"
                "- [2026-03-01T00:00:01Z] 微信 · 张三: 明天开会\n");
  // The chunk file escapes markup like every document on disk.
  EXPECT_NE(ReadFile(jobDir(id) + "/chunks/0001.json").find("report \\u003cb\\u003e"),
            std::string::npos);
}

TEST_F(SummaryJobE2E, ZeroMatchJobAndTruncation) {
  std::string long_title(121 * 3, '\0');
  long_title.clear();
  // The title is 121 copies of a character that takes three bytes in UTF-8, 363 bytes in all.
  for (int i = 0; i < 121; ++i) long_title += "长";
  writeDay(line(1, "App", long_title, "short"));
  Value created = run({"create", "--keyword", "nothing-matches-this"});
  std::string id = created.Find("id")->AsString();
  // A job with no matching records is ready rather than pending, with total 0, no chunks and a
  // null newest time. next reports done at once.
  EXPECT_EQ(created.Find("status")->AsString(), "ready");
  EXPECT_EQ(created.Find("total")->AsInt(), 0);
  EXPECT_TRUE(created.Find("chunks")->items().empty());
  EXPECT_TRUE(created.Find("range")->Find("newest")->IsNull());
  EXPECT_TRUE(run({"next", id}).Find("done")->AsBool());
  Value res = run({"result", id});
  EXPECT_EQ(res.Find("status")->AsString(), "complete");
  // Range and chunk count fall back to "-" placeholders and 0.
  EXPECT_EQ(
      res.Find("markdown")->AsString(),
      "# 通知总结任务 " + id + "\n\n- 通知数: 0\n- 时间范围: - 至 -\n- 分片数: 0\n\n## 分片摘要\n");

  std::string id2 = create();
  Value n = run({"next", id2});
  std::string title = n.Find("notifications")->items()[0].Find("title")->AsString();
  std::string want;
  for (int i = 0; i < 119; ++i) want += "长";
  // The title comes back as 119 characters plus "…", 120 in all, so the limit counts characters,
  // not bytes.
  EXPECT_EQ(title, want + "…");
}

TEST_F(SummaryJobE2E, RefusalsChangeNothing) {
  writeDay(line(1, "App", "t", "c") + line(2, "App", "t", "c"));
  std::string id = create({"--chunk-size", "1"});
  std::string meta_before = ReadFile(jobDir(id) + "/meta.json");

  // Each case must exit 1 with exactly this code and message. Ids with a path segment, a leading
  // dot or 102 characters are refused as invalid before any lookup.
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  } cases[] = {
      {{"status", "../x"}, "TANDREL_INVALID_ARGUMENT", "summary job id 不合法"},
      {{"status", ".hidden"}, "TANDREL_INVALID_ARGUMENT", "summary job id 不合法"},
      {{"status", std::string(102, 'a')}, "TANDREL_INVALID_ARGUMENT", "summary job id 不合法"},
      {{"status", "20260101000000-deadbeef"},
       "TANDREL_NOT_FOUND",
       "summary job 不存在: 20260101000000-deadbeef"},
      {{"commit", id, "--summary", "x"}, "TANDREL_INVALID_ARGUMENT", "--chunk-id 必填"},
      {{"commit", id}, "TANDREL_INVALID_ARGUMENT", "--chunk-id 必填"},
      {{"commit", id, "--chunk-id", "0001"},
       "TANDREL_INVALID_ARGUMENT",
       "必须提供 --summary 或 --summary-file"},
      {{"commit", id, "--chunk-id", "0001", "--summary", "a", "--summary-file", "b"},
       "TANDREL_INVALID_ARGUMENT",
       "--summary 和 --summary-file 只能二选一"},
      {{"commit", id, "--chunk-id", "0001", "--summary-file", "/nonexistent/file.md"},
       "TANDREL_NOT_FOUND",
       "无法读取 --summary-file: /nonexistent/file.md"},
      {{"commit", id, "--chunk-id", "0001", "--summary", " \n\n"},
       "TANDREL_INVALID_ARGUMENT",
       "分片摘要不能为空"},
      {{"commit", id, "--chunk-id", "1", "--summary", "x"},
       "TANDREL_NOT_FOUND",
       "summary job 分片不存在: 1"},
      {{"run", id, "--max-chunks", "0"},
       "TANDREL_INVALID_ARGUMENT",
       "--max-chunks 必须是大于 0 的整数"},
  };
  for (const auto& c : cases) {
    Value v = run(c.args, 1);
    EXPECT_EQ(errCode(v), c.code) << c.args[0];
    EXPECT_EQ(errMessage(v), c.message);
  }
  // --chunk-size must be a plain positive integer: zero, a negative, non-digits, a leading zero,
  // an explicit plus sign and a fraction are all refused.
  for (const char* bad : {"0", "-5", "abc", "007", "+5", "1.5"}) {
    Value v = run({"create", "--chunk-size", bad}, 1);
    EXPECT_EQ(errMessage(v), "--chunk-size 必须是大于 0 的整数") << bad;
  }
  // When both the conversation type and the chunk size are bad, the error names the conversation
  // option.
  Value both = run({"create", "--conversation-type", "nope", "--chunk-size", "0"}, 1);
  EXPECT_NE(errMessage(both).find("conversation"), std::string::npos) << errMessage(both);
  // A summary file holding only whitespace is refused like an empty --summary.
  WriteFile(h.root() + "/../empty.md", " \n");
  EXPECT_EQ(
      errMessage(run(
          {"commit", id, "--chunk-id", "0001", "--summary-file", h.root() + "/../empty.md"}, 1)),
      "分片摘要不能为空");
  // None of the refusals above changed meta.json or wrote a summary for 0001.
  EXPECT_EQ(ReadFile(jobDir(id) + "/meta.json"), meta_before);
  EXPECT_FALSE(PathExists(jobDir(id) + "/summaries/0001.md"));

  // A missing chunk file: next fails and keeps no claim.
  unlink((jobDir(id) + "/chunks/0001.json").c_str());
  EXPECT_EQ(errMessage(run({"next", id}, 1)), "summary job 分片损坏: 0001");
  EXPECT_EQ(ReadFile(jobDir(id) + "/meta.json"), meta_before);

  // Cancelled jobs refuse work but still answer status and result.
  run({"cancel", id});
  for (auto args : std::vector<std::vector<std::string>>{
           {"next", id}, {"run", id}, {"commit", id, "--chunk-id", "0002", "--summary", " "}}) {
    EXPECT_EQ(errMessage(run(args, 1)), "summary job 已取消: " + id) << args[0];
  }
  // status still reports cancelled. result still answers, not done, and still points at next.
  EXPECT_EQ(run({"status", id}).Find("status")->AsString(), "cancelled");
  Value res = run({"result", id});
  EXPECT_FALSE(res.Find("done")->AsBool());
  EXPECT_EQ(res.Find("nextCommand")->AsString(), "tandrel notification summary-job next " + id);
}

TEST_F(SummaryJobE2E, DamagedMetadata) {
  writeDay(line(1, "App", "t", "c"));
  std::string id = create();
  std::string path = jobDir(id) + "/meta.json";
  std::string good = ReadFile(path);
  const std::string damaged = "summary job 元数据损坏: " + id;
  // Cases: cut-off JSON, an array, an unknown schemaVersion, an empty id, a total that is not a
  // number, and a chunk id that escapes the folder.
  std::vector<std::string> bad_docs = {
      "{", "[]", R"({"schemaVersion":2,"id":"x"})", R"({"schemaVersion":1,"id":""})",
      R"({"schemaVersion":1,"id":"x","total":"many"})",
      // A chunk id that would name a file outside the job folder.
      R"({"schemaVersion":1,"id":"x","chunks":[{"id":"../../x","status":"pending"}]})"};
  // Every damaged file yields invalid argument with the damaged message and is left byte-identical
  // on disk.
  for (const auto& doc : bad_docs) {
    WriteFile(path, doc);
    Value v = run({"status", id}, 1);
    EXPECT_EQ(errCode(v), "TANDREL_INVALID_ARGUMENT") << doc;
    EXPECT_EQ(errMessage(v), damaged) << doc;
    EXPECT_EQ(ReadFile(path), doc);
  }
  // Putting the saved file back makes the job readable again.
  WriteFile(path, good);
  EXPECT_EQ(run({"status", id}).Find("status")->AsString(), "pending");
  for (const char* a : {"status"}) {
    // Without an id the command exits 1 and prints the argument-count error on stderr.
    auto r = h.Run({"notification", "summary-job", a});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: accepts 1 arg(s), received 0\n");
  }
}

}  // namespace
}  // namespace tn::testing
