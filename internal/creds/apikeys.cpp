/*
 * Manages the API keys in the shared credentials file. Reading turns the apiKeys list, or the
 * legacy single apiKey, into a CredentialSet with a default entry and warnings, treating an
 * unreadable file as empty. Each change takes an exclusive file lock, reads the file strictly,
 * edits a working list of slots and writes the file back with mode 0600. Elements that
 * normalisation skips stay in the list unkept and are written back verbatim, while kept entries
 * get only their changed members rewritten. A change that finds only a legacy key migrates it as
 * the entry default, and any list write removes apiKey.
 */
#include <time.h>

#include <cstdio>
#include <utility>

#include "internal/creds/creds.hpp"
#include "internal/creds/jsonfile.hpp"
#include "internal/envhost/envhost.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"

namespace tn::creds {

using value::Value;

namespace {

// Owner-only read/write permission for the credentials file.
constexpr mode_t kSecretMode = 0600;
// Labels rejected by IsValidAPIKeyLabel even though they fit the allowed character set.
constexpr const char* kReservedLabels[] = {"all", "legacy", "env", "keychain", "local"};

// One apiKeys element after trimming its label and key. Default is true only for a JSON boolean
// true, and CreatedAt is copied untrimmed.
struct storedEntry {
  std::string Label;
  std::string Key;
  bool Default = false;
  std::string CreatedAt;
};

// One element of the working list: a normalised entry, or an element that
// normalisation skipped, kept to be written back as it was.
struct slot {
  // True only for an element that passed normalisation. Unkept slots are never found by label,
  // flagged or counted as entries.
  bool kept = false;
  storedEntry entry;
  storedEntry as_read;       // the entry as normalisation read it
  std::optional<Value> raw;  // the element in the file, when it came from there
};
using workingList = std::vector<slot>;

// Returns an empty string for a non-object, a missing member or a non-string value, so callers
// treat all of these as blank.
std::string getString(const Value& obj, std::string_view key) {
  const Value* v = obj.IsObject() ? obj.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : "";
}

// A change of the shared file: lock, read (errors returned), change.
template <typename F>
auto changeSharedCredentials(F&& change)
    -> decltype(change(std::declval<Value&>(), std::declval<const std::string&>())) {
  // The lock is taken before reading and held until change returns, so the read-modify-write steps
  // of concurrent callers are serialised. A read error is returned before change runs, leaving the
  // file untouched.
  std::string location = paths::SharedCredentialsPath();
  TN_TRY_ASSIGN(FileLock lock, FileLock::Exclusive(location));
  TN_TRY_ASSIGN(Value doc, readObjectFile(location));
  return change(doc, location);
}

// Any read failure becomes an empty object, so a broken or missing file reads as having no keys.
Value readSharedCredentialsLenient(const std::string& path) {
  auto r = readObjectFile(path);
  return r.ok() ? std::move(r).value() : Value::Map();
}

// A non-array apiKeys, such as null or 7, gives an empty list. Every element gets a slot holding
// its raw value, and only the first valid occurrence of a label is kept. Warnings are collected
// only when warnings is non-null.
workingList normalizeStoredEntries(const Value* api_keys, std::vector<std::string>* warnings) {
  workingList out;
  if (!api_keys || !api_keys->IsArray()) return out;
  auto warn = [&](std::string w) {
    if (warnings) warnings->push_back(std::move(w));
  };
  for (const Value& el : api_keys->items()) {
    slot s;
    s.raw = el;
    if (!el.IsObject()) {
      warn("apiKeys[] 包含非对象条目，已跳过");
      out.push_back(std::move(s));
      continue;
    }
    std::string label = text::TrimSpaceCopy(getString(el, "label"));
    std::string key = text::TrimSpaceCopy(getString(el, "key"));
    if (!IsValidAPIKeyLabel(label)) {
      warn("apiKeys[] 包含非法 label: " + (label.empty() ? std::string("<empty>") : label) +
           "，已跳过");
    } else if (key.empty()) {
      warn("apiKeys[] label=" + label + " 的 key 为空，已跳过");
    } else {
      bool taken = false;
      // Only kept slots count, so a skipped element with the same label does not block a later
      // valid one.
      for (const auto& o : out) taken = taken || (o.kept && o.entry.Label == label);
      if (taken) {
        warn("apiKeys[] label=" + label + " 重复，已跳过后续条目");
      } else {
        const Value* def = el.Find("default");
        s.kept = true;
        // The string "true" is not a flag; only a JSON boolean true counts.
        s.entry = {label, key, def && def->IsBool() && def->AsBool(), getString(el, "createdAt")};
        // Snapshot that elementOf compares against, so only the members that changed are
        // rewritten.
        s.as_read = s.entry;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Returns pointers into list's slots; they stay valid only while the list is not resized or
// erased.
std::vector<storedEntry*> keptEntries(workingList& list) {
  std::vector<storedEntry*> out;
  for (auto& s : list)
    if (s.kept) out.push_back(&s.entry);
  return out;
}

// The first flagged entry, else the first entry; nullptr for none.
const storedEntry* pickDefault(const workingList& list) {
  // When no entry is flagged, the returned first entry has Default false; callers check this to
  // warn or to set the flag.
  const storedEntry* first = nullptr;
  for (const auto& s : list) {
    if (!s.kept) continue;
    if (s.entry.Default) return &s.entry;
    if (!first) first = &s.entry;
  }
  return first;
}

// Mutable overload that reuses the const search; the cast is sound because list itself is
// non-const.
storedEntry* pickDefault(workingList& list) {
  return const_cast<storedEntry*>(pickDefault(std::as_const(list)));
}

// A slot with no raw element, so elementOf writes it out in full.
slot newSlot(storedEntry e) {
  slot s;
  s.kept = true;
  s.entry = std::move(e);
  return s;
}

// The working list of a change: the file's apiKeys, else the legacy key as
// the entry "default", else nothing.
workingList workingListOf(const Value& doc, bool take_legacy) {
  // The presence of apiKeys, even as null or a non-array, means list mode; a legacy key is then
  // ignored. With take_legacy false a legacy-only file gives an empty list.
  if (const Value* keys = doc.Find("apiKeys")) return normalizeStoredEntries(keys, nullptr);
  workingList list;
  std::string legacy = text::TrimSpaceCopy(getString(doc, "apiKey"));
  // The migrated key becomes the flagged entry default, stamped with the current time.
  if (take_legacy && !legacy.empty()) list.push_back(newSlot({"default", legacy, true, nowISO()}));
  return list;
}

workingList::iterator findLabel(workingList& list, const std::string& label) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->kept && it->entry.Label == label) return it;
  return list.end();
}

// One element to write: a new entry in full; a read one with only what
// changed in it; a skipped one as it was.
Value elementOf(const slot& s) {
  // Only elements read from the file can be unkept, so raw is always set here.
  if (!s.kept) return *s.raw;
  const storedEntry& e = s.entry;
  if (!s.raw) {
    Value obj = Value::Map();
    obj.Set("label", e.Label);
    obj.Set("key", e.Key);
    if (e.Default) obj.Set("default", true);
    if (!e.CreatedAt.empty()) obj.Set("createdAt", e.CreatedAt);
    return obj;
  }
  // Starting from the raw element keeps unknown members such as notes. A cleared default or an
  // empty createdAt removes the member instead of writing false or an empty string.
  Value obj = *s.raw;
  const storedEntry& old = s.as_read;
  if (e.Label != old.Label) obj.Set("label", e.Label);
  if (e.Key != old.Key) obj.Set("key", e.Key);
  if (e.Default != old.Default) {
    if (e.Default) {
      obj.Set("default", true);
    } else {
      obj.Erase("default");
    }
  }
  if (e.CreatedAt != old.CreatedAt) {
    if (e.CreatedAt.empty()) {
      obj.Erase("createdAt");
    } else {
      obj.Set("createdAt", e.CreatedAt);
    }
  }
  return obj;
}

// Returns the effective default after a write. With no kept entry it gives source none and an
// empty key and label.
KeyResult defaultResult(const workingList& list, const std::string& location) {
  if (const storedEntry* d = pickDefault(list)) return {d->Key, "file", location, d->Label};
  return {"", "none", location, ""};
}

// doc is taken by value, so the file's other top-level members are written back untouched.
// Replacing apiKeys and erasing apiKey completes any legacy migration, and a write failure is
// returned before any result is built.
errs::Result<KeyResult> writeAPIKeys(Value doc, const workingList& list,
                                     const std::string& location) {
  Value arr = Value::List();
  for (const auto& s : list) arr.Push(elementOf(s));
  doc.Set("apiKeys", std::move(arr));
  doc.Erase("apiKey");
  TN_TRY(fsutil::WriteJSON(location, doc, kSecretMode));
  return defaultResult(list, location);
}

// Makes target the only flagged entry; a target that is not in the list clears every flag.
void flagOnly(workingList& list, const storedEntry* target) {
  for (auto* e : keptEntries(list)) e->Default = e == target;
}

// Ensures a non-empty list has a flagged entry without moving an existing flag.
void flagFirstIfNone(workingList& list) {
  auto kept = keptEntries(list);
  for (auto* e : kept)
    if (e->Default) return;
  if (!kept.empty()) kept.front()->Default = true;
}

// Empty when no keychain is available or it holds no value; used only to report a shadowed
// keychain key.
std::string keychainValue() {
  auto& kc = Keychain();
  if (!kc.Available()) return "";
  return kc.Get(kKeychainService, kKeychainAccount).value;
}

errs::Error emptyKey() { return errs::New("TANDREL_INVALID_ARGUMENT", "api-key 不能为空"); }

errs::Error labelNotFound(const std::string& label) {
  return errs::New("TANDREL_APIKEY_LABEL_NOT_FOUND", "api-key label 不存在：" + label)
      .WithDetail("label", label);
}

}  // namespace

// Never fails, and Location is always set. List mode wins over a legacy key. In list mode
// DefaultEntry is the entry pickDefault chooses, reported as default even when the file flags
// none, with a warning that names it.
CredentialSet ResolveAPIKeyEntries() {
  CredentialSet set;
  set.Location = paths::SharedCredentialsPath();
  Value doc = readSharedCredentialsLenient(set.Location);
  std::string legacy = text::TrimSpaceCopy(getString(doc, "apiKey"));
  set.LegacyAPIKeyPresent = !legacy.empty();
  set.ShadowedKeychainPresent = !keychainValue().empty();
  if (const Value* keys = doc.Find("apiKeys")) {
    set.Mode = "file-multi";
    workingList list = normalizeStoredEntries(keys, &set.Warnings);
    const storedEntry* def = pickDefault(list);
    // A def without its flag means pickDefault fell back to the first kept entry.
    if (def && !def->Default)
      set.Warnings.push_back("apiKeys[] 未标记 default，运行时使用第一条 label=" + def->Label);
    for (const auto& s : list) {
      if (!s.kept) continue;
      // Default is decided by identity with def, so only one entry is marked even when the file
      // flags several.
      ApiKeyEntry e{s.entry.Label, s.entry.Key, &s.entry == def, "file", s.entry.CreatedAt};
      if (e.Default) set.DefaultEntry = e;
      set.Entries.push_back(std::move(e));
    }
    return set;
  }
  if (!legacy.empty()) {
    set.Mode = "legacy-file-single";
    ApiKeyEntry e{"default", legacy, true, "file", ""};
    set.Entries.push_back(e);
    set.DefaultEntry = e;
    return set;
  }
  set.Mode = "none";
  return set;
}

KeyResult ResolveAPIKey() {
  CredentialSet set = ResolveAPIKeyEntries();
  if (!set.DefaultEntry) return {"", "none", set.Location, ""};
  return {set.DefaultEntry->Key, set.DefaultEntry->Source, set.Location, set.DefaultEntry->Label};
}

// With use_keychain the key goes to the keychain and the file is never written, unless the file is
// in list mode, which is refused. Otherwise, in list mode it replaces the current default's key or
// appends a new default entry when none is kept. A file without apiKeys gets the legacy apiKey
// member set.
errs::Result<KeyResult> SetAPIKey(const std::string& raw_key, bool use_keychain) {
  std::string key = text::TrimSpaceCopy(raw_key);
  if (key.empty()) return emptyKey();
  if (use_keychain) {
    // This is a lenient read: a broken file counts as not being in list mode.
    if (readSharedCredentialsLenient(paths::SharedCredentialsPath()).Has("apiKeys"))
      return errs::New("TANDREL_KEYCHAIN_MULTI_UNSUPPORTED",
                       "multi-key 模式不支持 --keychain；请使用文件 apiKeys[] 管理多 key");
    if (!Keychain().Set(kKeychainService, kKeychainAccount, key))
      return errs::New("TANDREL_KEYCHAIN_UNAVAILABLE",
                       "当前平台无法写入 keychain，请去掉 --keychain 改写共享文件");
    return KeyResult{key, "keychain", std::string(kKeychainService) + "/" + kKeychainAccount,
                     "keychain"};
  }
  return changeSharedCredentials(
      [&](Value& doc, const std::string& location) -> errs::Result<KeyResult> {
        if (const Value* keys = doc.Find("apiKeys")) {
          workingList list = normalizeStoredEntries(keys, nullptr);
          // pickDefault may return an unflagged first entry; flagOnly then makes it the only
          // default.
          if (storedEntry* def = pickDefault(list)) {
            def->Key = key;
            flagOnly(list, def);
          } else {
            list.push_back(newSlot({"default", key, true, nowISO()}));
          }
          return writeAPIKeys(std::move(doc), list, location);
        }
        // Without apiKeys the file stays in legacy single-key form; no migration happens on this
        // path.
        doc.Set("apiKey", key);
        TN_TRY(fsutil::WriteJSON(location, doc, kSecretMode));
        return KeyResult{key, "file", location, "default"};
      });
}

// Adds the key under label or, with force, replaces the key already under it. Key and label are
// checked before the lock, so those errors leave the file unread.
errs::Result<KeyResult> AddAPIKey(const std::string& raw_key, const std::string& label,
                                  bool make_default, bool force) {
  std::string key = text::TrimSpaceCopy(raw_key);
  if (key.empty()) return emptyKey();
  TN_TRY(AssertValidAPIKeyLabel(label));
  return changeSharedCredentials(
      [&](Value& doc, const std::string& location) -> errs::Result<KeyResult> {
        workingList list = workingListOf(doc, true);
        auto existing = findLabel(list, label);
        if (existing != list.end() && !force)
          return errs::New("TANDREL_APIKEY_LABEL_DUPLICATE", "api-key label 已存在：" + label)
              .WithHint("如需覆盖，追加 --force")
              .WithDetail("label", label);
        // Example: adding a to an empty store without make_default still flags it, because
        // keptEntries is empty.
        bool flagged = make_default || keptEntries(list).empty();
        storedEntry* entry = nullptr;
        if (existing == list.end()) {
          list.push_back(newSlot({label, key, flagged, nowISO()}));
          // The pointer is taken after push_back, since the push may reallocate the list.
          entry = &list.back().entry;
        } else {
          existing->entry.Key = key;
          // Replacing without make_default clears this entry's flag; flagFirstIfNone then gives
          // the flag to the first kept entry, which may be this one.
          existing->entry.Default = flagged;
          entry = &existing->entry;
        }
        if (flagged) {
          flagOnly(list, entry);
        } else {
          flagFirstIfNone(list);
        }
        return writeAPIKeys(std::move(doc), list, location);
      });
}

// A legacy-only file is migrated first, so its label default can be removed. When the removed
// entry was flagged, the first remaining kept entry takes the flag.
errs::Result<RemoveResult> RemoveAPIKey(const std::string& label) {
  TN_TRY(AssertValidAPIKeyLabel(label));
  return changeSharedCredentials(
      [&](Value& doc, const std::string& location) -> errs::Result<RemoveResult> {
        workingList list = workingListOf(doc, true);
        auto it = findLabel(list, label);
        if (it == list.end()) return labelNotFound(label);
        bool was_flagged = it->entry.Default;
        // Erasing invalidates pointers into list, so kept entries are collected only afterwards.
        list.erase(it);
        if (was_flagged) {
          auto kept = keptEntries(list);
          if (!kept.empty()) flagOnly(list, kept.front());
        } else {
          flagFirstIfNone(list);
        }
        TN_TRY_ASSIGN(KeyResult result, writeAPIKeys(std::move(doc), list, location));
        // NewDefault is the label of the resulting default, empty when none remains.
        return RemoveResult{result, label, result.Label};
      });
}

// With take_legacy false a legacy-only file gives an empty list and labelNotFound, so this call
// never migrates.
errs::Result<KeyResult> SetDefaultAPIKey(const std::string& label) {
  TN_TRY(AssertValidAPIKeyLabel(label));
  return changeSharedCredentials(
      [&](Value& doc, const std::string& location) -> errs::Result<KeyResult> {
        workingList list = workingListOf(doc, false);
        auto it = findLabel(list, label);
        if (it == list.end()) return labelNotFound(label);
        flagOnly(list, &it->entry);
        return writeAPIKeys(std::move(doc), list, location);
      });
}

// Accepts 1 to 32 bytes of lowercase ASCII letters, digits and hyphens, then rejects the reserved
// words; default is allowed.
bool IsValidAPIKeyLabel(std::string_view label) {
  if (label.empty() || label.size() > 32) return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  for (const char* r : kReservedLabels)
    if (label == r) return false;
  return true;
}

errs::Result<void> AssertValidAPIKeyLabel(const std::string& label) {
  if (IsValidAPIKeyLabel(label)) return errs::Ok();
  return errs::New("TANDREL_APIKEY_LABEL_INVALID",
                   "label 不合法：仅允许 [a-z0-9-]{1,32}，且不能使用保留字 "
                   "all/legacy/env/keychain/local")
      .WithDetail("label", label);
}

// The prefix is fixed at build time through TN_API_KEY_PREFIX.
std::string APIKeyPrefix() { return TN_API_KEY_PREFIX; }

// Returns empty for a blank key or a key that starts with the prefix after trimming; otherwise
// returns the warning.
std::string APIKeyShapeWarning(std::string_view key) {
  std::string_view k = text::TrimSpace(key);
  if (k.empty() || text::HasPrefix(k, APIKeyPrefix())) return "";
  return "api-key 不是 " + APIKeyPrefix() +
         " 开头，灯效 / ASR 等插件侧 API 可能返回 401 Invalid plugin API Key";
}

// The text begins with a full-width full stop so it can be appended to another message, and the
// key appears only through MaskSecret. When the key has the expected prefix, the reason points to
// the environment instead.
std::string PluginAPIKeyRejectedHint(std::string_view key) {
  std::string env = envhost::Name();
  std::string reason = APIKeyShapeWarning(key);
  if (reason.empty())
    reason = "api-key 分环境签发，请确认这把 key 属于 " + env +
             "，或用 ZUZOD_ADORUVEREVURE_ENV 切到 key 所属环境";
  return "。当前环境=" + env + "（主机 " + envhost::Host() + "），api-key=" + MaskSecret(key) +
         "：" + reason;
}

// n counts random bytes and hex encoding doubles the length, so 16 gives 32 characters. Any n
// below 1 falls back to 32 bytes.
std::string GenerateToken(long long n) {
  if (n < 1) n = 32;
  return fsutil::HexEncode(fsutil::RandomBytes(static_cast<size_t>(n)));
}

// UTC timestamp with milliseconds, stored as createdAt.
std::string nowISO() { return stamp::NowUTCMillis(); }

}  // namespace tn::creds
