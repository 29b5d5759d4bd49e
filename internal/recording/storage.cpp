/*
 * Keeps the on-disk recording library: an index.json list of entries plus audio, transcript-data,
 * transcripts and summaries folders under one directory. Storage holds the decoded index in memory
 * behind mu_. Each method that changes an entry looks it up, changes it, stamps updatedAt and
 * rewrites the whole index while still holding the lock, then hands back copies rather than
 * pointers. Init must run first, because it creates the folders, loads the index or sets a broken
 * one aside, and repairs entries left mid-transcription or pointing at missing audio. Around the
 * store sit the JSON encoders and decoders, the status transition table, lenient time parsing used
 * for sorting and file names, and the display formatters.
 */
#include "internal/recording/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/fsutil/fsutil.hpp"
#include "internal/recording/fields.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"

namespace tn::recording {

using value::Value;

std::string trim(std::string_view s) { return text::TrimSpaceCopy(s); }

// ---- JSON forms ----

namespace {

void putOpt(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v.Set(key, s);
}

}  // namespace

// Whole finite values below 9e15 in magnitude are exactly representable, so they are stored as
// integers and 7.0 is written as 7; 7.5, NaN and the infinities stay doubles.
Value NumberValue(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
    return Value(static_cast<long long>(d));
  return Value(d);
}

Value MarkersToValue(const std::vector<Marker>& markers) {
  Value list = Value::List();
  for (const Marker& mk : markers) {
    Value m = Value::Record();
    m.Set("index", static_cast<long long>(mk.index));
    m.Set("timestamp_ms", NumberValue(mk.timestamp_ms));
    list.Push(std::move(m));
  }
  return list;
}

// name, duration_sec, duration_display, created_at and oss_audio_url are always written, even when
// empty. The other fields appear only when set, and a null location or an empty marker list is
// left out.
Value MetadataToValue(const Metadata& m) {
  Value v = Value::Record();
  v.Set("name", m.name);
  v.Set("duration_sec", NumberValue(m.duration_sec));
  v.Set("duration_display", m.duration_display);
  putOpt(v, "file_size_display", m.file_size_display);
  v.Set("created_at", m.created_at);
  putOpt(v, "transfer_status", m.transfer_status);
  if (m.location && !m.location->IsNull()) v.Set("location", *m.location);
  v.Set("oss_audio_url", m.oss_audio_url);
  putOpt(v, "oss_srt_url", m.oss_srt_url);
  if (m.markers && !m.markers->empty()) v.Set("markers", MarkersToValue(*m.markers));
  return v;
}

Value EntryToValue(const Entry& e) {
  Value v = Value::Record();
  v.Set("id", e.id);
  putOpt(v, "clientLabel", e.clientLabel);
  v.Set("metadata", MetadataToValue(e.metadata));
  v.Set("status", e.status);
  putOpt(v, "audioStatus", e.audioStatus);
  putOpt(v, "audioSourceUrl", e.audioSourceUrl);
  putOpt(v, "audioFile", e.audioFile);
  putOpt(v, "srtFile", e.srtFile);
  putOpt(v, "transcriptDataFile", e.transcriptDataFile);
  putOpt(v, "transcriptFile", e.transcriptFile);
  putOpt(v, "summaryFile", e.summaryFile);
  putOpt(v, "title", e.title);
  putOpt(v, "lastError", e.lastError);
  v.Set("ingestedAt", e.ingestedAt);
  v.Set("updatedAt", e.updatedAt);
  return v;
}

// A null value succeeds and leaves out untouched. Fields records a wrong-typed key in r.ok instead
// of stopping, so every key is read before the result is known, except a bad marker list, which
// fails at once.
bool MetadataFromValue(const Value& v, Metadata* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  Fields r{v};
  r.str("name", &out->name);
  r.num("duration_sec", &out->duration_sec);
  r.str("duration_display", &out->duration_display);
  r.str("file_size_display", &out->file_size_display);
  r.str("created_at", &out->created_at);
  r.str("transfer_status", &out->transfer_status);
  if (const Value* loc = v.Find("location"); loc && !loc->IsNull()) out->location = *loc;
  r.str("oss_audio_url", &out->oss_audio_url);
  r.str("oss_srt_url", &out->oss_srt_url);
  // Markers are replaced only when the key is present and not null. A null item becomes a default
  // Marker.
  if (const Value* mk = v.Find("markers"); mk && !mk->IsNull()) {
    if (!mk->IsArray()) return false;
    std::vector<Marker> list;
    for (const Value& item : mk->items()) {
      Marker m;
      if (item.IsNull()) {
        list.push_back(m);
        continue;
      }
      if (!item.IsObject()) return false;
      Fields ir{item};
      double idx = 0;
      ir.num("index", &idx);
      ir.num("timestamp_ms", &m.timestamp_ms);
      // The index must be a whole number: 3.0 is accepted, while 3.5 rejects the whole metadata.
      if (!ir.ok || idx != std::trunc(idx)) return false;
      m.index = static_cast<int64_t>(idx);
      list.push_back(m);
    }
    out->markers = std::move(list);
  }
  return r.ok;
}

bool EntryFromValue(const Value& v, Entry* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  Fields r{v};
  r.str("id", &out->id);
  r.str("clientLabel", &out->clientLabel);
  // A metadata error returns false at once; errors in the plain string fields are collected and
  // reported through r.ok at the end.
  if (const Value* m = v.Find("metadata"); m && !MetadataFromValue(*m, &out->metadata)) return false;
  r.str("status", &out->status);
  r.str("audioStatus", &out->audioStatus);
  r.str("audioSourceUrl", &out->audioSourceUrl);
  r.str("audioFile", &out->audioFile);
  r.str("srtFile", &out->srtFile);
  r.str("transcriptDataFile", &out->transcriptDataFile);
  r.str("transcriptFile", &out->transcriptFile);
  r.str("summaryFile", &out->summaryFile);
  r.str("title", &out->title);
  r.str("lastError", &out->lastError);
  r.str("ingestedAt", &out->ingestedAt);
  r.str("updatedAt", &out->updatedAt);
  return r.ok;
}

namespace {

// The index document: {recordings: [...]}; false when it does not fit.
bool decodeIndex(const Value& v, std::vector<Entry>* out) {
  // A missing or null "recordings" means an empty index. One undecodable entry fails the whole
  // decode, and out is assigned only at the end, so a failure leaves it untouched.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  const Value* list = v.Find("recordings");
  if (!list || list->IsNull()) return true;
  if (!list->IsArray()) return false;
  std::vector<Entry> entries;
  for (const Value& item : list->items()) {
    Entry e;
    if (!EntryFromValue(item, &e)) return false;
    entries.push_back(std::move(e));
  }
  *out = std::move(entries);
  return true;
}

}  // namespace

// ---- states ----

namespace {

// One source status and the statuses it may move to.
struct Transition {
  const char* from;
  std::vector<const char*> to;
};

// The static table is built once, on first use. Every target in it also appears as a source, so
// this one list also decides which statuses are known.
const std::vector<Transition>& allowedTransitions() {
  static const std::vector<Transition> t = {
      {kReceivingFailed, {kReceiving}},
      {kReceiving, {kPendingOSSUpload}},
      {kPendingOSSUpload, {kUploadingOSS}},
      {kUploadingOSS, {kOSSUploaded}},
      {kOSSUploaded, {kSynced}},
      {kSynced, {kTranscribing}},
      {kTranscribing, {kTranscribed, kTranscribeFailed}},
      {kTranscribeFailed, {kTranscribing}},
      {kTranscribed, {kTranscribing}},
  };
  return t;
}

}  // namespace

bool IsRecordingStatus(std::string_view s) {
  for (const auto& t : allowedTransitions())
    if (s == t.from) return true;
  return false;
}

// Exactly the sources that the table lets move to kTranscribing.
bool CanStartTranscription(std::string_view s) {
  return s == kSynced || s == kTranscribeFailed || s == kTranscribed;
}

std::string TransitionError::Text() const { return "非法状态转换: " + From + " -> " + To; }

// An unknown source has no row and is refused. A move to the same status is also refused, e.g.
// synced to synced, because no row lists a status as its own target.
std::optional<TransitionError> ValidateTransition(const std::string& from, const std::string& to) {
  for (const auto& t : allowedTransitions()) {
    if (from != t.from) continue;
    for (const char* s : t.to)
      if (to == s) return std::nullopt;
  }
  return TransitionError{from, to};
}

errs::Error NotFoundError() { return errs::Plain("file does not exist"); }
errs::Error InvalidArgumentError() { return errs::Plain("invalid argument"); }
// Matches on the plain text alone, so any unstructured error with this text counts as not-found;
// structured errors never do.
bool IsNotFound(const errs::Error& e) { return !e.IsStructured() && e.Text() == "file does not exist"; }

// UTC with nanosecond precision and trailing zeros trimmed: 500000000 ns gives ".5", and a whole
// second gets no fraction at all.
std::string nowISO() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  std::string out = buf;
  if (ts.tv_nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// ---- time ----

namespace {

// Reads exactly n decimal digits at pos. It fails past the end or on a non-digit, and out is
// written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// m must be 1 to 12, which ParseTime checks first. Under the Gregorian leap rule, years divisible
// by 100 but not by 400 keep 28 February days.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

// Accepts a date alone, or a date followed by 'T' or a space, a time, an optional fraction and an
// optional zone of Z, ±HH:MM or ±HHMM. A date alone, or a time with no zone, is read as local time
// through localToUnix, and offset is left at its default.
std::optional<notif::Instant> ParseTime(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  if (s.empty()) return std::nullopt;
  int y, mo, d;
  // digits checks its own bounds, so reading the year before testing s.size() is in range.
  if (!digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return std::nullopt;
  notif::Instant out;
  if (s.size() == 10) {
    out.sec = notif::localToUnix(y, mo, d, 0, 0, 0);
    return out;
  }
  char sep = s[10];
  if (sep != 'T' && sep != ' ') return std::nullopt;
  int hh, mi, ss;
  if (!digits(s, 11, 2, &hh) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, &mi) ||
      s[16] != ':' || !digits(s, 17, 2, &ss))
    return std::nullopt;
  if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Only the first nine fraction digits count, and later ones are skipped: ".25" gives
      // 250000000 ns.
      if (i - start < 9) nsec += (s[i] - '0') * scale, scale /= 10;
      ++i;
    }
    // A dot with no digit after it is refused.
    if (i == start) return std::nullopt;
  }
  out.nsec = static_cast<int32_t>(nsec);
  std::string_view zone = s.substr(i);
  if (zone.empty()) {
    out.sec = notif::localToUnix(y, mo, d, hh, mi, ss);
    return out;
  }
  // After a space separator, one more space is allowed before the zone.
  if (sep == ' ' && zone[0] == ' ') zone.remove_prefix(1);
  int offset = 0;
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-')) {
    int oh, om;
    if (!digits(zone, 1, 2, &oh)) return std::nullopt;
    if (zone.size() == 6 && zone[3] == ':') {
      if (!digits(zone, 4, 2, &om)) return std::nullopt;
    } else if (zone.size() == 5) {
      if (!digits(zone, 3, 2, &om)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  out.offset = offset;
  // The offset is subtracted so that sec is UTC: 10:00:00+02:00 gives the seconds for 08:00:00
  // UTC, and "+05:30" gives an offset of 19800.
  out.sec = notif::daysFromCivil(y, mo, d) * 86400 + hh * 3600 + mi * 60 + ss - offset;
  return out;
}

// The first of created_at, ingestedAt and updatedAt that parses decides; an entry with none of
// them parseable has no time.
std::optional<notif::Instant> EffectiveTime(const Entry& e) {
  for (const std::string* s : {&e.metadata.created_at, &e.ingestedAt, &e.updatedAt})
    if (auto t = ParseTime(*s)) return t;
  return std::nullopt;
}

// Pairs of time and position are sorted instead of the entries themselves, so each time is parsed
// once. The newest come first and entries without a time go last. The stable sort keeps equal or
// undated entries in their index order.
void SortByCreatedDesc(std::vector<Entry>& entries) {
  std::vector<std::pair<std::optional<notif::Instant>, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(EffectiveTime(entries[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (!a.first) return false;
    return *a.first > *b.first;
  });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& k : keys) out.push_back(std::move(entries[k.second]));
  entries = std::move(out);
}

// ---- formatters ----

double normalizeDuration(double seconds) {
  // NaN fails the > 0 test as well, so NaN, zero and negatives all become 0; 9.8 becomes 9.
  if (!(seconds > 0)) return 0;
  return std::trunc(seconds);
}

std::string FormatDurationDisplay(double seconds) {
  // The cap keeps the cast inside int64. For example, 125 gives "2m 5s" and 3725 gives "1h 2m 5s".
  int64_t s = static_cast<int64_t>(std::min(normalizeDuration(seconds), 9.2e18));
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[96];
  if (h > 0)
    snprintf(buf, sizeof buf, "%lldh %lldm %llds", (long long)h, (long long)m, (long long)sec);
  else if (m > 0)
    snprintf(buf, sizeof buf, "%lldm %llds", (long long)m, (long long)sec);
  else
    snprintf(buf, sizeof buf, "%llds", (long long)sec);
  return buf;
}

// Divides by 1000 while the value still exceeds 900, up to PB; a negative size gives "--".
std::string FormatShortFileSize(int64_t n) {
  if (n < 0) return "--";
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  int64_t div = 1;
  int step = 0;
  while (step < 5 && static_cast<double>(n) / static_cast<double>(div) > 900) {
    div *= 1000;
    ++step;
  }
  // Two decimals below one unit, one below ten units, none above, with rounding half up. 950
  // becomes "0.95 kB", 1234567 becomes "1.2 MB", and 1000 rounds to 1.0, which is printed as "1
  // kB" because a zero fraction is dropped.
  int decimals = div == 1 ? 0 : n < div ? 2 : n < 10 * div ? 1 : 0;
  int64_t scale = decimals == 2 ? 100 : decimals == 1 ? 10 : 1;
  // 128-bit keeps the rounding exact near the top of the range.
  __int128 scaled = static_cast<__int128>(n / div) * scale +
                    (static_cast<__int128>(n % div) * scale + div / 2) / div;
  long long whole = static_cast<long long>(scaled / scale);
  long long frac = static_cast<long long>(scaled % scale);
  char buf[64];
  if (frac == 0)
    snprintf(buf, sizeof buf, "%lld %s", whole, kUnits[step]);
  else if (decimals == 1)
    snprintf(buf, sizeof buf, "%lld.%lld %s", whole, frac, kUnits[step]);
  else
    snprintf(buf, sizeof buf, "%lld.%02lld %s", whole, frac, kUnits[step]);
  return buf;
}

// ---- file names ----

std::string TranscriptDataFilename(const std::string& id) { return id + ".json"; }

std::string AudioFilename(const std::string& id, const std::string& url) {
  return id + extractAudioExt(url);
}

// Path and shell-reserved characters are dropped and the text is trimmed. C0 and C1 control code
// points are then removed and at most 60 code points are kept, and the result is trimmed again
// because cutting at the limit can leave a trailing space.
std::string sanitizeFilename(std::string_view title) {
  std::string valid = text::ToValidUTF8(title);
  std::string kept;
  for (char c : valid)
    if (!std::strchr("/\\:*?\"<>|", c) || c == '\0') kept += c;
  std::string t = trim(kept);
  std::string out;
  size_t i = 0;
  size_t runes = 0;
  while (i < t.size() && runes < 60) {
    uint32_t r = text::DecodeRune(t, &i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) continue;
    text::AppendRune(out, r);
    ++runes;
  }
  return trim(out);
}

// Joins the parts with "_": a local-time YYYYMMDDHH stamp when createdAt parses, the cleaned title
// when it is not empty, and the id. An unparsable createdAt with an empty title gives just
// "r1.md".
std::string artifactFilename(const std::string& id, const std::string& title,
                             const std::string& createdAt) {
  std::vector<std::string> parts;
  if (auto t = ParseTime(createdAt)) {
    time_t sec = static_cast<time_t>(t->sec);
    tm lt;
    localtime_r(&sec, &lt);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour);
    parts.push_back(buf);
  }
  std::string clean = sanitizeFilename(title);
  if (!clean.empty()) parts.push_back(clean);
  parts.push_back(id);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "_";
    out += parts[i];
  }
  return out + ".md";
}

// Transcripts and summaries use the same name pattern; they live in different folders, so the same
// name does not clash.
std::string TranscriptFilename(const std::string& id, const std::string& title,
                               const std::string& createdAt) {
  return artifactFilename(id, title, createdAt);
}

std::string SummaryFilename(const std::string& id, const std::string& title,
                            const std::string& createdAt) {
  return artifactFilename(id, title, createdAt);
}

namespace {

// A dot followed by 1 to 11 ASCII letters or digits: ".mp3" passes, ".tar-gz" and "." do not.
bool validExt(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 12 || ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Takes the text from the last dot of the last path segment, so "a.b/c" has no extension and
// "/x/.ogg" gives ".ogg".
std::string extOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a URL text, or false when the text is no URL.
bool urlPath(std::string_view url, std::string* out) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  std::string_view rest = url.substr(0, url.find('#'));
  rest = rest.substr(0, rest.find('?'));
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    (slash == std::string_view::npos || colon < slash);
  if (has_scheme) {
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      size_t p = rest.find('/');
      std::string_view authority = rest.substr(0, p);
      if (authority.find('[') != std::string_view::npos &&
          authority.find(']') == std::string_view::npos)
        return false;
      rest = p == std::string_view::npos ? std::string_view() : rest.substr(p);
    }
  } else if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return false;  // "first path segment in URL cannot contain colon"
  }
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // Each '%' needs two hex digits after it: "%2e" decodes to '.', while "%2" at the end or "%zz"
    // makes the text no URL.
    if (i + 3 > rest.size() || hexVal(rest[i + 1]) < 0 || hexVal(rest[i + 2]) < 0) return false;
    decoded += static_cast<char>(hexVal(rest[i + 1]) * 16 + hexVal(rest[i + 2]));
    i += 2;
  }
  *out = std::move(decoded);
  return true;
}

}  // namespace

std::string extractAudioExt(const std::string& url) {
  if (url.empty()) return ".ogg";
  std::string path;
  if (urlPath(url, &path)) {
    std::string ext = extOf(path);
    if (validExt(ext)) return text::AsciiLower(ext);
  }
  std::string ext = extOf(std::string_view(url).substr(0, url.find('?')));
  if (validExt(ext)) return text::AsciiLower(ext);
  return ".ogg";
}

// ---- the store ----

namespace {

// Size of a regular file (not a folder), or none.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st;
  // A folder counts as no file, so callers treat it like missing audio.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Second-precision UTC stamp used to name the set-aside copy of a broken index.
std::string compactUTC() {
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &t);
  return buf;
}

}  // namespace

// Only derives paths; nothing touches the disk until Init.
Storage::Storage(std::string dir, Logger* logger) : dir_(std::move(dir)), logger_(logger) {
  audioDir_ = paths::Join(dir_, "audio");
  transcriptDataDir_ = paths::Join(dir_, "transcript-data");
  transcriptsDir_ = paths::Join(dir_, "transcripts");
  summariesDir_ = paths::Join(dir_, "summaries");
  indexPath_ = paths::Join(dir_, "index.json");
}

// Whether a name stays inside dir_ is decided by paths::Inside. The warning is given once per
// distinct name, using a set under its own warnedMu_, so this can run while mu_ is already held,
// as it does inside updateEntry.
std::optional<std::string> Storage::ResolveFile(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  if (auto path = paths::Inside(dir_, name)) return path;
  // A hand-edited or migrated index may name anything, and a link in the
  // folder may lead anywhere; such a name is never read, written or removed.
  bool first;
  {
    std::lock_guard<std::mutex> l(warnedMu_);
    first = warned_.insert(name).second;
  }
  if (first && logger_)
    logger_->Warn("录音索引中的文件路径不在录音目录内，已忽略: " + text::Clip(name));
  return std::nullopt;
}

std::optional<int64_t> Storage::sizeOf(const std::string& name) const {
  auto path = ResolveFile(name);
  if (!path) return std::nullopt;
  return fileSize(*path);
}

// The unlink result is ignored, so an already-missing file is not an error.
void Storage::removeRel(const std::string& name) const {
  if (auto path = ResolveFile(name)) ::unlink(path->c_str());
}

std::string Storage::AudioFilePath(const std::string& id, const std::string& url) const {
  return paths::Join(audioDir_, AudioFilename(id, url));
}

errs::Result<void> Storage::Init() {
  for (const std::string* d : {&audioDir_, &transcriptDataDir_, &transcriptsDir_, &summariesDir_})
    TN_TRY(fsutil::EnsureDir(*d, 0700));
  std::vector<Entry> loaded;
  fsutil::ReadResult rr = fsutil::ReadJSON(indexPath_, [&](const Value& v) { return decodeIndex(v, &loaded); });
  if (rr.error) {
    // Starting empty must not cost the recordings the broken file still
    // holds: it is kept under a new name before the first save replaces it.
    loaded.clear();
    std::string aside = indexPath_ + ".corrupt-" + compactUTC();
    if (::rename(indexPath_.c_str(), aside.c_str()) == 0) {
      if (logger_) logger_->Warn("录音索引无法读取，已另存为 " + aside + "，以空索引启动");
    } else if (logger_) {
      logger_->Warn("录音索引无法读取，且无法另存（" + std::string(std::strerror(errno)) +
                    "），以空索引启动: " + indexPath_);
    }
  }
  std::string now = nowISO();
  bool changed = false;
  for (Entry& e : loaded) {
    Metadata& m = e.metadata;
    // Durations are normalised and their display recomputed for every entry; changed is set only
    // on a real difference, so an index already in shape is not rewritten.
    double d = normalizeDuration(m.duration_sec);
    std::string disp = FormatDurationDisplay(d);
    if (d != m.duration_sec || disp != m.duration_display) changed = true;
    m.duration_sec = d;
    m.duration_display = disp;
    // An entry still marked transcribing becomes transcribe-failed, keeping any lastError it
    // already has.
    if (e.status == kTranscribing) {
      e.status = kTranscribeFailed;
      if (trim(e.lastError).empty()) e.lastError = "转写任务已中断，请重新发起转写";
      e.updatedAt = now;
      changed = true;
    } else if (e.status == "sync_failed" || e.status == "syncing_ruziruri") {
      e.status = kSynced;
      e.updatedAt = now;
      changed = true;
    }
    // When the audio file still exists, its size text is refreshed, a missing source URL is filled
    // from oss_audio_url and an empty audio status becomes downloaded. When it is gone, every
    // audio field is cleared and the entry waits in pending.
    if (!e.audioFile.empty()) {
      if (auto size = sizeOf(e.audioFile)) {
        std::string text = FormatShortFileSize(*size);
        if (text != m.file_size_display) changed = true;
        m.file_size_display = text;
        if (trim(e.audioSourceUrl).empty()) {
          std::string url = trim(m.oss_audio_url);
          if (url != e.audioSourceUrl) changed = true;
          e.audioSourceUrl = url;
        }
        if (e.audioStatus.empty()) {
          e.audioStatus = kAudioDownloaded;
          changed = true;
        }
      } else {
        e.audioFile.clear();
        e.audioSourceUrl.clear();
        m.file_size_display.clear();
        e.audioStatus = kAudioPending;
        if (trim(e.lastError).empty()) e.lastError = "本地音频文件缺失，等待重新下载";
        e.updatedAt = now;
        changed = true;
      }
    } else if (!trim(m.oss_audio_url).empty() && e.audioStatus.empty()) {
      e.audioStatus = kAudioPending;
      changed = true;
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    index_ = std::move(loaded);
    // The save result is ignored: Init still succeeds, and the repairs remain in memory until the
    // next save writes them.
    if (changed) (void)saveIndexLocked();
  }
  if (logger_) logger_->Info("录音存储已初始化: " + dir_);
  return errs::Ok();
}

// The caller must hold mu_. The whole index is rewritten on every change, with mode 0644.
errs::Result<void> Storage::saveIndexLocked() {
  Value list = Value::List();
  for (const Entry& e : index_) list.Push(EntryToValue(e));
  Value doc = Value::Record();
  doc.Set("recordings", std::move(list));
  return fsutil::WriteJSON(indexPath_, doc, 0644);
}

// Linear search. The pointer is valid only while mu_ is held and index_ is not changed, because
// push_back can reallocate and erase shifts the elements.
Entry* Storage::findLocked(const std::string& id) {
  for (Entry& e : index_)
    if (e.id == id) return &e;
  return nullptr;
}

const Entry* Storage::findLocked(const std::string& id) const {
  for (const Entry& e : index_)
    if (e.id == id) return &e;
  return nullptr;
}

// A new id gets status synced, label "default" when none is given, and pending audio when it has a
// URL. A known id with the same URL and local audio only takes the new metadata and label, keeping
// its status and artifacts. Any other case deletes the transcript-data, transcript and summary
// files and resets the status to synced, but keeps the audio file.
errs::Result<Entry> Storage::Ingest(const std::string& id, Metadata metadata,
                                    const std::string& label) {
  metadata.duration_sec = normalizeDuration(metadata.duration_sec);
  metadata.duration_display = FormatDurationDisplay(metadata.duration_sec);
  std::lock_guard<std::mutex> l(mu_);
  std::string now = nowISO();
  std::string lbl = label.empty() ? "default" : label;
  Entry* e = findLocked(id);
  std::string line;
  if (!e) {
    Entry n;
    n.id = id;
    n.clientLabel = lbl;
    n.status = kSynced;
    if (!trim(metadata.oss_audio_url).empty()) n.audioStatus = kAudioPending;
    n.metadata = std::move(metadata);
    n.ingestedAt = now;
    n.updatedAt = now;
    index_.push_back(std::move(n));
    e = &index_.back();
    line = "录音元数据已入库: " + id;
  } else if (metadata.oss_audio_url == e->metadata.oss_audio_url && !e->audioFile.empty()) {
    e->metadata = std::move(metadata);
    e->clientLabel = lbl;
    e->updatedAt = now;
    line = "录音元数据已更新: " + id + "（同音频，保留状态 " + e->status + "）";
  } else {
    removeRel(e->transcriptDataFile);
    removeRel(e->transcriptFile);
    removeRel(e->summaryFile);
    bool has_url = !trim(metadata.oss_audio_url).empty();
    e->metadata = std::move(metadata);
    e->clientLabel = lbl;
    e->status = kSynced;
    if (has_url) e->audioStatus = kAudioPending;
    e->transcriptDataFile.clear();
    e->transcriptFile.clear();
    e->summaryFile.clear();
    e->title.clear();
    e->lastError.clear();
    e->updatedAt = now;
    line = "录音元数据已更新: " + id;
  }
  // The copy is taken before saving. When the save fails, the error is returned, yet the in-memory
  // change stays.
  Entry copy = *e;
  TN_TRY(saveIndexLocked());
  if (logger_) logger_->Info(line);
  return copy;
}

std::optional<Entry> Storage::FindByID(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  if (const Entry* e = findLocked(id)) return *e;
  return std::nullopt;
}

// Copies under the lock and sorts outside it, so parsing the times does not hold up writers.
std::vector<Entry> Storage::ListAll() const {
  std::vector<Entry> copy;
  {
    std::lock_guard<std::mutex> l(mu_);
    copy = index_;
  }
  SortByCreatedDesc(copy);
  return copy;
}

std::vector<Entry> Storage::ListByStatus(const std::string& status) const {
  std::vector<Entry> all = ListAll();
  std::vector<Entry> out;
  for (Entry& e : all)
    if (e.status == status) out.push_back(std::move(e));
  return out;
}

// An unknown id is not an error: the answer is an empty optional.
errs::Result<std::optional<Entry>> Storage::Rename(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return std::optional<Entry>();
  e->metadata.name = name;
  e->updatedAt = nowISO();
  Entry copy = *e;
  TN_TRY(saveIndexLocked());
  return std::optional<Entry>(std::move(copy));
}

// With keepEntry, the files are removed but the entry stays, with audio pending again when it
// still has a URL; otherwise the entry is erased at the position computed from the pointer.
errs::Result<bool> Storage::Delete(const std::string& id, bool keepEntry) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return false;
  for (const std::string* f : {&e->audioFile, &e->srtFile, &e->transcriptDataFile,
                               &e->transcriptFile, &e->summaryFile})
    removeRel(*f);
  if (keepEntry) {
    e->audioFile.clear();
    e->audioSourceUrl.clear();
    e->metadata.file_size_display.clear();
    e->srtFile.clear();
    e->transcriptDataFile.clear();
    e->transcriptFile.clear();
    e->summaryFile.clear();
    e->audioStatus = trim(e->metadata.oss_audio_url).empty() ? "" : kAudioPending;
    e->updatedAt = nowISO();
  } else {
    index_.erase(index_.begin() + (e - index_.data()));
  }
  TN_TRY(saveIndexLocked());
  return true;
}

// Only moves allowed by the transition table pass; a refused move returns the TransitionError text
// and changes nothing.
errs::Result<Entry> Storage::UpdateStatus(const std::string& id, const std::string& status) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return NotFoundError();
  if (auto bad = ValidateTransition(e->status, status)) return errs::Plain(bad->Text());
  e->status = status;
  e->updatedAt = nowISO();
  Entry copy = *e;
  TN_TRY(saveIndexLocked());
  if (logger_) logger_->Info("录音状态更新: " + id + " -> " + status);
  return copy;
}

// Sets transcribed without consulting the transition table, so a result can be recorded from any
// status. lastError is kept while the audio is failed, so the download error stays visible.
errs::Result<Entry> Storage::MarkResultWritten(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return NotFoundError();
  e->status = kTranscribed;
  if (e->audioStatus != kAudioFailed) e->lastError.clear();
  e->updatedAt = nowISO();
  Entry copy = *e;
  TN_TRY(saveIndexLocked());
  if (logger_) logger_->Info("录音结果已写入: " + id);
  return copy;
}

// change runs under mu_, which is a plain std::mutex, so it must not call the Storage methods that
// take mu_; removeRel and sizeOf are fine because they lock only warnedMu_.
errs::Result<void> Storage::updateEntry(const std::string& id, const Change& change) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return NotFoundError();
  change(*e);
  e->updatedAt = nowISO();
  return saveIndexLocked();
}

// The member pointer selects the field. A previous file under a different name is deleted, which
// is how a new title moves the transcript, while the same name is kept as is.
errs::Result<void> Storage::setArtifact(const std::string& id, std::string Entry::*field,
                                        const std::string& prefix, const std::string& name) {
  return updateEntry(id, [&](Entry& e) {
    std::string next = prefix + name;
    std::string& cur = e.*field;
    if (!cur.empty() && cur != next) removeRel(cur);
    cur = next;
  });
}

errs::Result<void> Storage::SetTranscriptDataFile(const std::string& id, const std::string& name) {
  return setArtifact(id, &Entry::transcriptDataFile, "transcript-data/", name);
}

errs::Result<void> Storage::SetTranscriptFile(const std::string& id, const std::string& name) {
  return setArtifact(id, &Entry::transcriptFile, "transcripts/", name);
}

errs::Result<void> Storage::SetSummaryFile(const std::string& id, const std::string& name) {
  return setArtifact(id, &Entry::summaryFile, "summaries/", name);
}

errs::Result<void> Storage::SetTitle(const std::string& id, const std::string& title) {
  return updateEntry(id, [&](Entry& e) { e.title = trim(title); });
}

errs::Result<void> Storage::SetLastError(const std::string& id, const std::string& text) {
  return updateEntry(id, [&](Entry& e) { e.lastError = trim(text); });
}

errs::Result<void> Storage::SetMetadata(const std::string& id, const Metadata& metadata) {
  return updateEntry(id, [&](Entry& e) { e.metadata = metadata; });
}

errs::Result<void> Storage::SetAudioFile(const std::string& id, const std::string& name) {
  // The size is measured before the lock is taken; a missing file leaves the size text empty.
  std::string next = "audio/" + name;
  auto size = sizeOf(next);
  std::string size_text = size ? FormatShortFileSize(*size) : "";
  return updateEntry(id, [&](Entry& e) {
    if (!e.audioFile.empty() && e.audioFile != next) removeRel(e.audioFile);
    e.audioFile = next;
    e.audioSourceUrl = trim(e.metadata.oss_audio_url);
    e.audioStatus = kAudioDownloaded;
    e.metadata.file_size_display = size_text;
    e.lastError.clear();
  });
}

// ---- audio states ----

errs::Result<void> Storage::SetResultAudioPending(const std::string& id, const std::string& url) {
  // Stays downloaded when the URL is unchanged and the file still exists. Otherwise the entry goes
  // to pending and clears only the errors about downloading or missing audio, leaving other errors
  // in place.
  std::string u = trim(url);
  return updateEntry(id, [&](Entry& e) {
    e.metadata.oss_audio_url = u;
    std::optional<int64_t> size;
    if (trim(e.audioSourceUrl) == u && !e.audioFile.empty()) size = sizeOf(e.audioFile);
    if (size) {
      e.audioStatus = kAudioDownloaded;
      e.metadata.file_size_display = FormatShortFileSize(*size);
      e.lastError.clear();
    } else {
      e.audioStatus = kAudioPending;
      if (text::HasPrefix(e.lastError, "音频下载失败:") || e.lastError == "本地音频文件缺失，等待重新下载")
        e.lastError.clear();
    }
  });
}

// true tells the caller to download. false means the URL changed since the request, or a
// downloaded file for it is already present.
errs::Result<bool> Storage::SetResultAudioDownloading(const std::string& id,
                                                      const std::string& url) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return NotFoundError();
  if (trim(url) != trim(e->metadata.oss_audio_url)) return false;
  if (e->audioStatus == kAudioDownloaded && !e->audioFile.empty() && sizeOf(e->audioFile))
    return false;
  e->audioStatus = kAudioDownloading;
  e->updatedAt = nowISO();
  TN_TRY(saveIndexLocked());
  return true;
}

// A report for a URL that is no longer current is ignored and answers false.
errs::Result<bool> Storage::SetResultAudioFailed(const std::string& id, const std::string& url,
                                                 const std::string& message) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return NotFoundError();
  if (trim(url) != trim(e->metadata.oss_audio_url)) return false;
  e->audioStatus = kAudioFailed;
  e->lastError = trim(message);
  e->updatedAt = nowISO();
  TN_TRY(saveIndexLocked());
  return true;
}

// finalName must be one path segment. rename moves the file into audio/ only within one
// filesystem, and the chmod result is ignored. The previous file is removed only after the index
// is saved, and only when its name differs.
errs::Result<bool> Storage::CommitResultAudioDownloaded(const std::string& id,
                                                        const std::string& url,
                                                        const std::string& downloaded,
                                                        const std::string& finalName) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = findLocked(id);
  if (!e) return NotFoundError();
  if (trim(url) != trim(e->metadata.oss_audio_url)) return false;
  if (finalName.empty() || finalName.find('/') != std::string::npos || finalName == "." ||
      finalName == "..")
    return InvalidArgumentError();
  struct stat st;
  if (stat(downloaded.c_str(), &st) != 0) return errs::FromErrno("stat " + downloaded, errno);
  if (S_ISDIR(st.st_mode)) return InvalidArgumentError();
  std::string target = paths::Join(audioDir_, finalName);
  if (::rename(downloaded.c_str(), target.c_str()) != 0)
    return errs::FromErrno("rename " + downloaded + " " + target, errno);
  ::chmod(target.c_str(), 0600);
  std::string previous = e->audioFile;
  e->audioFile = "audio/" + finalName;
  e->audioSourceUrl = trim(url);
  e->audioStatus = kAudioDownloaded;
  e->metadata.file_size_display = FormatShortFileSize(static_cast<int64_t>(st.st_size));
  e->lastError.clear();
  e->updatedAt = nowISO();
  TN_TRY(saveIndexLocked());
  if (!previous.empty() && previous != e->audioFile) removeRel(previous);
  return true;
}

// Lists entries with a URL whose file is absent, unreadable or a folder, whose source URL differs,
// or whose audio status is failed.
std::vector<Entry> Storage::ListMissingAudio() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Entry> out;
  for (const Entry& e : index_) {
    std::string url = trim(e.metadata.oss_audio_url);
    if (url.empty()) continue;
    if (e.audioFile.empty() || !sizeOf(e.audioFile) || trim(e.audioSourceUrl) != url ||
        e.audioStatus == kAudioFailed)
      out.push_back(e);
  }
  return out;
}

// Each id gets its own mutex, created lazily under mu_ and then locked outside mu_, so waiting for
// one download does not block the store. The shared_ptr keeps the mutex alive for the returned
// unlock function, which must be called exactly once. Entries in audioLocks_ are never removed.
std::function<void()> Storage::lockAudioDownload(const std::string& id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = audioLocks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

// Reads the index of any folder without a Storage; any read or decode error gives an empty list.
std::vector<Entry> ReadIndex(const std::string& dir) {
  std::vector<Entry> out;
  fsutil::ReadResult rr =
      fsutil::ReadJSON(paths::Join(dir, "index.json"), [&](const Value& v) { return decodeIndex(v, &out); });
  if (rr.error) return {};
  return out;
}

}  // namespace tn::recording
