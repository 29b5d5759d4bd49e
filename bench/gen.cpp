// Writes a synthetic notification folder for the benchmarks: one day file per
// local day (the zone +08:00), records built and encoded by the store's own
// code, a few days in the legacy array form. The same seed gives the same bytes
// on every machine: the generator uses its own random source, not <random>'s
// distributions, whose results differ between standard libraries.
//
//   tn_bench_gen --dir <notifications folder> [--days 365] [--per-day 3000]
//                [--end 2026-06-30] [--legacy 5] [--seed 20260630]
//
// Prints a JSON manifest: days, records, the rare word and how many records
// hold it, the oldest and newest dates.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/notif/record.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/value/value.hpp"

namespace {

using tn::notif::RawNotification;
using tn::notif::StoredNotification;

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  // Each call steps the state by a fixed amount and scrambles the result, so the output depends
  // only on the seed and on how many draws came before. Adding, removing or reordering any draw in
  // this file changes every record generated after it.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Maps a draw to [0, n) by remainder. n must be nonzero.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Uses one draw. Chance(15) is true when the draw lands on 0..14 of 100, so about 15 percent of
  // calls.
  bool Chance(unsigned percent) { return Below(100) < percent; }
  // Takes the length from the array's type, so it accepts only real arrays, not pointers.
  template <typename T, size_t N>
  const T& Pick(const T (&pool)[N]) {
    return pool[Below(N)];
  }

 private:
  uint64_t s_;
};

// Appended to a few bodies so a search benchmark has a word with a known, small hit count, which
// the manifest reports as rareMatches.
constexpr std::string_view kRareWord = "quokkaberry";
// Must agree with the "+08:00" suffix that stamp writes. The UTC form subtracts exactly this many
// hours.
constexpr int kOffsetHours = 8;

const char* const kZhNames[] = {
    "张伟", "王芳", "李娜", "刘洋", "陈静", "杨磊", "赵敏", "黄强", "周杰", "吴婷",
    "徐涛", "孙丽", "马超", "朱琳", "胡斌", "郭晶", "何勇", "高峰", "林晓", "罗红",
    "郑浩", "梁雪", "谢明", "宋佳", "唐亮", "韩梅", "冯刚", "邓萍", "曹阳", "彭飞",
};
const char* const kEnNames[] = {
    "Alice Chen", "Bob Miller", "Carol Wu",   "David Kim",  "Emma Stone",  "Frank Li",
    "Grace Park", "Henry Ford", "Ivy Zhang",  "Jack Brown", "Kate Wilson", "Leo Martin",
    "Mia Garcia", "Noah Davis", "Olivia Lee", "Paul Adams", "Quinn Baker", "Ruby Scott",
};
const char* const kGroups[] = {
    "产品研发群", "周末羽毛球", "家庭群",     "项目 Apollo", "前端技术交流", "Release Train",
    "运维值班",   "读书会",     "小区业主群", "Design Review", "市场部",      "On-call SRE",
};
const char* const kZhPhrases[] = {
    "明天上午十点开会，请准时参加",       "这个需求我们下周再讨论一下",
    "文件已经发到你邮箱了，注意查收",     "晚上一起吃饭吗？",
    "快递已送达，请到驿站取件",           "您的验证码是 482913，五分钟内有效",
    "服务器 CPU 使用率超过 90%",          "周报记得周五之前提交",
    "好的，收到",                         "我到楼下了",
    "这个 bug 已经修复，麻烦再验证一下",  "会议纪要已同步到飞书文档",
    "今天的发布推迟到下午三点",           "请审批张伟提交的报销单",
    "本月账单已出，应还金额 2,380.00 元", "航班 CA1831 登机口变更为 C12",
    "你关注的商品降价了",                 "天气预报：明天有小雨，记得带伞",
    "代码评审意见我已经回复了",           "测试环境已经部署完成",
    "周末去爬山吗",                       "合同的第三条需要法务再看一下",
    "新版本安装包已上传",                 "请大家填写一下年会报名表",
    "数据库备份完成，耗时 12 分钟",       "订单已发货，预计后天送达",
    "群公告：本周五下午团建",             "老板说方案可以，按这个推进",
    "用户反馈登录页面加载很慢",           "别忘了给妈妈打电话",
};
const char* const kEnPhrases[] = {
    "Can we move the sync to 3pm?",
    "The build passed on all platforms",
    "Your package has been delivered",
    "Reminder: dentist appointment tomorrow at 9:30",
    "PR #4821 was approved and merged",
    "Lunch at the usual place?",
    "Disk usage on db-02 is above 85 percent",
    "Please review the quarterly report draft",
    "Your verification code is 739204",
    "Flight UA 857 is now boarding at gate 14",
    "New comment on your design doc",
    "The deploy to production finished in 4 minutes",
    "Thanks, that fixed it",
    "Meeting notes are in the shared folder",
    "Payment received for invoice 2231",
    "Heads up: the office is closed on Friday",
    "Tests are flaky again on the nightly job",
    "See you at the gym tonight",
    "Your subscription renews in 3 days",
    "Incident resolved, postmortem to follow",
    "Can you send me the slides?",
    "Weekly digest: 12 new posts in your groups",
    "The client signed the contract",
    "Running ten minutes late, sorry",
};
// Texts the store escapes on disk, and one with a line feed.
const char* const kEscaped[] = {
    "Q&A session moved to room <B>",
    "\"urgent\" please reply",
    "价格 < 100 & 包邮",
    "line one\nline two",
    "<script>alert(1)</script> was blocked",
};

// weight is the app's share in pickApp. kind selects the title and body shape in makeRaw. chinese
// sets which language most of its texts use.
struct App {
  const char* name;
  unsigned weight;
  enum Kind { kChat, kFeishu, kMail, kPlain } kind;
  bool chinese;
};
// The weights sum to 100, so each weight is the app's percentage of records.
const App kApps[] = {
    {"com.tencent.mm", 28, App::kChat, true},
    {"com.ss.android.lark", 14, App::kFeishu, true},
    {"com.tencent.wework", 8, App::kChat, true},
    {"com.alibaba.android.rimet", 7, App::kChat, true},
    {"com.tencent.mobileqq", 5, App::kChat, true},
    {"com.google.android.gm", 8, App::kMail, false},
    {"com.Slack", 7, App::kChat, false},
    {"com.android.mms", 8, App::kPlain, true},
    {"com.taobao.taobao", 5, App::kPlain, true},
    {"com.github.android", 5, App::kMail, false},
    {"com.google.android.calendar", 3, App::kPlain, false},
    {"Telegram", 2, App::kChat, false},
};
// Repeats weight the draw: default 5 in 10, phone-main 3, and pad and local 1 each.
const char* const kClients[] = {"default", "default", "default", "default", "default",
                                "phone-main", "phone-main", "phone-main", "pad", "local"};

// Draws r below the weight total and walks the table, subtracting weights. For r = 45 it passes 28
// and 14, leaving 3, and stops at the third app because 3 < 8. The return after the loop is
// reached only if the walk falls through.
const App& pickApp(Rng& rng) {
  unsigned total = 0;
  for (const auto& a : kApps) total += a.weight;
  size_t r = rng.Below(total);
  for (const auto& a : kApps) {
    if (r < a.weight) return a;
    r -= a.weight;
  }
  return kApps[0];
}

// Builds one to three phrases joined by the language's own separator. A 15 percent chance adds a
// tail in the other language, and a 4 percent chance adds one text the store escapes. This gives
// bodies that mix scripts and reach the escaping paths.
std::string phrases(Rng& rng, bool chinese) {
  std::string out;
  size_t n = 1 + rng.Below(3);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += chinese ? "，" : " ";
    out += chinese ? rng.Pick(kZhPhrases) : rng.Pick(kEnPhrases);
  }
  if (rng.Chance(15)) out += chinese ? " 另外 " + std::string(rng.Pick(kEnPhrases))
                                     : " 另外" + std::string(rng.Pick(kZhPhrases));
  if (rng.Chance(4)) out += std::string(" ") + rng.Pick(kEscaped);
  return out;
}

// Zero-padded two-digit text. It is correct only for 0..99; every caller passes hours 0..23 or
// minutes and seconds 0..59.
std::string two(int v) {
  char b[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// The timestamp text of a local wall time at +08:00 in one of the forms phones send.
std::string stamp(int64_t day, int sec_of_day, int ms, Rng& rng) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  // Form 0 or 1 (10 percent) is UTC with Z. Form 2 is local time without milliseconds. Forms 3..19
  // are local time with milliseconds.
  size_t form = rng.Below(20);
  if (form < 2) {
    // UTC with milliseconds: the same instant written with Z.
    int64_t utc = day * 86400 + sec_of_day - kOffsetHours * 3600;
    // Floor division, so a negative count still rounds toward the earlier day. Plain / would round
    // toward zero and leave usec negative.
    int64_t uday = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
    int usec = static_cast<int>(utc - uday * 86400);
    tn::notif::civilFromDays(uday, &y, &m, &d);
    // Five bytes hold the dot, three digits and the terminator. ms is 0..999, so the text never
    // truncates.
    char ms_text[5];
    std::snprintf(ms_text, sizeof ms_text, ".%03d", ms);
    return tn::notif::formatDate(y, m, d) + "T" + two(usec / 3600) + ":" + two(usec / 60 % 60) +
           ":" + two(usec % 60) + ms_text + "Z";
  }
  tn::notif::civilFromDays(day, &y, &m, &d);
  std::string t = tn::notif::formatDate(y, m, d) + "T" + two(sec_of_day / 3600) + ":" +
                  two(sec_of_day / 60 % 60) + ":" + two(sec_of_day % 60);
  if (form >= 3) {
    char ms_text[5];
    std::snprintf(ms_text, sizeof ms_text, ".%03d", ms);
    t += ms_text;
  }
  // Every local form carries the fixed offset, so both branches name the same instant for the same
  // day and sec_of_day.
  return t + "+08:00";
}

// Builds what an app of this kind would post. zh follows the app's language 90 percent of the time
// and flips otherwise. The number of draws differs by branch, which shifts every later value.
RawNotification makeRaw(Rng& rng, const App& app) {
  RawNotification raw;
  raw.app = app.name;
  const bool zh = app.chinese ? !rng.Chance(10) : rng.Chance(10);
  switch (app.kind) {
    case App::kFeishu:
      if (rng.Chance(60)) {
        // A group message: the subtitle names the group.
        raw.title = rng.Pick(kZhNames);
        raw.body = phrases(rng, zh);
        raw.metadata = tn::value::Value::Map();
        raw.metadata.Set("subtitle", rng.Pick(kGroups));
      } else {
        // A private message under the app's own title: "sender: text".
        raw.title = rng.Chance(50) ? "飞书" : "Lark";
        raw.body = std::string(zh ? rng.Pick(kZhNames) : rng.Pick(kEnNames)) +
                   (rng.Chance(50) ? ": " : "：") + phrases(rng, zh);
      }
      break;
    case App::kChat:
      if (rng.Chance(30)) {
        raw.title = rng.Pick(kGroups);
        raw.body = std::string(zh ? rng.Pick(kZhNames) : rng.Pick(kEnNames)) + ": " +
                   phrases(rng, zh);
      } else {
        raw.title = zh ? rng.Pick(kZhNames) : rng.Pick(kEnNames);
        raw.body = phrases(rng, zh);
      }
      break;
    case App::kMail:
      raw.title = zh ? std::string("新邮件：") + rng.Pick(kZhPhrases) : rng.Pick(kEnPhrases);
      // The mail sender is always an English name, whatever the language of the subject.
      raw.body = std::string(rng.Pick(kEnNames)) + " - " + phrases(rng, zh);
      break;
    case App::kPlain:
      raw.title = zh ? "通知" : "Notice";
      raw.body = phrases(rng, zh);
      // About 5 percent of plain notices get an empty body with category "msg", so the store also
      // meets records without body text.
      if (rng.Chance(5)) {
        raw.body.clear();
        raw.category = "msg";
      }
      break;
  }
  return raw;
}

// Creates or truncates the file with owner-only permissions. It loops because write may accept
// fewer bytes than asked. A zero or negative return closes the file and fails. The result of close
// also counts toward success.
bool writeFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// Creates each prefix that ends before a slash, then the whole path, each with mode 0700. An
// existing directory (EEXIST) is accepted. For "/a/b" it tries "/a" and then "/a/b"; starting at 1
// skips the empty prefix before the leading slash.
bool mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Accepts only a whole decimal string: the parse must succeed and stop exactly at the terminator,
// so "12x" and "" both fail.
bool parseInt(const char* s, int64_t* out) {
  auto r = std::from_chars(s, s + std::strlen(s), *out);
  return r.ec == std::errc() && *r.ptr == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tn_bench_gen --dir <folder> [--days N] [--per-day N] [--end YYYY-MM-DD] "
               "[--legacy N] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, end = "2026-06-30";
  int64_t days = 365, per_day = 3000, legacy = 5, seed = 20260630;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so a flag in the last position is refused.
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--dir") dir = v;
    else if (a == "--end") end = v;
    else if (a == "--days") ok = parseInt(v, &days);
    else if (a == "--per-day") ok = parseInt(v, &per_day);
    else if (a == "--legacy") ok = parseInt(v, &legacy);
    else if (a == "--seed") ok = parseInt(v, &seed);
    else return usage();
    if (!ok) return usage();
  }
  // The end date is checked here because its digits are read by fixed position below.
  if (dir.empty() || days < 1 || per_day < 1 || legacy < 0 || legacy > days ||
      !tn::notif::isCalendarDate(end))
    return usage();
  if (!mkdirs(dir)) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }

  int64_t ey = 0;
  unsigned em = 0, ed = 0;
  // Year from characters 0..3, month from 5..6, day from 8..9, as in the usage's YYYY-MM-DD.
  std::from_chars(end.data(), end.data() + 4, ey);
  std::from_chars(end.data() + 5, end.data() + 7, em);
  std::from_chars(end.data() + 8, end.data() + 10, ed);
  const int64_t last_day = tn::notif::daysFromCivil(ey, em, ed);
  // The range is inclusive. With the defaults of 365 days ending 2026-06-30, the first day is
  // 2025-07-01.
  const int64_t first_day = last_day - days + 1;
  const int64_t total = days * per_day;
  // The rare word sits in about one record in 25,000, never fewer than 3.
  const int64_t rare_every = std::max<int64_t>(1, std::min<int64_t>(25000, total / 3));

  Rng rng(static_cast<uint64_t>(seed));
  int64_t written = 0, rare = 0;
  std::string oldest, newest;
  std::vector<int> secs;
  for (int64_t day = first_day; day <= last_day; ++day) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    tn::notif::civilFromDays(day, &y, &m, &d);
    const std::string date = tn::notif::formatDate(y, m, d);
    if (oldest.empty()) oldest = date;
    newest = date;
    // Legacy days are spread over the older half of the year.
    const int64_t idx = day - first_day;
    // The stride is days / 2 / legacy, clamped to at least 1. A day is legacy when its index is a
    // multiple of the stride and fewer than legacy strides in. With the defaults, 365 / 2 / 5 =
    // 36, giving indexes 0, 36, 72, 108 and 144.
    const bool is_legacy = legacy > 0 && idx % std::max<int64_t>(1, days / 2 / legacy) == 0 &&
                           idx / std::max<int64_t>(1, days / 2 / legacy) < legacy;

    // Arrival order is time order, with a few late arrivals.
    secs.resize(static_cast<size_t>(per_day));
    // About 90 percent of times fall in 07:00..23:59:59, and the rest in 00:00..06:59:59.
    for (auto& s : secs) {
      // Most notifications arrive between 07:00 and 24:00.
      s = rng.Chance(90) ? 7 * 3600 + static_cast<int>(rng.Below(17 * 3600))
                         : static_cast<int>(rng.Below(7 * 3600));
    }
    // Sorting and then swapping about 1 percent of neighbouring pairs keeps times mostly rising,
    // with rare out-of-order arrivals. An element already swapped can move again.
    std::sort(secs.begin(), secs.end());
    for (size_t i = 1; i < secs.size(); ++i)
      if (rng.Chance(1)) std::swap(secs[i - 1], secs[i]);

    std::vector<StoredNotification> records;
    records.reserve(secs.size());
    for (int s : secs) {
      const App& app = pickApp(rng);
      RawNotification raw = makeRaw(rng, app);
      raw.timestamp = stamp(day, s, static_cast<int>(rng.Below(1000)), rng);
      // Counts over all days rather than per day, so hits spread across the whole range. The
      // offset of rare_every / 2 places the first hit mid-interval, at record 12,500 with the
      // defaults.
      if (written % rare_every == rare_every / 2) {
        raw.body += rng.Chance(50) ? " " + std::string(kRareWord) : " 关于 " + std::string(kRareWord);
        ++rare;
      }
      StoredNotification r = tn::notif::buildStored(raw, rng.Pick(kClients));
      // Gives every record a display name before legacy days drop some of them.
      r.appDisplayName = r.appName;
      if (is_legacy && rng.Chance(50)) {
        // Older writers left out the label and the display name.
        r.clientLabel.clear();
        r.appDisplayName.clear();
      }
      records.push_back(std::move(r));
      ++written;
    }

    std::string bytes;
    std::string path;
    // Legacy days become one indented, HTML-escaped JSON array ending in a line feed, written at
    // the legacy path. Other days are encoded as JSON Lines.
    if (is_legacy) {
      path = tn::notif::legacyDayFilePath(dir, date);
      tn::value::WriteOptions opts;
      opts.indent = true;
      opts.escape_html = true;
      bytes = tn::value::Write(tn::notif::RecordsValue(records, false), opts) + "\n";
    } else {
      path = tn::notif::dayFilePath(dir, date);
      bytes = tn::notif::encodeJSONLines(records);
    }
    // Stops at the first failed day, leaving the earlier files in place.
    if (!writeFile(path, bytes)) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Printed as one JSON object on stdout. oldest and newest are the first and last dates
  // generated.
  tn::value::Value manifest = tn::value::Value::Map();
  manifest.Set("days", days);
  manifest.Set("records", written);
  manifest.Set("legacyDays", legacy);
  manifest.Set("rareWord", std::string(kRareWord));
  manifest.Set("rareMatches", rare);
  manifest.Set("oldest", oldest);
  manifest.Set("newest", newest);
  manifest.Set("seed", seed);
  std::printf("%s\n", tn::value::Write(manifest).c_str());
  return 0;
}
