// Tunnel status, reconnect and self-test; the monitor task routes.

#include <ctime>

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/monitor/monitor.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"

namespace tn::daemon {

using value::Value;

namespace {

void notFound(http::Response& w, const std::string& path) {
  writeJSON(w, 404, errBody("TANDREL_NOT_FOUND", "未知路径：" + path));
}

// Uses its own error code, so a caller can tell an unknown tunnel label apart from an unknown
// route, which notFound answers.
void labelNotFound(http::Response& w, const std::string& label) {
  writeJSON(w, 404, errBody("TANDREL_TUNNEL_LABEL_NOT_FOUND", "隧道不存在：" + label));
}

// The body's client selector, trimmed; false (with the 400 answer written)
// when the body does not decode into {client: string}.
bool clientOf(const http::Request& r, http::Response& w, std::string* client) {
  // A null body, or an object whose client is absent or null, still succeeds and leaves *client as
  // the caller set it. An array, a number or a non-string client fails. For {"client": "  phone "}
  // the selector becomes "phone".
  return decodeBody(w, r, [client](const Value& v) {
    if (v.IsNull()) return true;
    if (!v.IsObject()) return false;
    const Value* c = v.Find("client");
    if (!c || c->IsNull()) return true;
    if (!c->IsString()) return false;
    *client = text::TrimSpaceCopy(c->AsString());
    return true;
  });
}

// The local time as fourteen digits, for the self-test's id.
std::string localDigits(std::time_t t) {
  // The tm is zero-filled and then filled by localtime_r, which writes into it rather than into
  // shared static storage. The format gives four year digits and two each for month, day, hour,
  // minute and second, well inside the 32-byte buffer.
  std::tm tm{};
  localtime_r(&t, &tm);
  char digits[32];
  std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &tm);
  return digits;
}

// The members of a POST /monitors body; false when one has the wrong type.
struct MonitorBody {
  std::string name, description, schedule;
  Value matchRules;
};
// A null body is accepted and leaves every member empty. A string member that is absent or null is
// skipped, while one of another type rejects the whole body.
bool monitorBodyFrom(const Value& v, MonitorBody* b) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &b->name},
                          {"description", &b->description},
                          {"schedule", &b->schedule}}) {
    const Value* m = v.Find(key);
    if (!m || m->IsNull()) continue;
    if (!m->IsString()) return false;
    *out = m->AsString();
  }
  // matchRules is copied whatever its type, including null or an array; checking it is left to
  // monitor::Create.
  if (const Value* m = v.Find("matchRules")) b->matchRules = *m;
  return true;
}

}  // namespace

// Dispatches on the exact path with no method check, so any method reaches status, reconnect and
// test; every other /tunnel/ path gets a 404.
void server::handleTunnel(const http::Request& r, http::Response& w, const std::string& path) {
  if (path == "/tunnel/status") {
    Value block = relayStatusPayload();
    std::string client = text::TrimSpaceCopy(queryValue(r.rawQuery, "client"));
    auto sup = supervisor();
    // The filter applies only while a supervisor exists, and empty or "all" keeps every tunnel.
    // Labels match exactly, so a label with no tunnel yields an empty list rather than a 404.
    if (!client.empty() && client != "all" && sup) {
      Value only = Value::List();
      if (const Value* all = block.Find("tunnels"); all && all->IsArray())
        for (const Value& t : all->items())
          if (const Value* l = t.Find("label"); l && l->AsString() == client) only.Push(t);
      block.Set("tunnels", std::move(only));
    }
    auto set = snapshotCreds();
    auto member = [&](const char* key) {
      const Value* m = block.Find(key);
      return m ? *m : Value();
    };
    Value v = Value::Map();
    v.Set("ok", true);
    for (const char* key : {"mode", "connected", "reconnectAttempt", "lastDisconnectReason",
                            "note", "tunnels"})
      v.Set(key, member(key));
    v.Set("relayUrl", member("url"));
    v.Set("enabled", cfg.Relay.Enabled);
    // Without a credential snapshot, credentialMode is an empty string and defaultLabel is null.
    // defaultLabel is also null when the default entry's label is empty.
    v.Set("credentialMode", set ? set->Mode : "");
    v.Set("defaultLabel", set && set->DefaultEntry && !set->DefaultEntry->Label.empty()
                              ? Value(set->DefaultEntry->Label)
                              : Value());
    writeJSON(w, 200, v);
    return;
  }
  if (path == "/tunnel/reconnect") {
    auto sup = supervisor();
    // Without a supervisor the body is never read, and the answer is still 200, with reconnected
    // false and the status payload's mode and note.
    if (!sup) {
      Value block = relayStatusPayload();
      Value v = Value::Map();
      v.Set("ok", true);
      v.Set("mode", *block.Find("mode"));
      v.Set("reconnected", false);
      v.Set("note", *block.Find("note"));
      writeJSON(w, 200, v);
      return;
    }
    std::string client;
    if (!clientOf(r, w, &client)) return;
    if (client == "all") client.clear();
    relay::ReconnectResult res = sup->Reconnect(client);
    // A non-empty Missing turns the whole call into a 404 that names that label.
    if (!res.Missing.empty()) {
      labelNotFound(w, res.Missing);
      return;
    }
    Value v = Value::Map();
    v.Set("ok", true);
    v.Set("mode", "relay");
    v.Set("reconnected", true);
    v.Set("labels", relay::LabelList(res.Restarted));
    writeJSON(w, 200, v);
    return;
  }
  if (path == "/tunnel/test") {
    std::string client;
    if (!clientOf(r, w, &client)) return;
    std::string label = "local";
    // The selector is checked against the credential entries, not the running tunnels. With no
    // credential set, every named client gets a 404.
    if (!client.empty() && client != "all") {
      auto set = snapshotCreds();
      bool known = false;
      if (set)
        for (const auto& e : set->Entries) known = known || e.Label == client;
      if (!known) {
        labelNotFound(w, client);
        return;
      }
      label = client;
    }
    const std::time_t now = std::time(nullptr);
    notif::RawNotification n;
    // The id has one-second resolution, so two tests within the same second produce the same id.
    n.id = "echo_local_" + localDigits(now);
    n.app = "tandrel.selftest";
    n.title = "tunnel +test";
    n.body = "echo";
    n.timestamp = stamp::LocalSeconds(now);
    notif::IngestResult res = storage->Ingest({n}, label);
    recordIngest(res);
    // A duplicate still counts as success: Ingested 0 with DedupedByID 1 gives ok true. Only an
    // item the store neither kept nor matched gives false.
    bool ok = res.Ingested + res.DedupedByID + res.DedupedByContent > 0;
    Value loopback = Value::Map();
    loopback.Set("ok", ok);
    Value v = Value::Map();
    v.Set("ok", ok);
    v.Set("mode", *relayStatusPayload().Find("mode"));
    v.Set("clientLabel", label);
    v.Set("loopback", std::move(loopback));
    writeJSON(w, 200, v);
    return;
  }
  notFound(w, path);
}

// Store changes hold monitorMu, while the GET listing does not. Every store error is answered as
// 400 INVALID_PARAMS carrying the error's text.
void server::handleMonitors(const http::Request& r, http::Response& w, const std::string& path) {
  const paths::Paths& p = ctx.Paths;
  auto storeFailure = [&](const errs::Error& e) {
    writeJSON(w, 400, errBody("INVALID_PARAMS", e.Text()));
  };
  if (path == "/monitors") {
    if (r.method == "GET") {
      Value list = Value::List();
      for (const auto& t : monitor::List(p)) list.Push(t.ToValue());
      Value v = Value::Map();
      v.Set("ok", true);
      v.Set("monitors", std::move(list));
      writeJSON(w, 200, v);
      return;
    }
    if (r.method == "POST") {
      MonitorBody b;
      if (!decodeBody(w, r, [&b](const Value& v) { return monitorBodyFrom(v, &b); })) return;
      std::lock_guard<std::mutex> l(monitorMu);
      auto t = monitor::Create(p, b.name, b.description, b.matchRules, b.schedule);
      if (!t.ok()) return storeFailure(t.error());
      Value v = Value::Map();
      v.Set("ok", true);
      v.Set("monitor", t->ToValue());
      writeJSON(w, 200, v);
      return;
    }
    // Any other method on /monitors gets a 404, not a 405.
    return notFound(w, path);
  }
  // The name comes from the path as sent, decoded once, so an encoded "/"
  // or "%" stays part of it.
  constexpr std::string_view kPrefix = "/monitors/";
  // When rawPath lacks the prefix, the already decoded path is used instead. For rawPath
  // "/monitors/a%2Fb/enable", rest is "a%2Fb/enable".
  std::string_view rest = std::string_view(r.rawPath).substr(0, kPrefix.size()) == kPrefix
                              ? std::string_view(r.rawPath).substr(kPrefix.size())
                              : std::string_view(path).substr(kPrefix.size());
  if (r.method == "DELETE") {
    std::lock_guard<std::mutex> l(monitorMu);
    // DELETE decodes all of rest as the name.
    auto deleted = monitor::Delete(p, decodePathSeg(rest));
    if (!deleted.ok()) return storeFailure(deleted.error());
    Value v = Value::Map();
    v.Set("ok", true);
    v.Set("deleted", *deleted);
    writeJSON(w, 200, v);
    return;
  }
  // The last raw slash splits the name from the action, so "a%2Fb/enable" gives the name "a/b"
  // with enable true. Any action other than "enable", such as "disable", disables.
  size_t slash = rest.rfind('/');
  if (r.method != "POST" || slash == std::string_view::npos) return notFound(w, path);
  std::string name = decodePathSeg(rest.substr(0, slash));
  bool enable = decodePathSeg(rest.substr(slash + 1)) == "enable";
  std::lock_guard<std::mutex> l(monitorMu);
  auto found = monitor::SetEnabled(p, name, enable);
  if (!found.ok()) return storeFailure(found.error());
  Value v = Value::Map();
  // ok carries SetEnabled's result, so a false result is still answered with 200.
  v.Set("ok", *found);
  v.Set("name", name);
  v.Set("enabled", enable);
  writeJSON(w, 200, v);
}

}  // namespace tn::daemon
