// The two Markdown texts of a summary job: the extractive summary of one chunk
// and the result document. Their labels are fixed texts, byte for byte.

#include <algorithm>
#include <map>

#include "internal/paths/paths.hpp"
#include "internal/summaryjob/summaryjob.hpp"
#include "internal/text/text.hpp"

namespace tn::summaryjob {

namespace {

// Matched as substrings, after lowering both sides, against the title and content joined by a
// newline; error therefore also matches errors.
const char* const kAttentionKeywords[] = {
    "待办", "需要", "麻烦", "确认", "回复", "审批",     "开会",   "会议",  "安排",  "截止",
    "紧急", "异常", "失败", "风险", "todo", "deadline", "urgent", "error", "failed"};

// An unset or empty time becomes '-' so range lines always show two ends.
std::string dash(const std::optional<std::string>& ts) { return ts && !ts->empty() ? *ts : "-"; }

// Strips every trailing newline and adds exactly one, so both documents end with a single newline.
std::string finish(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "\n";
}

std::vector<std::pair<std::string, int64_t>> countsOf(const std::map<std::string, int64_t>& m) {
  return {m.begin(), m.end()};
}

}  // namespace

// One notification as a line: bracketed time, app, sender, then the full content, using the same
// fallbacks as the counts.
std::string compactLine(const CompactNotification& n) {
  return "[" + n.timestamp + "] " + notificationApp(n) + " · " + notificationSender(n) + ": " +
         n.content;
}

bool isAttentionCandidate(const CompactNotification& n) {
  std::string hay = text::ToLower(n.title + "\n" + n.content);
  for (const char* k : kAttentionKeywords)
    if (hay.find(text::ToLower(k)) != std::string::npos) return true;
  return false;
}

// Ranks by count, highest first, breaking ties by name, then keeps at most n. For example, counts
// c 5, a 2, b 2 with n 2 give c 5；a 2. No entries give the fixed text for none.
std::string formatTopCounts(const std::vector<std::pair<std::string, int64_t>>& counts_in,
                            size_t n) {
  auto counts = counts_in;
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (counts.size() > n) counts.resize(n);
  if (counts.empty()) return "无";
  std::string out;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += "；";
    out += counts[i].first + " " + std::to_string(counts[i].second);
  }
  return out;
}

// The summary Run writes for a chunk. It counts apps and senders over every notification, then
// samples the first five notifications in chunk order and the first five that match an attention
// keyword. Each section has its own fallback line when empty.
std::string buildExtractiveChunkSummary(const Chunk& chunk,
                                        const std::vector<CompactNotification>& notifications) {
  std::map<std::string, int64_t> apps, senders;
  for (const auto& n : notifications) {
    ++apps[notificationApp(n)];
    ++senders[notificationSender(n)];
  }
  std::vector<std::string> recent, attention;
  for (size_t i = 0; i < notifications.size() && recent.size() < 5; ++i)
    recent.push_back(compactLine(notifications[i]));
  for (size_t i = 0; i < notifications.size() && attention.size() < 5; ++i)
    if (isAttentionCandidate(notifications[i])) attention.push_back(compactLine(notifications[i]));

  std::string s;
  s += "## 分片 " + chunk.id + "\n";
  s += "\n";
  s += "- 数量: " + std::to_string(chunk.count) + "\n";
  s += "- 时间范围: " + dash(chunk.range.oldest) + " 至 " + dash(chunk.range.newest) + "\n";
  s += "- 主要 App: " + formatTopCounts(countsOf(apps), 5) + "\n";
  s += "- 主要发送人/会话: " + formatTopCounts(countsOf(senders), 8) + "\n";
  s += "\n";
  s += "### 可能需要关注\n";
  if (attention.empty()) s += "- 无明显待办、风险或异常样例\n";
  for (const auto& l : attention) s += "- " + l + "\n";
  s += "\n";
  s += "### 最近样例\n";
  if (recent.empty()) s += "- 无\n";
  for (const auto& l : recent) s += "- " + l + "\n";
  return finish(std::move(s));
}

// Reads the job's chunk summaries and lists them in chunk order under a header with totals. A
// chunk with no accepted summary file gets a placeholder, while an accepted file that cannot be
// read fails the whole build.
errs::Result<std::string> buildResultMarkdown(const std::string& dir, const Meta& meta) {
  std::string job_dir = paths::Join(paths::Join(dir, ".summaries/jobs"), meta.id);
  std::string s;
  s += "# 通知总结任务 " + meta.id + "\n";
  s += "\n";
  s += "- 通知数: " + std::to_string(meta.total) + "\n";
  s += "- 时间范围: " + dash(meta.range.oldest) + " 至 " + dash(meta.range.newest) + "\n";
  s += "- 分片数: " + std::to_string(meta.chunks.size()) + "\n";
  s += "\n";
  s += "## 分片摘要\n";
  s += "\n";
  for (const auto& c : meta.chunks) {
    s += "### " + c.id + " · " + std::to_string(c.count) + " 条 · " + dash(c.range.oldest) +
         " 至 " + dash(c.range.newest) + "\n";
    s += "\n";
    // Only the job's own summary file of this chunk counts: a summaryFile that
    // names any other path (a hand-edited meta.json) is treated as missing.
    if (!c.summaryFile.empty() && c.summaryFile == "summaries/" + c.id + ".md") {
      TN_TRY_ASSIGN(std::string body, readFileTrim(paths::Join(job_dir, c.summaryFile)));
      s += body + "\n\n";
    } else {
      s += "(未提交摘要)\n\n";
    }
  }
  return finish(std::move(s));
}

}  // namespace tn::summaryjob
