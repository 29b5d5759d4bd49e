/*
 * Keeps the profile's monitor tasks as one JSON document of the form {"monitors": [...]} in the
 * state directory. The load step decodes the whole file into Task records and marks it as not
 * intact when the file exists but cannot be read or decoded. The save step writes the full list
 * back, so any top-level member other than monitors and any unknown task member is dropped. Create
 * reads, checks and rewrites the file, and refuses to write over a file that is not intact. Delete
 * and SetEnabled go through List, so a file that cannot be decoded reads as empty to them and they
 * report no match without writing.
 */
#include "internal/monitor/monitor.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "internal/fsutil/fsutil.hpp"
#include "internal/stamp/stamp.hpp"

namespace tn::monitor {

using value::Value;

namespace {

// An empty Clock falls back to the real UTC time. Tests pass one that returns a fixed string.
std::string timeOf(const Clock& now) { return now ? now() : stamp::NowUTCSeconds(); }

// A string member: absent or null leaves it empty, another type fails.
bool textMember(const Value& v, const char* key, std::string* out) {
  const Value* m = v.Find(key);
  // Absent and null both leave *out as it was, which is empty for a fresh Task.
  if (!m || m->IsNull()) return true;
  if (!m->IsString()) return false;
  *out = m->AsString();
  return true;
}

bool taskFromValue(const Value& v, Task* t) {
  // A null list item decodes to a default Task, with empty strings and enabled false, and is kept.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  if (!textMember(v, "name", &t->name) || !textMember(v, "description", &t->description) ||
      !textMember(v, "schedule", &t->schedule) || !textMember(v, "createdAt", &t->createdAt) ||
      !textMember(v, "updatedAt", &t->updatedAt))
    return false;
  if (const Value* m = v.Find("enabled"); m && !m->IsNull()) {
    if (!m->IsBool()) return false;
    t->enabled = m->AsBool();
  }
  if (const Value* m = v.Find("lastRunAt"); m && !m->IsNull()) {
    if (!m->IsString()) return false;
    t->lastRunAt = m->AsString();
  }
  // matchRules and lastResult take any JSON value as is, null included, with no type check.
  if (const Value* m = v.Find("matchRules")) t->matchRules = *m;
  if (const Value* m = v.Find("lastResult")) t->lastResult = *m;
  return true;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

struct Loaded {
  std::vector<Task> tasks;
  bool intact = true;  // false: the file exists but its tasks cannot be read
};

// Reports intact as false in three cases: the file exists but cannot be read, it is not a JSON
// object, or its monitors member is neither null nor an array. A single bad item also does this. A
// missing file, a blank one, {} and a null monitors member all give an empty, intact list.
Loaded load(const paths::Paths& p) {
  Loaded out;
  auto data = fsutil::ReadFile(FilePath(p));
  if (!data.ok()) {
    struct stat st;
    // ReadFile failed, so the file only counts as intact when stat says it does not exist. A
    // directory in its place or a permission error makes it not intact.
    out.intact = stat(FilePath(p).c_str(), &st) != 0 && errno == ENOENT;
    return out;
  }
  if (blank(*data)) return out;
  Value doc;
  const Value* list = nullptr;
  if (!value::Parse(*data, &doc) || !doc.IsObject()) {
    out.intact = false;
    return out;
  }
  list = doc.Find("monitors");
  if (!list || list->IsNull()) return out;
  if (!list->IsArray()) {
    out.intact = false;
    return out;
  }
  for (const Value& item : list->items()) {
    Task t;
    if (!taskFromValue(item, &t)) {
      // One undecodable item discards the whole list rather than returning the items that did
      // decode.
      out.tasks.clear();
      out.intact = false;
      return out;
    }
    out.tasks.push_back(std::move(t));
  }
  return out;
}

errs::Result<void> save(const paths::Paths& p, const std::vector<Task>& tasks) {
  // The state directory is created with mode 0700 if needed, and the file is written with mode
  // 0644.
  TN_TRY(fsutil::EnsureDir(p.State, 0700));
  Value list = Value::List();
  for (const Task& t : tasks) list.Push(t.ToValue());
  Value doc = Value::Record();
  doc.Set("monitors", std::move(list));
  return fsutil::WriteJSON(FilePath(p), doc, 0644);
}

}  // namespace

Value Task::ToValue() const {
  Value v = Value::Record();
  v.Set("name", name);
  v.Set("description", description);
  v.Set("matchRules", matchRules);
  v.Set("schedule", schedule);
  v.Set("enabled", enabled);
  v.Set("createdAt", createdAt);
  v.Set("updatedAt", updatedAt);
  // An unset lastRunAt is written as JSON null rather than left out.
  v.Set("lastRunAt", lastRunAt ? Value(*lastRunAt) : Value());
  v.Set("lastResult", lastResult);
  return v;
}

std::string FilePath(const paths::Paths& p) { return p.State + "/monitors.json"; }

std::vector<Task> List(const paths::Paths& p) { return load(p).tasks; }

errs::Result<Task> Create(const paths::Paths& p, const std::string& name,
                          const std::string& description, const Value& match_rules,
                          const std::string& schedule, const Clock& now) {
  // A null match_rules is refused, but any other value counts as given, false and an empty array
  // included. Names are not trimmed, so " " is accepted.
  if (name.empty() || description.empty() || schedule.empty() || match_rules.IsNull())
    return errs::Plain("name / description / matchRules / schedule 均必填");
  Loaded cur = load(p);
  // Writing over a file whose tasks cannot be read would lose them.
  if (!cur.intact) return errs::Plain("监控任务文件无法解析，未写入：" + FilePath(p));
  // Names compare exactly, so "Daily" and "daily" can both exist.
  for (const Task& t : cur.tasks)
    if (t.name == name) return errs::Plain("监控任务已存在：" + name);
  // One clock read stamps both createdAt and updatedAt, so they are equal on creation.
  std::string at = timeOf(now);
  Task t;
  t.name = name;
  t.description = description;
  t.matchRules = match_rules;
  t.schedule = schedule;
  t.enabled = true;
  t.createdAt = at;
  t.updatedAt = at;
  cur.tasks.push_back(t);
  TN_TRY(save(p, cur.tasks));
  return t;
}

errs::Result<bool> Delete(const paths::Paths& p, const std::string& name) {
  std::vector<Task> all = List(p), kept;
  for (auto& t : all)
    if (t.name != name) kept.push_back(std::move(t));
  // Every task with that name is removed. When none matched, nothing is written, so a missing file
  // is not created.
  if (kept.size() == all.size()) return false;
  TN_TRY(save(p, kept));
  return true;
}

errs::Result<bool> SetEnabled(const paths::Paths& p, const std::string& name, bool enabled,
                              const Clock& now) {
  std::vector<Task> all = List(p);
  bool found = false;
  std::string at;
  for (auto& t : all) {
    if (t.name != name) continue;
    // The clock is read at most once, so every task with that name gets the same stamp. updatedAt
    // changes even when enabled already had the requested value.
    if (!found) at = timeOf(now);
    found = true;
    t.enabled = enabled;
    t.updatedAt = at;
  }
  if (!found) return false;
  TN_TRY(save(p, all));
  return true;
}

}  // namespace tn::monitor
