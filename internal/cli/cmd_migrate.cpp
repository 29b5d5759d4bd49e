/*
 * Implements migrate from-ruziruri, which copies four data folders and an API key from a source
 * folder into the current profile. planMigration only reads the disk: it records which folders
 * exist and how many entries they hold, what to do with the key, and whether to back up the
 * profile folder. dryRunResult reports that plan. runMigration carries it out in order: check the
 * shared credentials file, back up, create the profile folder, copy each existing folder, then
 * write the key.
 */
#include "internal/cli/cmd_migrate.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "internal/cli/handler.hpp"
#include "internal/fsutil/fsutil.hpp"

namespace tn::cli {

using value::Value;

namespace {

constexpr const char* kPluginDir = "plugins/zuzod-adoruverevure";

// When HOME is unset or empty, the relative path .ruziruri is used, which resolves against the
// working directory.
std::string defaultRuziruriDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".ruziruri";
  return paths::Join(home, ".ruziruri");
}

// The plugin's key: a string apiKey in the RuziRuri folder's credentials.json,
// taken as it is.
std::optional<std::string> readPluginKey(const std::string& ruziruri_dir) {
  auto data = fsutil::ReadFile(paths::Join(ruziruri_dir, "credentials.json"));
  if (!data.ok()) return std::nullopt;
  Value doc;
  if (!value::Parse(*data, &doc) || !doc.IsObject()) return std::nullopt;
  const Value* key = doc.Find("apiKey");
  if (!key || !key->IsString()) return std::nullopt;
  return key->AsString();
}

// Whether a shared credentials document already holds a key of either form.
bool holdsKey(const Value& doc) {
  if (!doc.IsObject()) return false;
  const Value* legacy = doc.Find("apiKey");
  return (legacy && !legacy->IsNull()) || doc.Has("apiKeys");
}

// A shared file that cannot be read or parsed counts as holding no key, so the plan chooses copy;
// runMigration checks the file again before writing.
bool sharedFileHoldsKey(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  Value doc;
  return value::Parse(*data, &doc) && holdsKey(doc);
}

// Only whether there is some entry other than . and .. matters. A folder that cannot be opened
// counts as empty, so no backup is planned for it.
bool hasEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

// The shared credentials document, or an empty object when the file is
// missing; the reading error when it exists but is not a JSON object.
errs::Result<std::optional<Value>> readSharedDoc(const std::string& path) {
  Value doc;
  auto r = fsutil::ReadJSON(path, [&](const Value& v) {
    if (!v.IsObject()) return false;
    doc = v;
    return true;
  });
  if (r.error) return *r.error;
  if (!r.found) return std::optional<Value>();
  return std::optional<Value>(std::move(doc));
}

Value keyObject(const std::string& action) {
  Value v = Value::Map();
  v.Set("action", action);
  return v;
}

Value backupValue(const migrationPlan& plan) { return plan.Backup ? Value(*plan.Backup) : Value(); }

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errs::Result<Value> migrateFromRuziruri(clictx::Context& ctx, Command& cmd,
                                        const std::vector<std::string>&) {
  // Dry and real runs build the same plan; only --dry-run decides whether it is carried out.
  migrationPlan plan = planMigration(ctx.Paths, flagStr(cmd, "source"), nowMillis());
  if (flagBool(cmd, "dry-run")) return dryRunResult(ctx.Profile, plan);
  TN_TRY_ASSIGN(Value out, runMigration(ctx.Paths, plan));
  out.Set("profile", ctx.Profile);
  return out;
}

}  // namespace

migrationPlan planMigration(const paths::Paths& p, const std::string& source_flag,
                            long long now_ms) {
  migrationPlan plan;
  // An empty --source means the default folder; a given one is used literally, without resolving
  // links or "..".
  plan.Source = source_flag.empty() ? defaultRuziruriDir() : source_flag;
  std::string plugin = paths::Join(plan.Source, kPluginDir);
  // The order of this table fixes the order of Subdirs, of the dry-run rows and of the copies.
  const std::pair<const char*, const std::string*> kinds[] = {
      {"notifications", &p.Notifications},
      {"recordings", &p.Recordings},
      {"light-rules", &p.LightRules},
      {"images", &p.Images},
  };
  for (const auto& [name, target] : kinds) {
    subdirPlan s;
    s.Name = name;
    s.Source = paths::Join(plugin, name);
    s.Target = *target;
    s.Exists = fsutil::Exists(s.Source);
    s.FileCount = fsutil::CountFiles(s.Source);
    plan.Subdirs.push_back(std::move(s));
  }
  plan.PluginKey = readPluginKey(plan.Source);
  // A source without a readable string key gives none; a shared file that already holds a key
  // gives skip-existing; otherwise the action is copy.
  if (!plan.PluginKey) {
    plan.KeyAction = "none";
  } else if (sharedFileHoldsKey(paths::SharedCredentialsPath())) {
    plan.KeyAction = "skip-existing";
  } else {
    plan.KeyAction = "copy";
  }
  // The backup path is the profile folder path plus .bak- and the milliseconds. For example,
  // now_ms 1700000000123 gives <dir>.bak-1700000000123.
  if (hasEntries(p.Dir)) plan.Backup = p.Dir + ".bak-" + std::to_string(now_ms);
  return plan;
}

Value dryRunResult(const std::string& profile, const migrationPlan& plan) {
  Value subdirs = Value::TypedList();
  for (const auto& s : plan.Subdirs) {
    Value row = Value::Record();
    row.Set("name", s.Name);
    row.Set("source", s.Source);
    row.Set("target", s.Target);
    row.Set("exists", s.Exists);
    row.Set("fileCount", static_cast<long long>(s.FileCount));
    subdirs.Push(std::move(row));
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("dryRun", true);
  out.Set("source", plan.Source);
  out.Set("profile", profile);
  out.Set("backup", backupValue(plan));
  out.Set("subdirs", std::move(subdirs));
  out.Set("apiKey", keyObject(plan.KeyAction));
  out.Set("hint", "迁移前请先停止 ruziruri 客户端，避免插件还在写 notifications 导致数据竞争");
  return out;
}

errs::Result<Value> runMigration(const paths::Paths& p, const migrationPlan& plan) {
  const std::string shared = paths::SharedCredentialsPath();
  // A shared file that cannot take the key stops the run before anything is written.
  if (plan.KeyAction == "copy") TN_TRY(readSharedDoc(shared));
  // The backup is copied before anything in the profile changes, and a failed copy stops the run.
  if (plan.Backup) TN_TRY(fsutil::CopyDir(p.Dir, *plan.Backup));
  // Creates the profile folder with mode 0700 when it does not exist yet.
  TN_TRY(fsutil::EnsureDir(p.Dir, 0700));
  Value migrated = Value::StringList({});
  for (const auto& s : plan.Subdirs) {
    // Folders that were missing at plan time are skipped and do not appear in migrated.
    if (!s.Exists) continue;
    TN_TRY(fsutil::CopyDir(s.Source, s.Target));
    migrated.Push(s.Name);
  }
  std::string action = plan.KeyAction;
  if (action == "copy") {
    // Read again: the copy takes a while, and a key added meanwhile wins.
    TN_TRY_ASSIGN(auto doc, readSharedDoc(shared));
    // A missing shared file starts from an empty object; fields already in the file are kept.
    Value obj = doc ? std::move(*doc) : Value::Map();
    if (holdsKey(obj)) {
      action = "skip-existing";
    } else {
      obj.Set("apiKey", *plan.PluginKey);
      // The shared file is written with owner-only permissions (0600).
      TN_TRY(fsutil::WriteJSON(shared, obj, 0600));
      action = "copied";
    }
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("source", plan.Source);
  out.Set("backup", backupValue(plan));
  out.Set("migrated", std::move(migrated));
  // apiKey.action reports the final outcome: none, skip-existing or copied.
  out.Set("apiKey", keyObject(action));
  return out;
}

std::unique_ptr<Command> newMigrateCmd() {
  auto group = Group("migrate", "从 ruziruri 插件迁移数据 🟢");
  auto from = Leaf("from-ruziruri", "迁移 notifications/recordings/规则/api-key 到 ~/.tandrel",
                   NoArgs(), migrateFromRuziruri);
  from->AddFlag("dry-run", FlagType::kBool, "", "只打印迁移计划，不写入");
  from->AddFlag("source", FlagType::kString, "", "自定义源目录，默认 ~/.ruziruri");
  group->AddCommand(std::move(from));
  return group;
}

}  // namespace tn::cli
