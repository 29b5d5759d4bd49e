/*
 * Implements update self, which asks the npm registry for the package's metadata, reads the
 * version behind the latest or beta dist-tag, and compares it with the running build. Only the
 * major.minor.patch numbers are compared. When a newer version exists, the answer carries an
 * upgrade command that fits how the program was installed: the install script with the version
 * quoted as one shell word for a native build, or an npm command otherwise. Nothing is installed.
 */
#include "internal/cli/cmd_update.hpp"

#include <climits>
#include <cstdlib>

#include "internal/cli/handler.hpp"
#include "internal/outbound/outbound.hpp"
#include "internal/text/text.hpp"
#include "internal/version/version.hpp"

namespace tn::cli {

using value::Value;

namespace {

errs::Error networkError(const std::string& message) {
  return errs::New("TANDREL_NETWORK_ERROR", message);
}

// A decimal integer with an optional "+" and nothing else; 0 otherwise.
long long partValue(const std::string& s) {
  // Any other text, including values that would pass LLONG_MAX, gives 0: "+7" is 7, while "7a" and
  // "-7" are 0.
  size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (i == s.size()) return 0;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (n > (LLONG_MAX - 9) / 10) return 0;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

// The version behind a tag; false when the answer does not have the shape of
// package metadata (only dist-tags is looked at).
bool distTag(const Value& doc, const std::string& tag, std::string* out) {
  // A null document or a missing dist-tags is accepted with out untouched, which the caller
  // reports as a missing tag; any tag value other than a string or null rejects the whole answer.
  if (doc.IsNull()) return true;
  if (!doc.IsObject()) return false;
  const Value* tags = doc.Find("dist-tags");
  if (!tags || tags->IsNull()) return true;
  if (!tags->IsObject()) return false;
  for (const auto& [name, v] : tags->members()) {
    if (!v.IsString() && !v.IsNull()) return false;
    if (name == tag) *out = v.AsString();
  }
  return true;
}

std::string encodedPackage() {
  std::string out;
  // Escapes the scoped name's slash for the URL path, so "@tandrel/cli" becomes "@tandrel%2Fcli".
  for (char c : std::string(kPackageName)) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

errs::Result<Value> updateSelf(clictx::Context&, Command& cmd, const std::vector<std::string>&) {
  std::string channel = flagBool(cmd, "beta") ? "beta" : "latest";
  std::string base = npmRegistryURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  outbound::Request req;
  req.url = base + "/" + encodedPackage();
  // Asks for npm's abbreviated install metadata, which still carries dist-tags.
  req.headers = {{"Accept", "application/vnd.npm.install-v1+json"}};
  req.timeout = std::chrono::seconds(8);
  outbound::Response res = outbound::Do(req);
  // A request that could not be built is reported apart from one that was sent and failed; a
  // non-2xx status is a third kind of error.
  if (res.failure == outbound::Response::Failure::kBadRequest)
    return networkError("构造 npm 请求失败");
  if (!res.ok()) return networkError("查询 npm registry 失败：" + res.error);
  if (res.status < 200 || res.status > 299)
    return networkError("npm registry 返回 " + std::to_string(res.status));
  Value doc;
  std::string latest;
  if (!value::Parse(res.body, &doc) || !distTag(doc, channel, &latest))
    return networkError("解析 npm registry 响应失败");
  if (latest.empty())
    return errs::New("TANDREL_NOT_FOUND", "npm dist-tag `" + channel + "` 不存在");

  // Pre-release and build suffixes are ignored, so 0.8.2-rc.1 counts as equal to 0.8.2 and no
  // update is offered.
  bool newer = compareSemver(latest, version::kVersion) > 0;
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("package", kPackageName);
  out.Set("channel", channel);
  out.Set("dist", version::Dist());
  out.Set("current", version::kVersion);
  out.Set("latest", latest);
  out.Set("updateAvailable", newer);
  // command is null when the registry's version is not newer.
  out.Set("command", newer ? Value(upgradeCommand(channel, latest)) : Value());
  return out;
}

}  // namespace

std::string npmRegistryURL() {
  const char* v = std::getenv("TANDREL_NPM_REGISTRY");
  if (v) {
    std::string t = text::TrimSpaceCopy(v);
    if (!t.empty()) return t;
  }
  return TN_NPM_REGISTRY;
}

semver semverParts(const std::string& version) {
  std::string core = version.substr(0, version.find('-'));
  std::string parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > core.size()) break;
    size_t dot = i < 2 ? core.find('.', start) : std::string::npos;
    parts[i] = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    start = dot == std::string::npos ? core.size() + 1 : dot + 1;
  }
  return {partValue(parts[0]), partValue(parts[1]), partValue(parts[2])};
}

int compareSemver(const std::string& a, const std::string& b) {
  semver x = semverParts(a), y = semverParts(b);
  for (auto [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}}) {
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '+' || c == '-';
    if (!ok) plain = false;
  }
  if (plain) return s;
  std::string out = "'";
  // Inside single quotes only the quote itself needs handling: it closes the quote, adds an
  // escaped quote and reopens, so it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string upgradeCommandFor(const std::string& dist, const std::string& channel,
                              const std::string& version) {
  // The version comes from the registry, so it is made into one shell word before being placed in
  // a command line meant to be pasted.
  if (dist == "native")
    return std::string("curl -fsSL ") + TN_INSTALL_SCRIPT_URL + " | sh -s -- --version " +
           shellWord(version);
  if (channel == "beta") return std::string("npm i -g ") + kPackageName + "@beta";
  return std::string("npm update -g ") + kPackageName;
}

std::string upgradeCommand(const std::string& channel, const std::string& version) {
  return upgradeCommandFor(version::Dist(), channel, version);
}

std::unique_ptr<Command> newUpdateCmd() {
  auto group = Group("update", "版本检查 🟢");
  auto self = Leaf("self", "检查 npm 最新版本并提示（不自动更新）", NoArgs(), updateSelf);
  self->AddFlag("beta", FlagType::kBool, "", "检查 beta channel");
  self->AddFlag("json", FlagType::kBool, "", "只输出版本信息 JSON");
  group->AddCommand(std::move(self));
  return group;
}

}  // namespace tn::cli
