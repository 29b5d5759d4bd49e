/*
 * Searches a log file and its dated rotations (the file's name, a dot, then YYYY-MM-DD) for lines,
 * newest first, filtering by date range, level and keyword up to a limit. logFiles orders the
 * files, nonEmptyLines splits each file and parseLine breaks a line into date, time, level and
 * message. Lines that do not parse are still returned, with only message and raw set.
 */
#include "internal/logread/logread.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/fsutil/fsutil.hpp"
#include "internal/text/text.hpp"

namespace tn::logread {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// YYYY-MM-DD at the start of s.
bool isDate(std::string_view s) {
  if (s.size() < 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (!isDigit(s[i])) {
      return false;
    }
  }
  return true;
}

// The last 11 bytes must be a dot followed by a date.
bool hasDatedSuffix(std::string_view name) {
  if (name.size() < 11) return false;
  std::string_view tail = name.substr(name.size() - 11);
  return tail[0] == '.' && isDate(tail.substr(1));
}

}  // namespace

value::Value Line::ToValue() const {
  value::Value v = value::Value::Record();
  v.Set("date", date);
  v.Set("level", level);
  v.Set("time", time);
  v.Set("message", message);
  v.Set("raw", raw);
  return v;
}

// Matches ^(\d{4}-\d{2}-\d{2})(T\S+)?\s+\[(\w+)\]\s+(.*)$ by hand: the pattern
// leaves no room for backtracking, and a search walks every line of a week.
std::optional<Line> parseLine(std::string_view raw) {
  if (!isDate(raw)) return std::nullopt;
  size_t i = 10;
  size_t time_end = i;
  if (i < raw.size() && raw[i] == 'T') {
    size_t j = i + 1;
    while (j < raw.size() && !isSpace(raw[j])) ++j;
    if (j > i + 1) time_end = j;
  }
  i = time_end;
  size_t ws = i;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i == ws || i >= raw.size() || raw[i] != '[') return std::nullopt;
  size_t lv = ++i;
  while (i < raw.size() && isWord(raw[i])) ++i;
  if (i == lv || i >= raw.size() || raw[i] != ']') return std::nullopt;
  std::string_view level = raw.substr(lv, i - lv);
  ++i;
  ws = i;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i == ws) return std::nullopt;
  // "." does not match a line feed; nonEmptyLines never leaves one inside.
  if (raw.find('\n', i) != std::string_view::npos) return std::nullopt;
  Line l;
  l.date = std::string(raw.substr(0, 10));
  l.time = std::string(raw.substr(0, time_end));
  // The level is stored lowercased, which is the form Search compares against.
  l.level = text::AsciiLower(level);
  l.message = std::string(raw.substr(i));
  l.raw = std::string(raw);
  return l;
}

// Splits on '\n' only, so a '\r' stays at the end of its line. The views point into text, which
// must outlive them. For example, "a\n\nb\n" gives "a" and "b".
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The current file comes first if stat finds it. Then the dated files follow in descending name
// order, which for one prefix puts the newest date first. An unreadable folder gives an empty
// list.
std::vector<std::string> logFiles(const std::string& log_file) {
  std::vector<std::string> out;
  std::string dir = fsutil::Dirname(log_file);
  std::string prefix = fsutil::Basename(log_file) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> dated;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The prefix ends with a dot, and the suffix's dot can be that same dot, so "log.YYYY-MM-DD"
    // matches for "log".
    if (name.substr(0, prefix.size()) != prefix || !hasDatedSuffix(name)) continue;
    dated.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  std::sort(dated.begin(), dated.end(), std::greater<>());
  struct stat st;
  if (::stat(log_file.c_str(), &st) == 0) out.push_back(log_file);
  out.insert(out.end(), dated.begin(), dated.end());
  return out;
}

std::vector<Line> Search(const std::string& log_file, std::string_view keyword,
                         std::string_view level, std::string_view from, std::string_view to,
                         long long limit) {
  std::vector<Line> out;
  std::string kw = text::ToLower(keyword);
  std::string lv = text::ToLower(level);
  for (const auto& file : logFiles(log_file)) {
    auto data = fsutil::ReadFile(file);
    if (!data.ok()) continue;
    auto lines = nonEmptyLines(*data);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      // Checked before each line, so at most limit lines come back. A limit of 0 or less returns
      // empty at the first line.
      if (static_cast<long long>(out.size()) >= limit) return out;
      std::string_view raw = *it;
      auto parsed = parseLine(raw);
      std::string_view date = parsed ? std::string_view(parsed->date) : std::string_view();
      // YYYY-MM-DD strings compare like dates, and both bounds are inclusive. Lines without a date
      // pass both date filters, and unparsed lines also pass the level filter.
      if (!from.empty() && !date.empty() && date < from) continue;
      if (!to.empty() && !date.empty() && date > to) continue;
      if (!lv.empty() && parsed && parsed->level != lv) continue;
      // The keyword is matched against the whole raw line, after lowering both, not only against
      // the message.
      if (!kw.empty() && text::ToLower(raw).find(kw) == std::string::npos) continue;
      if (parsed) {
        out.push_back(std::move(*parsed));
      } else {
        Line l;
        l.message = std::string(raw);
        l.raw = l.message;
        out.push_back(std::move(l));
      }
    }
  }
  return out;
}

}  // namespace tn::logread
