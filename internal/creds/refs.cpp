/*
 * Resolves and writes credential references of the form scheme:rest, dispatching on the exact,
 * case-sensitive scheme. writeTarget does the same parsing for WriteRef and CheckWritableRef but
 * refuses env: and inline:. File writes take FileLock before readObjectFile, so the read and
 * WriteJSON happen under one lock. Keychain access goes through the replaceable Keychain() table.
 */
#include <cstdlib>
#include <optional>

#include "internal/creds/creds.hpp"
#include "internal/creds/jsonfile.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"

namespace tn::creds {

using value::Value;

namespace {

constexpr const char* kSchemesHint = "支持 env: / file: / keychain: / inline:";
constexpr mode_t kSecretMode = 0600;

errs::Error configInvalid(std::string message) {
  return errs::New("TANDREL_CONFIG_INVALID", std::move(message));
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped. Invalid input ends
// the decoding: what the complete groups before it gave is the value.
std::string decodeBase64(std::string_view in) {
  std::string out;
  int group[4];
  int n = 0;
  int pad = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    // Padding may only fill the third or fourth place of a group; once seen, no further digit is
    // accepted, and the completed padded group ends decoding.
    if (c == '=') {
      if (n < 2) return out;
      ++pad;
      group[n++] = 0;
    } else {
      int d = base64Digit(c);
      if (d < 0 || pad > 0) return out;
      group[n++] = d;
    }
    if (n == 4) {
      // Four 6-bit digits form 24 bits, and each '=' drops one trailing output byte, so a final
      // "IQ==" group adds only one byte.
      uint32_t v = (uint32_t(group[0]) << 18) | (uint32_t(group[1]) << 12) |
                   (uint32_t(group[2]) << 6) | uint32_t(group[3]);
      out += static_cast<char>((v >> 16) & 0xFF);
      if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
      if (pad < 1) out += static_cast<char>(v & 0xFF);
      if (pad > 0) return out;
      n = 0;
    }
  }
  return out;
}

struct SchemeSplit {
  std::string scheme;
  std::string rest;
};

// Only the first colon splits, so rest may contain colons; with_hint adds the list of schemes,
// which the read path shows and the write path leaves out.
errs::Result<SchemeSplit> splitRef(std::string_view ref, bool with_hint) {
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos) {
    auto e = configInvalid("非法凭据引用：" + std::string(ref));
    if (with_hint) e.WithHint(kSchemesHint);
    return e;
  }
  return SchemeSplit{std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

errs::Error unknownScheme(const std::string& scheme, bool with_hint) {
  auto e = configInvalid("不支持的凭据引用 scheme：" + scheme);
  if (with_hint) e.WithHint(kSchemesHint);
  return e;
}

}  // namespace

KeychainAccess& Keychain() {
  // A function-local static built on first call, so replacing one of its members changes every
  // later keychain use in the package.
  static KeychainAccess access{keychain::Available, keychain::Get, keychain::Set};
  return access;
}

std::string expandHome(const std::string& path) {
  // Only a leading "~" or "~/" is expanded, from HOME (empty if unset); "~user/..." is returned as
  // written.
  if (path != "~" && !text::HasPrefix(path, "~/")) return path;
  const char* h = std::getenv("HOME");
  std::string home = h ? h : "";
  if (path == "~") return home;
  return paths::Join(home, path.substr(2));
}

errs::Result<FileRef> parseFileRef(std::string_view rest) {
  // The last '#' splits, so the path may contain '#' (a#b.json#x gives path a#b.json and field x)
  // and the field may be empty.
  size_t hash = rest.rfind('#');
  if (hash == std::string_view::npos)
    return configInvalid("file: 引用缺少 #字段：" + std::string(rest))
        .WithHint("格式应为 file:<path>#<jsonField>");
  return FileRef{expandHome(std::string(rest.substr(0, hash))), std::string(rest.substr(hash + 1))};
}

errs::Result<KeychainRef> parseKeychainRef(std::string_view rest) {
  // The first '/' splits, so the account may contain slashes: svc/a/b gives service svc and
  // account a/b.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return configInvalid("keychain: 引用缺少 /account：" + std::string(rest))
        .WithHint("格式应为 keychain:<service>/<account>");
  return KeychainRef{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

errs::Result<Resolved> ResolveRef(std::string_view ref) {
  TN_TRY_ASSIGN(SchemeSplit s, splitRef(ref, true));
  if (s.scheme == "env") {
    // The variable name is used as written, spaces included; an unset variable resolves to an
    // empty value, not an error.
    const char* v = std::getenv(s.rest.c_str());
    return Resolved{v ? text::TrimSpaceCopy(v) : "", "env", s.rest};
  }
  if (s.scheme == "file") {
    TN_TRY_ASSIGN(FileRef f, parseFileRef(s.rest));
    TN_TRY_ASSIGN(Value obj, readObjectFile(f.Path));
    // A missing member, or one that is a number or object, resolves to an empty value without
    // error.
    const Value* member = obj.Find(f.Field);
    return Resolved{member && member->IsString() ? member->AsString() : "", "file", f.Path};
  }
  if (s.scheme == "inline") return Resolved{decodeBase64(s.rest), "inline", ""};
  if (s.scheme == "keychain") {
    TN_TRY_ASSIGN(KeychainRef k, parseKeychainRef(s.rest));
    // Availability is not checked here; whatever Get reports as its value, even empty, is
    // returned.
    return Resolved{Keychain().Get(k.Service, k.Account).value, "keychain",
                    k.Service + "/" + k.Account};
  }
  return unknownScheme(s.scheme, true);
}

namespace {

// Where a value would be written; its errors are those of WriteRef.
struct WriteTarget {
  std::optional<FileRef> file;
  KeychainRef keychain;
};

errs::Result<WriteTarget> writeTarget(std::string_view ref) {
  TN_TRY_ASSIGN(SchemeSplit s, splitRef(ref, false));
  if (s.scheme == "env")
    return errs::New("TANDREL_INVALID_ARGUMENT",
                     "env: 引用无法持久化写入；请改用 file: 或 keychain:");
  if (s.scheme == "inline")
    return errs::New("TANDREL_INVALID_ARGUMENT", "inline: 引用需直接写进 config，不通过 writeRef");
  if (s.scheme == "file") {
    TN_TRY_ASSIGN(FileRef f, parseFileRef(s.rest));
    return WriteTarget{f, {}};
  }
  if (s.scheme == "keychain") {
    TN_TRY_ASSIGN(KeychainRef k, parseKeychainRef(s.rest));
    return WriteTarget{std::nullopt, k};
  }
  return unknownScheme(s.scheme, false);
}

errs::Error keychainWriteFailed(const KeychainRef& k) {
  return errs::New("TANDREL_KEYCHAIN_UNAVAILABLE",
                   "keychain 写入失败：" + k.Service + "/" + k.Account)
      .WithHint("当前平台可能没有可用的 keychain 工具，请改用 file: 引用");
}

}  // namespace

errs::Result<void> CheckWritableRef(std::string_view ref) {
  TN_TRY_ASSIGN(WriteTarget t, writeTarget(ref));
  // Only the keychain case probes anything; a parsable file: reference passes without touching the
  // disk.
  if (!t.file && !Keychain().Available()) return keychainWriteFailed(t.keychain);
  return errs::Ok();
}

errs::Result<Resolved> WriteRef(std::string_view ref, const std::string& value) {
  TN_TRY_ASSIGN(WriteTarget t, writeTarget(ref));
  if (t.file) {
    const FileRef& f = *t.file;
    // Locking before the read keeps another writer from replacing the file between this read and
    // the write; the lock is released when lock leaves scope after WriteJSON.
    TN_TRY_ASSIGN(FileLock lock, FileLock::Exclusive(f.Path));
    TN_TRY_ASSIGN(Value obj, readObjectFile(f.Path));
    // Only this member is replaced; every other member read is written back unchanged.
    obj.Set(f.Field, value);
    TN_TRY(fsutil::WriteJSON(f.Path, obj, kSecretMode));
    return Resolved{value, "file", f.Path};
  }
  const KeychainRef& k = t.keychain;
  if (!Keychain().Set(k.Service, k.Account, value)) return keychainWriteFailed(k);
  return Resolved{value, "keychain", k.Service + "/" + k.Account};
}

Resolved ResolveGatewayToken(const config::Config& cfg) {
  auto r = ResolveRef(cfg.Auth.TokenRef);
  if (!r.ok()) return {};
  return *r;
}

errs::Result<Resolved> WriteGatewayToken(const config::Config& cfg, const std::string& token) {
  return WriteRef(cfg.Auth.TokenRef, token);
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  // Up to 8 bytes are fully hidden, since first 4 plus last 4 would show every byte; 9 bytes give
  // "1234***6789".
  if (secret.size() <= 8) return "***";
  return std::string(secret.substr(0, 4)) + "***" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace tn::creds
