// The daemon's front door and routes, in process, on a store in a temporary
// home: any request gets a JSON answer with one of the statuses the API uses,
// in the envelope of its kind, and ingest counts that add up.
//
// Input, in the shape of an HTTP request:
//   an optional "*" first (a daemon without a gateway token),
//   "METHOD TARGET" up to the first line feed,
//   header lines "Name: value" up to an empty line,
//   the body (everything after the empty line).
// A Content-Length above the body cap stands for a body that went past it,
// as the HTTP server reports such a request.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/creds/creds.hpp"
#include "internal/daemon/logger.hpp"
#include "internal/daemon/server.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace {

using namespace tn;

constexpr size_t kBodyCap = size_t{64} << 20;
constexpr size_t kMaxHeaders = 16;

std::string g_root;

void removeRoot() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Splits off one line (without its line feed); false at the end of the input.
bool nextLine(std::string_view& in, std::string_view* line) {
  if (in.empty()) return false;
  size_t nl = in.find('\n');
  *line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return true;
}

// Like the HTTP server: a malformed escape never reaches the handler.
bool decodeRequest(std::string_view in, daemon::http::Request* r, bool* open) {
  *open = !in.empty() && in[0] == '*';
  if (*open) in.remove_prefix(1);
  std::string_view line;
  if (!nextLine(in, &line)) return false;
  size_t sp = line.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return false;
  r->method = std::string(line.substr(0, sp));
  r->target = std::string(line.substr(sp + 1));
  if (!r->target.empty() && r->target.back() == '\r') r->target.pop_back();
  size_t q = r->target.find('?');
  r->rawPath = r->target.substr(0, q);
  if (q != std::string::npos) r->rawQuery = r->target.substr(q + 1);
  if (r->rawPath.empty() || !daemon::http::PercentDecode(r->rawPath, &r->path)) return false;
  while (nextLine(in, &line)) {
    if (trimmed(line).empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || r->headers.size() == kMaxHeaders) continue;
    r->headers.push_back({trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
  }
  r->body = std::string(in);
  std::string length = r->Get("Content-Length");
  if (!length.empty() && length.size() < 19 &&
      length.find_first_not_of("0123456789") == std::string::npos &&
      std::stoull(length) > kBodyCap) {
    r->bodyTooLarge = true;
    r->body.clear();
  }
  return true;
}

bool isString(const value::Value* v) { return v && v->IsString(); }

void check(bool ok, const char* what, const daemon::http::Response& w) {
  if (ok) return;
  std::fprintf(stderr, "router: %s: status %d body %s\n", what, w.status, w.body.c_str());
  std::abort();
}

void checkAnswer(const daemon::http::Request& r, const daemon::http::Response& w) {
  const int s = w.status;
  const bool page_ingest = r.method == "POST" && r.path == "/web-pages";
  check(s == 200 || s == 400 || s == 401 || s == 403 || s == 404 || (page_ingest && s == 413),
        "status outside the API", w);
  check(!w.body.empty() && w.body.back() == '\n', "answer without its line feed", w);
  bool json_type = false;
  for (const auto& h : w.headers)
    if (h.name == "Content-Type" && h.value == "application/json") json_type = true;
  check(json_type, "answer not typed application/json", w);
  value::Value v;
  check(value::Parse(w.body, &v) && v.IsObject(), "answer not one JSON object", w);
  if (s != 200) {
    const value::Value* ok = v.Find("ok");
    const value::Value* e = v.Find("error");
    check(ok && ok->IsBool() && !ok->AsBool(), "refusal without ok false", w);
    check(e && e->IsObject() && e->size() == 2 && isString(e->Find("code")) &&
              isString(e->Find("message")),
          "refusal without the error envelope", w);
  }
  const value::Value* code = v.Find("error") ? v.Find("error")->Find("code") : nullptr;
  if (code && code->AsString() == "TANDREL_NOT_FOUND") {
    std::string message = value::Write(value::Value("未知路径：" + r.path));
    check(w.body.find("\"message\":" + message) != std::string::npos,
          "404 without the decoded path", w);
  }
  if (s == 401)
    check(
        w.body ==
            R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"token 不一致或缺失"},"ok":false})"
            "\n",
        "401 other than the refusal", w);
  bool ingest =
      r.method == "POST" && (r.path == "/notifications" || r.path == "/gateway/notifications.push");
  if (ingest && s == 200) {
    long long parts = 0;
    for (const char* k : {"ingested", "dedupedById", "dedupedByContent", "invalid", "failed"}) {
      const value::Value* n = v.Find(k);
      check(n && n->IsNumber(), "ingest count missing", w);
      parts += n->AsInt();
    }
    check(v.Find("received") && v.Find("received")->AsInt() == parts, "ingest counts do not add up",
          w);
    check(v.Find("failed")->AsInt() == 0, "a write failed on a healthy disk", w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tn-router-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl;
  std::atexit(removeRoot);
  setenv("TANDREL_HOME", g_root.c_str(), 1);
  unsetenv("TANDREL_INGRESS");
  // No keychain tool is run from here.
  creds::Keychain().Available = [] { return false; };
  FILE* f = std::fopen((g_root + "/credentials.json").c_str(), "w");
  if (!f) std::abort();
  std::fputs(R"({"apiKeys":[{"label":"work","key":"tnk-work","default":true},)"
             R"({"label":"home","key":"Bearer tnk-home"}]})",
             f);
  std::fclose(f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  daemon::http::Request r;
  bool open = false;
  if (!decodeRequest(std::string_view(reinterpret_cast<const char*>(data), size), &r, &open))
    return 0;

  // A fresh profile for every input, so each one replays alone.
  paths::Paths p = paths::ForRoot(g_root, "default");
  std::error_code ec;
  std::filesystem::remove_all(p.Dir, ec);
  auto s = std::make_shared<daemon::server>();
  s->ctx.Profile = "default";
  s->ctx.Paths = p;
  s->logger = daemon::NewLogger(p.DaemonLog, "debug", false);
  s->storage = notif::NewStorage(p.Notifications, std::nullopt, {}, s->logger.get());
  if (!s->storage->Init().ok()) std::abort();
  s->st.startedAt = "2026-03-05T01:00:00Z";
  s->ingressMode = "standalone";
  s->token = open ? "" : "gw-tok";
  s->ignored = {"Spam"};
  s->bind = "127.0.0.1";
  s->port = 18365;
  s->credentialSet = std::make_shared<creds::CredentialSet>(creds::ResolveAPIKeyEntries());
  // Image syncs are recorded, never fetched: nothing leaves the machine.
  s->imageTasks = [](std::function<void()>) {};

  daemon::http::Response w;
  s->ServeHTTP(r, w);
  checkAnswer(r, w);
  return 0;
}
