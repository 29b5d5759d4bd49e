/*
 * Keeps light rules as one folder per rule under the store's tasks folder, each holding a
 * meta.json record. Readers (List, Get and the lookup in resolve) take no lock. Create, Update and
 * Delete first take lockWriters, then look the rule up again and write, so the existence check and
 * the write happen under one lock. readMeta is lenient: records it refuses are skipped everywhere,
 * and missing text members fall back to the rule name. A lookup tries the folder named after the
 * normalised name first, then scans every folder for a record carrying that name.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "internal/creds/jsonfile.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/light/light.hpp"
#include "internal/lightrule/lightrule.hpp"
#include "internal/paths/paths.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"

namespace tn::lightrule {

using value::Value;
namespace fs = std::filesystem;

namespace {

// Orders the writers of this process; readers rely on atomic replaces.
std::mutex& storeMu() {
  // A function-local static, so the mutex exists before its first use whatever the order of static
  // initialisation.
  static std::mutex mu;
  return mu;
}

// The daemon and a light +gateway command write the same folder from two
// processes: each writer also holds an exclusive flock on tasks.lock in the
// light-rules folder, so one check-then-write never interleaves with another.
struct writerLock {
  // Declared before the file lock, so it is destroyed after it: the flock is dropped first, then
  // the process mutex.
  std::unique_lock<std::mutex> in_process;
  creds::FileLock across;
};

errs::Result<writerLock> lockWriters(const std::string& folder) {
  std::unique_lock<std::mutex> l(storeMu());
  // If the file lock cannot be taken, the error is returned and l releases the mutex on the way
  // out.
  TN_TRY_ASSIGN(creds::FileLock f, creds::FileLock::Exclusive(tasksDir(folder)));
  return writerLock{std::move(l), std::move(f)};
}

// Missing or non-string members read as empty, which is what triggers the fallbacks in readMeta.
std::string trimmedString(const Value& doc, const char* key) {
  const Value* v = doc.Find(key);
  return v && v->IsString() ? text::TrimSpaceCopy(v->AsString()) : std::string();
}

// Folder names in tasks, in ascending byte order; empty when unreadable.
std::vector<std::string> taskFolders(const std::string& folder) {
  // The sort fixes the order of List and of resolve's scan. Where two folders hold the same name,
  // the first in byte order wins. Plain files are skipped, and an iteration error ends the walk
  // with what was gathered so far.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(tasksDir(folder), ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

errs::Error notFound(const std::string& name) {
  return errs::New("NOT_FOUND", "灯效规则 '" + name + "' 不存在");
}

errs::Result<long long> repeatCount(std::optional<bool> repeat, std::optional<double> times) {
  TN_TRY_ASSIGN(long long n, light::NormalizeRepeatTimes(repeat, times));
  TN_TRY(light::AssertAncsRepeatTimes(n));
  return n;
}

}  // namespace

// Only one ending is cut: "a.json.json" gives "a.json", and ".json" alone gives an empty name,
// which resolve treats as no match. The size check keeps substr in range.
std::string normalizeLookupName(std::string_view name) {
  std::string s = text::TrimSpaceCopy(name);
  if (s.size() >= 5 && text::EqualFoldASCII(std::string_view(s).substr(s.size() - 5), ".json"))
    s.resize(s.size() - 5);
  return s;
}

std::string tasksDir(const std::string& folder) { return paths::Join(folder, "tasks"); }

Value ToValue(const Meta& m) {
  Value v = Value::Record();
  v.Set("name", m.Name);
  v.Set("title", m.Title);
  v.Set("type", m.Type);
  v.Set("description", m.Description);
  v.Set("segments", m.Segments);
  v.Set("repeat_times", m.RepeatTimes);
  v.Set("enabled", m.Enabled);
  v.Set("createdAt", m.CreatedAt);
  if (!m.UpdatedAt.empty()) v.Set("updatedAt", m.UpdatedAt);
  return v;
}

// Returns nothing for an unreadable file, bad JSON, a non-object, a type other than exactly
// "light-rule", missing or non-array segments, or a repeat setting that repeatCount refuses. Such
// folders are invisible to List, Get and the writers. Type keeps the Meta default, since only
// records of that type get past here.
std::optional<Meta> readMeta(const std::string& task_dir) {
  std::string file = paths::Join(task_dir, "meta.json");
  auto bytes = fsutil::ReadFile(file);
  if (!bytes.ok()) return std::nullopt;
  Value doc;
  if (!value::Parse(*bytes, &doc) || !doc.IsObject()) return std::nullopt;
  const Value* type = doc.Find("type");
  if (!type || !type->IsString() || type->AsString() != "light-rule") return std::nullopt;
  const Value* segs = doc.Find("segments");
  if (!segs || !segs->IsArray()) return std::nullopt;
  Meta m;
  // Non-object entries are dropped silently: [5,{...}] keeps only the object.
  for (const Value& s : segs->items())
    if (s.IsObject()) m.Segments.Push(s);
  m.Name = trimmedString(doc, "name");
  if (m.Name.empty()) m.Name = fsutil::Basename(paths::Clean(task_dir));
  m.Title = trimmedString(doc, "title");
  if (m.Title.empty()) m.Title = m.Name;
  m.Description = trimmedString(doc, "description");
  if (m.Description.empty()) m.Description = m.Name;
  m.CreatedAt = trimmedString(doc, "createdAt");
  // A missing createdAt is taken from the file's modification time. If stat fails, it stays empty.
  if (m.CreatedAt.empty()) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0) m.CreatedAt = stamp::UTCSeconds(st.st_mtime);
  }
  const Value* enabled = doc.Find("enabled");
  // Only a real boolean counts; any other value means enabled.
  m.Enabled = enabled && enabled->IsBool() ? enabled->AsBool() : true;
  light::RepeatInput in = light::RepeatInputFromAny(doc.Find("repeat"), doc.Find("repeat_times"));
  auto count = repeatCount(in.repeat, in.repeatTimes);
  if (!count.ok()) return std::nullopt;
  m.RepeatTimes = *count;
  m.UpdatedAt = trimmedString(doc, "updatedAt");
  return m;
}

errs::Result<void> writeMeta(const std::string& task_dir, const Meta& m) {
  TN_TRY(fsutil::EnsureDir(task_dir, 0700));
  return fsutil::WriteJSON(paths::Join(task_dir, "meta.json"), ToValue(m), 0644);
}

// A direct hit on the folder named after the lookup wins even when another folder's record carries
// the same name. The scan compares the name stored in the record, which may differ from its
// folder's name.
std::optional<resolved> resolve(const std::string& folder, const std::string& name) {
  std::string lookup = normalizeLookupName(name);
  if (lookup.empty()) return std::nullopt;
  if (fsutil::IsSafeName(lookup)) {
    std::string dir = paths::Join(tasksDir(folder), lookup);
    if (auto m = readMeta(dir)) return resolved{dir, std::move(*m)};
  }
  for (const std::string& entry : taskFolders(folder)) {
    std::string dir = paths::Join(tasksDir(folder), entry);
    auto m = readMeta(dir);
    if (m && m->Name == lookup) return resolved{dir, std::move(*m)};
  }
  return std::nullopt;
}

// Duplicate record names are kept once, for the first folder in byte order.
std::vector<Meta> List(const std::string& folder) {
  std::vector<Meta> out;
  std::set<std::string> seen;
  for (const std::string& entry : taskFolders(folder)) {
    auto m = readMeta(paths::Join(tasksDir(folder), entry));
    if (!m || !seen.insert(m->Name).second) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<Meta> Get(const std::string& folder, const std::string& name) {
  auto r = resolve(folder, name);
  if (!r) return std::nullopt;
  return std::move(r->meta);
}

errs::Result<Meta> Create(const std::string& folder, const std::string& name,
                          const std::string& title, const std::string& description,
                          const Value& segments, std::optional<bool> repeat,
                          std::optional<double> repeat_times) {
  TN_TRY_ASSIGN(auto lock, lockWriters(folder));
  if (!fsutil::IsSafeName(name))
    return errs::New("INVALID_PARAMS", "灯效规则名含非法字符（不允许路径分隔符等）：" + name);
  std::string dir = paths::Join(tasksDir(folder), name);
  // Any existing path at the target folder blocks creation, even a folder that readMeta refuses,
  // so such a folder is never overwritten.
  if (resolve(folder, name) || fsutil::Exists(dir))
    return errs::New("ALREADY_EXISTS", "灯效规则 '" + name + "' 已存在");
  // The count is checked before anything is written, so a refused count leaves no folder behind.
  TN_TRY_ASSIGN(long long count, repeatCount(repeat, repeat_times));
  Meta m;
  m.Name = name;
  m.Title = title;
  m.Description = description;
  m.Segments = segments;
  m.RepeatTimes = count;
  m.Enabled = true;
  m.CreatedAt = stamp::NowUTCSeconds();
  TN_TRY(writeMeta(dir, m));
  return m;
}

errs::Result<Meta> Update(const std::string& folder, const std::string& name, const Changes& c) {
  TN_TRY_ASSIGN(auto lock, lockWriters(folder));
  auto r = resolve(folder, name);
  if (!r) return notFound(name);
  Meta m = std::move(r->meta);
  if (c.description) m.Description = *c.description;
  if (c.title) m.Title = *c.title;
  // Segments that are given but are not an array become an empty list.
  if (c.segmentsGiven) m.Segments = c.segments.IsArray() ? c.segments : Value::List();
  // The count is computed from the given values alone, not combined with the stored one. An error
  // returns before writeMeta, so the file stays unchanged.
  if (c.repeat || c.repeatTimes) {
    TN_TRY_ASSIGN(long long count, repeatCount(c.repeat, c.repeatTimes));
    m.RepeatTimes = count;
  }
  if (c.enabled) m.Enabled = *c.enabled;
  m.UpdatedAt = stamp::NowUTCSeconds();
  // Written back into the folder where the rule was found. Members of the file that Meta does not
  // hold are dropped, and the defaults are written as explicit members.
  TN_TRY(writeMeta(r->taskDir, m));
  return m;
}

// Removes the whole folder that resolve found. Returns the record's name, which can differ from
// the argument; the NOT_FOUND message keeps the argument as given.
errs::Result<std::string> Delete(const std::string& folder, const std::string& name) {
  TN_TRY_ASSIGN(auto lock, lockWriters(folder));
  auto r = resolve(folder, name);
  if (!r) return notFound(name);
  std::error_code ec;
  fs::remove_all(r->taskDir, ec);
  if (ec) return errs::Plain("remove " + r->taskDir + ": " + ec.message());
  return r->meta.Name;
}

}  // namespace tn::lightrule
