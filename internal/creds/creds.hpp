#pragma once

// Credential references (where a secret lives: env:, file:, inline:,
// keychain:), the gateway token read and written through them, masking of
// secrets for display, and the account API-key store shared by every profile
// (the root's credentials.json).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/errs/errs.hpp"
#include "internal/keychain/keychain.hpp"

namespace tn::creds {

// ---- Keychain access ----

// The keychain as this package reaches it; another keychain implementation
// (or a test double) can be put in place of the defaults.
struct KeychainAccess {
  std::function<bool()> Available;
  std::function<keychain::Item(const std::string& service, const std::string& account)> Get;
  std::function<bool(const std::string& service, const std::string& account,
                     const std::string& secret)>
      Set;
};
// Defaults to keychain::Available, Get and Set.
KeychainAccess& Keychain();

// ---- Credential references ----

struct Resolved {
  std::string Value;
  std::string Source;    // "env", "file", "inline" or "keychain"
  std::string Location;  // variable name, expanded path, empty, or service/account
};

errs::Result<Resolved> ResolveRef(std::string_view ref);
// Stores a value through a file: or keychain: reference. A file: write is a
// read-modify-write of the whole JSON object under an exclusive lock on the
// sibling "<file>.lock", so concurrent writers do not lose each other's member.
errs::Result<Resolved> WriteRef(std::string_view ref, const std::string& value);
// The errors WriteRef would give before writing anything: a reference that is
// malformed, of a scheme that cannot be written, or a keychain that is missing.
errs::Result<void> CheckWritableRef(std::string_view ref);

// The token behind auth.tokenRef; empty (and empty source and location) when
// the reference cannot be resolved.
Resolved ResolveGatewayToken(const config::Config& cfg);
errs::Result<Resolved> WriteGatewayToken(const config::Config& cfg, const std::string& token);

// "" stays ""; 1 to 8 bytes become "***"; longer: first 4 bytes, "***", last 4.
std::string MaskSecret(std::string_view secret);

std::string expandHome(const std::string& path);
struct FileRef {
  std::string Path;
  std::string Field;
};
errs::Result<FileRef> parseFileRef(std::string_view rest);
struct KeychainRef {
  std::string Service;
  std::string Account;
};
errs::Result<KeychainRef> parseKeychainRef(std::string_view rest);

// ---- Account API keys ----

inline constexpr const char* kKeychainService = "tandrel";
inline constexpr const char* kKeychainAccount = "api-key";

struct ApiKeyEntry {
  std::string Label;
  std::string Key;
  bool Default = false;
  std::string Source;
  std::string CreatedAt;
};

struct CredentialSet {
  std::string Mode;  // "file-multi", "legacy-file-single" or "none"
  std::vector<ApiKeyEntry> Entries;
  std::optional<ApiKeyEntry> DefaultEntry;
  std::string Location;
  bool LegacyAPIKeyPresent = false;
  bool ShadowedKeychainPresent = false;
  std::vector<std::string> Warnings;
};

// The default key after a read or a change. Source is "file", "keychain" or,
// without a key, "none" (with empty Key and Label).
struct KeyResult {
  std::string Key;
  std::string Source;
  std::string Location;
  std::string Label;
};

struct RemoveResult {
  KeyResult Default;
  std::string Removed;
  std::string NewDefault;  // empty when no entry remains
};

// Reads the shared file on every call; never fails.
CredentialSet ResolveAPIKeyEntries();
KeyResult ResolveAPIKey();

// Each change runs under an exclusive lock on credentials.json.lock beside
// the shared file. Elements of apiKeys that reading skips stay in the file as
// they were; only the asked-for change is made.
errs::Result<KeyResult> SetAPIKey(const std::string& key, bool use_keychain);
errs::Result<KeyResult> AddAPIKey(const std::string& key, const std::string& label,
                                  bool make_default, bool force);
errs::Result<RemoveResult> RemoveAPIKey(const std::string& label);
errs::Result<KeyResult> SetDefaultAPIKey(const std::string& label);

bool IsValidAPIKeyLabel(std::string_view label);
errs::Result<void> AssertValidAPIKeyLabel(const std::string& label);

// The fixed prefix of every key the cloud service issues.
std::string APIKeyPrefix();
std::string APIKeyShapeWarning(std::string_view key);
std::string PluginAPIKeyRejectedHint(std::string_view key);

// n secure random bytes (32 when n < 1) as lowercase hexadecimal.
std::string GenerateToken(long long n);
// Current UTC time as 2025-01-31T08:05:09.042Z.
std::string nowISO();

}  // namespace tn::creds
