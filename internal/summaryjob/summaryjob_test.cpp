/*
 * Checks the summary-job helpers on fixed inputs: id padding, code-point truncation, job id rules,
 * the app and sender labels, attention keywords, top-count ordering, and the exact bytes of the
 * per-chunk and whole-job Markdown. The Markdown tests compare whole strings, so any change to a
 * label, separator or blank line in the builders must be mirrored here. ResultDocument builds its
 * job folder in a temporary directory and plants a file outside it to check that a chunk's
 * summaryFile does not reach it.
 */
#include "internal/summaryjob/summaryjob.hpp"

#include <gtest/gtest.h>

#include "internal/text/text.hpp"
#include "test/support/testsupport.hpp"

namespace tn::summaryjob {
namespace {

// The app serves as both name and display name; the conversation fields stay empty.
CompactNotification note(std::string app, std::string sender, std::string title,
                         std::string content, std::string ts = "2026-03-01T08:00:00+08:00") {
  CompactNotification n;
  n.appName = app;
  n.appDisplayName = app;
  n.senderName = sender;
  n.title = title;
  n.content = content;
  n.timestamp = ts;
  return n;
}

TEST(SummaryJobTest, IdsAndTruncation) {
  EXPECT_EQ(pad4(1), "0001");
  EXPECT_EQ(pad4(9999), "9999");
  // Numbers wider than four digits are not cut.
  EXPECT_EQ(pad4(10000), "10000");
  std::string t120, t121;
  // Each "会" is three bytes in UTF-8, so t120 holds 360 bytes.
  for (int i = 0; i < 120; ++i) t120 += "会";
  t121 = t120 + "议";
  EXPECT_EQ(truncate(t120, 120), t120);
  // One code point over the limit: 119 are kept, and the three-byte "…" fills the 120th place.
  std::string cut = truncate(t121, 120);
  EXPECT_EQ(text::RuneCount(cut), 120u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(cut.substr(0, 119 * 3), t120.substr(0, 119 * 3));

  for (const char* bad : {"", "a/b", ".a", "-a", "a b"}) EXPECT_FALSE(validJobID(bad)) << bad;
  // 101 characters is the longest id accepted.
  EXPECT_FALSE(validJobID(std::string(102, 'a')));
  EXPECT_TRUE(validJobID(std::string(101, 'a')));
  EXPECT_TRUE(validJobID("20260301083015-0a1b2c3d"));
  EXPECT_TRUE(validJobID("a.b_c-d"));
}

TEST(SummaryJobTest, Labels) {
  CompactNotification n;
  // Blank names trim to nothing, so the app label falls back to "(unknown)" and the sender label
  // to the trimmed title.
  n.appName = "  ";
  n.appDisplayName = " ";
  n.title = " T ";
  EXPECT_EQ(notificationApp(n), "(unknown)");
  EXPECT_EQ(notificationSender(n), "T");
  n.appName = " wechat ";
  // A conversation name takes precedence over the title.
  n.conversationName = " group ";
  EXPECT_EQ(notificationApp(n), "wechat");
  EXPECT_EQ(notificationSender(n), "group");
  n.title = "";
  n.conversationName = "";
  EXPECT_EQ(notificationSender(n), "(unknown)");
}

TEST(SummaryJobTest, AttentionKeywords) {
  EXPECT_TRUE(isAttentionCandidate(note("a", "s", "Build FAILED", "x")));
  EXPECT_TRUE(isAttentionCandidate(note("a", "s", "x", "这个不需要了")));
  EXPECT_TRUE(isAttentionCandidate(note("a", "s", "x", "Deadline tomorrow")));
  // Words in the app name or the sender do not make a candidate; the title and content are
  // searched.
  EXPECT_FALSE(isAttentionCandidate(note("紧急", "urgent", "hello", "world")));
}

TEST(SummaryJobTest, TopCountsOrder) {
  std::vector<std::pair<std::string, int64_t>> c = {{"g", 1}, {"c", 5}, {"a", 9}, {"f", 1},
                                                    {"b", 5}, {"d", 3}, {"e", 2}};
  // f and g tie at 1 and fall outside the top five; at 5, b comes before c by label.
  EXPECT_EQ(formatTopCounts(c, 5), "a 9；b 5；c 5；d 3；e 2");
  EXPECT_EQ(formatTopCounts({}, 5), "无");
}

TEST(SummaryJobTest, ExtractiveSummaryBytes) {
  Chunk c;
  c.id = "0001";
  c.count = 2;
  c.range.newest = "2026-03-01T09:00:00+08:00";
  c.range.oldest = "2026-03-01T08:00:00+08:00";
  std::vector<CompactNotification> ns = {
      note("微信", "张三", "张三", "明天开会", "2026-03-01T09:00:00+08:00"),
      note("Mail", "", "Weekly", "report", "2026-03-01T08:00:00+08:00")};
  // Both apps tie at 1, so "Mail" sorts first by bytes. The Mail note has no sender and is
  // labelled by its title. Only the first note is an attention candidate, and the samples list
  // both notes in the order given.
  EXPECT_EQ(buildExtractiveChunkSummary(c, ns),
            "## 分片 0001\n"
            "\n"
            "- 数量: 2\n"
            "- 时间范围: 2026-03-01T08:00:00+08:00 至 2026-03-01T09:00:00+08:00\n"
            "- 主要 App: Mail 1；微信 1\n"
            "- 主要发送人/会话: Weekly 1；张三 1\n"
            "\n"
            "### 可能需要关注\n"
            "- [2026-03-01T09:00:00+08:00] 微信 · 张三: 明天开会\n"
            "\n"
            "### 最近样例\n"
            "- [2026-03-01T09:00:00+08:00] 微信 · 张三: 明天开会\n"
            "- [2026-03-01T08:00:00+08:00] Mail · Weekly: report\n");
  // A chunk with no notifications still renders every section, with "-" for the unset range.
  Chunk empty;
  empty.id = "0002";
  EXPECT_EQ(
      buildExtractiveChunkSummary(empty, {}),
      "## 分片 0002\n\n- 数量: 0\n- 时间范围: - 至 -\n- 主要 App: 无\n- 主要发送人/会话: 无\n\n"
      "### 可能需要关注\n- 无明显待办、风险或异常样例\n\n### 最近样例\n- 无\n");
}

TEST(SummaryJobTest, ResultDocument) {
  testing::TempDir t;
  Meta m;
  m.id = "job1";
  m.total = 3;
  m.range.newest = "N";
  m.range.oldest = "O";
  Chunk a;
  a.id = "0001";
  a.count = 2;
  a.range.newest = "N";
  a.range.oldest = "M";
  a.summaryFile = "summaries/0001.md";
  Chunk b;
  b.id = "0002";
  b.count = 1;
  Chunk evil = b;
  evil.id = "0003";
  // Points outside the job folder at a file planted in the temp root; the expected output shows
  // this chunk as uncommitted and never the planted text.
  evil.summaryFile = "../../../../outside.md";
  m.chunks = {a, b, evil};
  testing::WriteFile(t / "outside.md", "SECRET");
  // Leading blank lines, trailing blank lines and surrounding spaces are trimmed before the
  // summary is embedded.
  testing::WriteFile(t / ".summaries/jobs/job1/summaries/0001.md",
                     "\n\n line one\n\nline two\n\n\n");
  auto md = buildResultMarkdown(t.path(), m);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(*md,
            "# 通知总结任务 job1\n\n- 通知数: 3\n- 时间范围: O 至 N\n- 分片数: 3\n\n## 分片摘要\n\n"
            "### 0001 · 2 条 · M 至 N\n\nline one\n\nline two\n\n"
            "### 0002 · 1 条 · - 至 -\n\n(未提交摘要)\n\n"
            "### 0003 · 1 条 · - 至 -\n\n(未提交摘要)\n");
  Meta none;
  none.id = "job2";
  EXPECT_EQ(*buildResultMarkdown(t.path(), none),
            "# 通知总结任务 job2\n\n- 通知数: 0\n- 时间范围: - 至 -\n- 分片数: 0\n\n## 分片摘要\n");
  // A named file that is missing is an error, not a placeholder.
  m.chunks[1].summaryFile = "summaries/0002.md";  // named but missing
  auto missing = buildResultMarkdown(t.path(), m);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Code(), "TANDREL_NOT_FOUND");
  EXPECT_NE(missing.error().Message().find("无法读取分片摘要: "), std::string::npos);
}

}  // namespace
}  // namespace tn::summaryjob
