/*
 * Turns a client's raw notification into the record the store keeps, and writes, reads, counts and
 * lists the per-day files that hold such records. RawFromValue reads an ingest item leniently.
 * buildStored then fills in the title and content: for apps that isFeishuApp matches it goes
 * through deriveStructured, buildFeishuTitle and buildFeishuContent to find a sender and a
 * conversation, and buildFallbackContent covers empty content. appendJSONLine writes records in
 * the same member order as ToValue. The readers decode lines through LineDecoder and DayReader and
 * materialize each view into an owned record.
 */
#include "internal/notif/record.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/notif/jsonl.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"

namespace tn::notif {

namespace {

constexpr std::string_view kFullColon = "\xEF\xBC\x9A";  // U+FF1A

// The member of an object: the exact name, else one without regard to case.
const value::Value* memberOf(const value::Value& obj, std::string_view name) {
  // The exact name is tried first, so it wins over names that differ only in case; otherwise the
  // first case-insensitive match in member order is taken.
  if (const value::Value* v = obj.Find(name)) return v;
  for (const auto& m : obj.members()) {
    // The size test rejects most names before both sides are lower-cased.
    if (m.first.size() == name.size() && text::AsciiLower(m.first) == text::AsciiLower(name))
      return &m.second;
  }
  return nullptr;
}

std::string textMember(const value::Value& obj, std::string_view name) {
  const value::Value* v = memberOf(obj, name);
  // A missing member, or one that is a number, null or object, gives an empty string rather than a
  // conversion.
  return v && v->IsString() ? v->AsString() : std::string();
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

RawNotification RawFromValue(const value::Value& v) {
  RawNotification r;
  // A non-object item gives a record with every text member empty and metadata left at its
  // default.
  if (!v.IsObject()) return r;
  r.id = textMember(v, "id");
  r.app = textMember(v, "app");
  r.title = textMember(v, "title");
  r.body = textMember(v, "body");
  r.timestamp = textMember(v, "timestamp");
  r.category = textMember(v, "category");
  // A number beyond the double range has no value to keep: the member counts
  // as one of the wrong type.
  if (const value::Value* m = memberOf(v, "metadata");
      m && m->IsObject() && !value::HasNonFinite(*m))
    r.metadata = *m;
  return r;
}

value::Value StoredNotification::ToValue() const {
  // Members go in the same order, with the same ones optional, as appendJSONLine writes them, so
  // both forms of a record agree.
  value::Value v = value::Value::Record();
  if (!clientLabel.empty()) v.Set("clientLabel", clientLabel);
  v.Set("appName", appName);
  if (!appDisplayName.empty()) v.Set("appDisplayName", appDisplayName);
  v.Set("title", title);
  v.Set("content", content);
  v.Set("timestamp", timestamp);
  if (!senderName.empty()) v.Set("senderName", senderName);
  if (!conversationType.empty()) v.Set("conversationType", conversationType);
  if (!conversationName.empty()) v.Set("conversationName", conversationName);
  return v;
}

value::Value RecordsValue(const std::vector<StoredNotification>& records, bool typed) {
  value::Value list = typed ? value::Value::TypedList() : value::Value::List();
  list.items().reserve(records.size());
  for (const auto& r : records) list.Push(r.ToValue());
  return list;
}

// ---------------------------------------------------------------- building

std::string buildFallbackContent(const RawNotification& raw) {
  // A body of only whitespace counts as empty. Then, for example, category "chat" and no metadata
  // give "category:chat", and nothing at all gives "-".
  std::string body = trimmed(raw.body);
  if (!body.empty()) return body;
  std::vector<std::string> parts;
  if (!raw.category.empty()) parts.push_back("category:" + raw.category);
  // Metadata holding a non-finite number is left out here, as RawFromValue also does.
  if (raw.metadata.IsObject() && raw.metadata.size() > 0 && !value::HasNonFinite(raw.metadata)) {
    value::Value sorted = value::Value::Map();
    for (const auto& m : raw.metadata.members()) sorted.Set(m.first, m.second);
    parts.push_back("metadata:" + value::Write(sorted));
  }
  // The "-" keeps stored content non-empty when body, category and metadata give nothing.
  if (parts.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " ; ";
    out += parts[i];
  }
  return out;
}

bool isFeishuApp(std::string_view app) {
  // This is a substring test on the trimmed, lower-cased name, so any app name that contains one
  // of the three words matches.
  std::string a = text::ToLower(text::TrimSpace(app));
  return text::Contains(a, "feishu") || text::Contains(a, "lark") ||
         text::Contains(a, "\xE9\xA3\x9E\xE4\xB9\xA6");  // 飞书
}

bool isFeishuAppLabel(std::string_view title) {
  std::string t = text::ToLower(text::TrimSpace(title));
  // Unlike isFeishuApp, the trimmed, lower-cased title must equal one of the labels exactly.
  return t == "\xE9\xA3\x9E\xE4\xB9\xA6" || t == "lark" || t == "feishu";
}

bool findMetadataTextByKey(const value::Value& v, std::string_view key, int depth,
                           std::string* out) {
  // This bounds recursion on deeply nested metadata; depth starts at 0 from deriveStructured.
  if (depth > 4) return false;
  if (v.IsObject()) {
    for (const auto& m : v.members()) {
      // key is compared as given, so callers pass it lower-case. A matching member whose value is
      // not a string still counts as found, with empty text.
      if (text::ToLower(text::TrimSpace(m.first)) == key) {
        *out = m.second.IsString() ? trimmed(m.second.AsString()) : std::string();
        return true;
      }
    }
    // Nested values are searched only after all own members, so an own member beats any nested
    // one.
    for (const auto& m : v.members())
      if (findMetadataTextByKey(m.second, key, depth + 1, out)) return true;
    return false;
  }
  if (v.IsArray()) {
    for (const auto& e : v.items())
      if (findMetadataTextByKey(e, key, depth + 1, out)) return true;
  }
  return false;
}

std::string extractColonSender(std::string_view body) {
  if (body.empty()) return "";
  size_t best = std::string_view::npos;
  // The earliest colon of either kind decides. For example, "Ann: hi" gives "Ann" and ": hi" gives
  // "", because a colon at the start is skipped for its kind and no later one of that kind is
  // looked for.
  for (std::string_view colon : {std::string_view(":"), kFullColon}) {
    size_t at = body.find(colon);
    if (at == std::string_view::npos || at == 0) continue;
    best = std::min(best, at);
  }
  if (best == std::string_view::npos) return "";
  // The prefix is trimmed, so " Ann :hi" gives "Ann", and a prefix of only spaces gives "".
  return trimmed(body.substr(0, best));
}

Structured deriveStructured(const RawNotification& raw) {
  Structured s;
  std::string subtitle;
  // Any subtitle member makes the title the sender. A non-empty subtitle names a group; an empty
  // or non-string subtitle means a private chat.
  if (!raw.metadata.IsNull() && findMetadataTextByKey(raw.metadata, "subtitle", 0, &subtitle)) {
    s.sender = trimmed(raw.title);
    if (!subtitle.empty()) {
      s.conversationType = "group";
      s.conversationName = subtitle;
    } else {
      s.conversationType = "private";
    }
    return s;
  }
  // Without a subtitle, only a title that is exactly the app label lets a "name:" at the start of
  // the body give a private sender; otherwise s stays empty.
  if (isFeishuAppLabel(raw.title)) {
    std::string sender = extractColonSender(raw.body);
    if (!sender.empty()) {
      s.sender = sender;
      s.conversationType = "private";
    }
  }
  return s;
}

std::string buildFeishuTitle(const std::string& raw_title, const Structured& s) {
  // A group shows its conversation name and a private chat shows its sender; any other case,
  // including an empty name, keeps the raw title.
  if (s.conversationType == "group" && !s.conversationName.empty()) return s.conversationName;
  if (s.conversationType == "private" && !s.sender.empty()) return s.sender;
  return raw_title;
}

std::string buildFeishuContent(std::string_view body, const Structured& s) {
  std::string b = trimmed(body);
  // With no sender there is nothing to add or strip, and an empty body stays empty.
  if (s.sender.empty() || b.empty()) return b;
  std::string_view bv = b;
  const std::string& who = s.sender;
  auto startsWith = [&](std::string_view colon) {
    // True only when the body starts with the sender followed directly by that colon.
    return bv.size() >= who.size() + colon.size() && bv.substr(0, who.size()) == who &&
           bv.substr(who.size(), colon.size()) == colon;
  };
  if (s.conversationType == "group") {
    // For a group the body is made to start with the sender. With sender Ann, "hi" gives "Ann:
    // hi", while "Ann:hi" is kept as is.
    if (startsWith(":") || startsWith(kFullColon)) return b;
    return who + ": " + b;
  }
  if (s.conversationType == "private") {
    // For a private chat the sender's own prefix is dropped, since the title already shows it.
    // With sender Ann, "Ann: hi" gives "hi"; only spaces after the colon are removed.
    for (std::string_view colon : {std::string_view(":"), kFullColon}) {
      if (!startsWith(colon)) continue;
      std::string_view rest = bv.substr(who.size() + colon.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      return std::string(rest);
    }
  }
  return b;
}

FeishuFields normalizeFeishuFields(const RawNotification& raw) {
  FeishuFields f;
  if (!isFeishuApp(raw.app)) return f;
  Structured s = deriveStructured(raw);
  // When nothing was derived, applies stays false and buildStored uses the generic title and
  // content.
  if (s.sender.empty() && s.conversationType.empty() && s.conversationName.empty()) return f;
  f.applies = true;
  f.title = buildFeishuTitle(raw.title, s);
  f.content = buildFeishuContent(raw.body, s);
  // The moves come after both builders have read s; moving earlier would hand them empty fields.
  f.sender = std::move(s.sender);
  f.conversationType = std::move(s.conversationType);
  f.conversationName = std::move(s.conversationName);
  return f;
}

StoredNotification buildStored(const RawNotification& raw, const std::string& client_label) {
  StoredNotification r;
  r.clientLabel = client_label;
  // An empty app name is stored as "Unknown", since appName is always written.
  r.appName = raw.app.empty() ? "Unknown" : raw.app;
  r.timestamp = raw.timestamp;
  FeishuFields f = normalizeFeishuFields(raw);
  if (f.applies) {
    r.title = std::move(f.title);
    // Stripping can empty the content. For example, body "Ann:" from sender Ann gives ""; the
    // fallback then returns the trimmed raw body "Ann:".
    r.content = f.content.empty() ? buildFallbackContent(raw) : std::move(f.content);
    r.senderName = std::move(f.sender);
    r.conversationType = std::move(f.conversationType);
    r.conversationName = std::move(f.conversationName);
  } else {
    r.title = raw.title;
    r.content = buildFallbackContent(raw);
  }
  return r;
}

// ---------------------------------------------------------------- day files

std::string dayFilePath(const std::string& dir, const std::string& date) {
  return paths::Join(dir, date + ".jsonl");
}

std::string legacyDayFilePath(const std::string& dir, const std::string& date) {
  return paths::Join(dir, date + ".json");
}

void appendJSONLine(std::string& out, const StoredNotification& r) {
  bool first = true;
  // first chooses between the opening brace and a comma. appName is never optional, so every line
  // opens and closes a complete object.
  auto member = [&](std::string_view name, const std::string& v, bool optional) {
    if (optional && v.empty()) return;
    out += first ? "{\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
    value::AppendQuoted(out, v, true);
  };
  member("clientLabel", r.clientLabel, true);
  member("appName", r.appName, false);
  member("appDisplayName", r.appDisplayName, true);
  member("title", r.title, false);
  member("content", r.content, false);
  member("timestamp", r.timestamp, false);
  member("senderName", r.senderName, true);
  member("conversationType", r.conversationType, true);
  member("conversationName", r.conversationName, true);
  out += "}\n";
}

std::string encodeJSONLines(const std::vector<StoredNotification>& records) {
  std::string out;
  for (const auto& r : records) appendJSONLine(out, r);
  return out;
}

DecodedLines decodeJSONLines(std::string_view bytes) {
  DecodedLines d;
  LineDecoder dec;
  forEachPiece(bytes, [&](std::string_view piece) {
    RecordView v;
    // A view may point into the decoder's scratch space, so it is materialized into an owned
    // record before ResetScratch runs.
    if (dec.Decode(piece, &v)) {
      d.records.push_back(v.Materialize());
    } else {
      ++d.bad;
    }
    dec.ResetScratch();
  });
  return d;
}

bool decodeLegacyArray(std::string_view bytes, std::vector<StoredNotification>* out,
                       std::string* error) {
  LineDecoder dec;
  std::vector<RecordView> views;
  // On failure *out is left untouched; it is replaced only after the whole array has decoded.
  if (!dec.DecodeArray(bytes, &views, error)) return false;
  out->clear();
  out->reserve(views.size());
  for (const auto& v : views) out->push_back(v.Materialize());
  return true;
}

bool isSafeDateText(std::string_view date) {
  // Only characters that could leave the folder are refused; no date shape is checked here.
  if (date.empty()) return false;
  if (date.find('/') != std::string_view::npos || date.find('\\') != std::string_view::npos ||
      date.find('\0') != std::string_view::npos || date.find("..") != std::string_view::npos)
    return false;
  return true;
}

std::vector<StoredNotification> readDateFile(const std::string& dir, const std::string& date) {
  std::vector<StoredNotification> out;
  DayReader reader;
  switch (reader.Load(dir, date)) {
    case DayReader::Source::kLines:
      // Lines that do not decode are dropped here without being counted, unlike in
      // decodeJSONLines.
      forEachPiece(reader.bytes(), [&](std::string_view piece) {
        RecordView v;
        if (reader.decoder().Decode(piece, &v)) out.push_back(v.Materialize());
      });
      break;
    case DayReader::Source::kLegacy:
      for (const auto& v : reader.legacy()) out.push_back(v.Materialize());
      break;
    case DayReader::Source::kNone:
      break;
  }
  return out;
}

int64_t countDateRecords(const std::string& dir, const std::string& date) {
  DayReader reader;
  int64_t n = 0;
  switch (reader.Load(dir, date)) {
    case DayReader::Source::kLines:
      forEachPiece(reader.bytes(), [&](std::string_view piece) {
        // Valid is used instead of Decode, so no record is built just to be counted.
        if (reader.decoder().Valid(piece)) ++n;
      });
      break;
    case DayReader::Source::kLegacy:
      n = static_cast<int64_t>(reader.legacy().size());
      break;
    case DayReader::Source::kNone:
      break;
  }
  return n;
}

std::vector<std::string> listDateKeys(const std::string& dir) {
  std::vector<std::string> dates;
  DIR* d = opendir(dir.c_str());
  if (!d) return dates;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    std::string_view stem;
    // Only a ten-character stem plus ".jsonl" (16 bytes) or ".json" (15 bytes) is taken as a day
    // file name.
    if (name.size() == 16 && name.substr(10) == ".jsonl")
      stem = name.substr(0, 10);
    else if (name.size() == 15 && name.substr(10) == ".json")
      stem = name.substr(0, 10);
    else
      continue;
    if (!matchesDateKeyPattern(stem)) continue;
    bool is_dir = false;
    // The d_type from readdir is used when the file system gives one; only DT_UNKNOWN costs an
    // lstat call.
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // A symbolic link is not a folder here, whatever it points to.
      struct stat st;
      std::string full = paths::Join(dir, std::string(name));
      is_dir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    dates.emplace_back(stem);
  }
  closedir(d);
  // A descending sort of fixed-width stems puts the newest first, and unique then drops the second
  // stem of a day that has both a .jsonl and a .json file.
  std::sort(dates.begin(), dates.end(), std::greater<>());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  return dates;
}

}  // namespace tn::notif
