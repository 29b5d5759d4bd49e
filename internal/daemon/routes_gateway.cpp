// Gateway-compatibility methods: health, channels, wake and the fixed empty
// answers that callers of the agent gateway protocol expect.

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/version/version.hpp"

namespace tn::daemon {

using value::Value;

namespace {

// Used as the channel id and, joined with "/" and the profile, as the account id; for profile
// "default" that is "tandrel.daemon/default".
constexpr const char* kChannelID = "tandrel.daemon";
constexpr const char* kChannelLabel = "Tandrel daemon";

// These names are advertised under features.methods in the health answer. Tests compare the list
// byte for byte, so its order matters.
Value gatewayMethods() {
  return Value::StringList(
      {"agents.list", "channels.status", "chat.history", "cron.list", "health",
       "lightrules.create", "lightrules.delete", "lightrules.list", "lightrules.update",
       "notifications.push", "recordings.asr.init", "recordings.delete", "recordings.list",
       "recordings.rename", "recordings.result.write", "recordings.retranscribe",
       "recordings.status", "sessions.list", "usage.cost", "wake"},
      true);
}

// {total: 0, <list>: [], ...}: the answer of a method with nothing to list.
Value emptyListing(std::initializer_list<const char*> lists) {
  // The output key order is decided by the Value writer, not by the order of Set calls.
  Value v = Value::Map();
  v.Set("total", 0);
  for (const char* l : lists) v.Set(l, Value::List());
  return v;
}

}  // namespace

// ok is false only when the relay block reports stale, while healthy and status stay fixed. The
// last ingest time and count are read under st.mu in one step so they agree. Both inbound fields
// are null before the first ingest.
Value server::gatewayHealthPayload(const Value* echo) const {
  Value relay_block = relayStatusPayload();
  const Value* stale = relay_block.Find("stale");
  // A stale member that is missing or not a bool counts as not stale.
  bool is_stale = stale && stale->IsBool() && stale->AsBool();
  std::string last;
  long long count;
  {
    std::lock_guard<std::mutex> l(st.mu);
    last = st.lastIngest;
    count = st.ingestCount;
  }
  // An empty lastIngest means nothing has been ingested yet, which is reported as null.
  Value last_v = last.empty() ? Value() : Value(last);
  Value features = Value::Map();
  features.Set("methods", gatewayMethods());
  features.Set("capabilities", daemonCapabilities());

  Value v = Value::Map();
  v.Set("ok", !is_stale);
  v.Set("time", stamp::NowUTCSeconds());
  v.Set("sessionDb", false);
  v.Set("lastInboundAt", last_v);
  v.Set("status", "ok");
  v.Set("healthy", true);
  v.Set("server", "tandrel");
  v.Set("version", version::kVersion);
  v.Set("protocol", 1);
  v.Set("capabilities", daemonCapabilities());
  v.Set("profile", ctx.Profile);
  v.Set("bind", bind);
  v.Set("port", port);
  v.Set("startedAt", st.startedAt);
  v.Set("lastIngestAt", last_v);
  v.Set("ingestCount", count);
  v.Set("relay", std::move(relay_block));
  v.Set("features", std::move(features));
  // echo is returned as given, but a null echo is left out just like a missing one.
  if (echo && !echo->IsNull()) v.Set("echo", *echo);
  return v;
}

// Reports one channel with one account for the current profile. connected, mode, url and lastError
// are copied from the relay block. A member missing from that block becomes null, such as
// lastDisconnectReason when no supervisor runs.
Value server::gatewayChannelsPayload() const {
  Value relay_block = relayStatusPayload();
  auto member = [&](const char* key) {
    const Value* m = relay_block.Find(key);
    return m ? *m : Value();
  };
  Value account = Value::Map();
  account.Set("id", std::string(kChannelID) + "/" + ctx.Profile);
  account.Set("channel", kChannelID);
  account.Set("accountId", ctx.Profile);
  account.Set("label", std::string(kChannelLabel) + " (" + ctx.Profile + ")");
  account.Set("enabled", true);
  account.Set("running", true);
  account.Set("connected", member("connected"));
  account.Set("mode", member("mode"));
  account.Set("url", member("url"));
  account.Set("lastError", member("lastDisconnectReason"));

  Value meta = Value::Map();
  meta.Set("id", kChannelID);
  meta.Set("label", kChannelLabel);
  meta.Set("type", "daemon");
  Value accounts = Value::List();
  // The account list is copied into the channel here and later moved to the top level, so the
  // account appears twice in the answer.
  accounts.Push(account);
  Value channel = Value::Map();
  channel.Set("id", kChannelID);
  channel.Set("label", kChannelLabel);
  channel.Set("enabled", true);
  channel.Set("running", true);
  channel.Set("connected", member("connected"));
  channel.Set("accounts", accounts);

  Value v = Value::Map();
  v.Set("channelOrder", Value::StringList({kChannelID}));
  Value metas = Value::List();
  metas.Push(std::move(meta));
  v.Set("channelMeta", std::move(metas));
  Value channels = Value::List();
  channels.Push(std::move(channel));
  v.Set("channels", std::move(channels));
  v.Set("accounts", std::move(accounts));
  v.Set("relay", std::move(relay_block));
  return v;
}

// path must start with "/gateway/"; the rest is the method and may be empty. Unknown methods get
// HTTP 200 with an error envelope. Only health and chat.history read the body; if decodeBody fails
// it has already written its 400 answer.
void server::handleGatewayCompat(const http::Request& r, http::Response& w,
                                 const std::string& path) {
  std::string method = path.substr(std::string_view("/gateway/").size());
  if (method == "wake") {
    Value d = Value::Map();
    d.Set("ok", true);
    d.Set("woken", true);
    writeJSON(w, 200, gatewayOK(std::move(d)));
  } else if (method == "health") {
    Value body = Value::Map();
    if (!decodeBody(w, r, &body)) return;
    Value payload = gatewayHealthPayload(body.Find("echo"));
    // gatewayHealthPayload always sets ok, so Find cannot return null here.
    bool ok = payload.Find("ok")->AsBool();
    writeJSON(w, 200, gatewayOK(std::move(payload)));
    // The answer is complete in w; re-pointing the tunnels may take a while.
    if (!ok) retargetRelayIfStale();
  } else if (method == "cron.list") {
    writeJSON(w, 200, gatewayOK(emptyListing({"crons", "tasks", "items"})));
  } else if (method == "usage.cost") {
    Value d = Value::Map();
    d.Set("totalCost", 0);
    d.Set("cost", 0);
    d.Set("currency", "USD");
    d.Set("items", Value::List());
    d.Set("usage", Value::List());
    writeJSON(w, 200, gatewayOK(std::move(d)));
  } else if (method == "agents.list") {
    writeJSON(w, 200, gatewayOK(emptyListing({"agents", "items"})));
  } else if (method == "chat.history") {
    Value body = Value::Map();
    if (!decodeBody(w, r, &body)) return;
    const Value* key = body.Find("sessionKey");
    Value d = emptyListing({"messages"});
    // The session key is echoed only when it is a non-empty string; a number, "" or a missing key
    // give null.
    d.Set("sessionKey", key && key->IsString() && !key->AsString().empty() ? *key : Value());
    writeJSON(w, 200, gatewayOK(std::move(d)));
  } else if (method == "sessions.list") {
    writeJSON(w, 200, gatewayOK(emptyListing({"sessions", "items"})));
  } else if (method == "channels.status") {
    writeJSON(w, 200, gatewayOK(gatewayChannelsPayload()));
  } else {
    writeJSON(w, 200, gatewayErr("METHOD_NOT_FOUND", "未注册的 gateway 方法：" + method));
  }
}

}  // namespace tn::daemon
