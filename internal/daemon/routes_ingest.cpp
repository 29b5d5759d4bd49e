// Notification ingest: POST /notifications and POST /gateway/notifications.push.

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/stamp/stamp.hpp"

namespace tn::daemon {

namespace {

// The list of a body: the primary member, then notifications, then items
// (the first present one decides), else params.items.
const value::Value* chooseList(const value::Value& body, const char* primary) {
  if (!body.IsObject()) return nullptr;
  const value::Value* list = nullptr;
  for (const char* key : {primary, "notifications", "items"}) {
    if (const value::Value* m = body.Find(key)) {
      list = m;
      break;
    }
  }
  if (list && list->IsArray()) return list;
  const value::Value* params = body.Find("params");
  if (!params || !params->IsObject()) return nullptr;
  const value::Value* items = params->Find("items");
  return items && items->IsArray() ? items : nullptr;
}

}  // namespace

void server::recordIngest(const notif::IngestResult& result) {
  std::string now = stamp::NowUTCSeconds();
  std::lock_guard<std::mutex> l(st.mu);
  st.lastIngest = std::move(now);
  st.ingestCount += result.Ingested;
}

void server::handleIngest(const http::Request& r, http::Response& w, const std::string& label,
                          const char* primary) {
  if (r.bodyTooLarge) {
    writeJSON(w, 400, errBody("INVALID_PARAMS", "读取请求体失败"));
    return;
  }
  // Members are judged one element at a time, so a number out of the double
  // range spoils only the member that holds it.
  value::Value body;
  value::ParseOptions lenient;
  lenient.overflowAsInfinity = true;
  if (!r.body.empty() &&
      (!value::Parse(r.body, &body, nullptr, lenient) || !(body.IsObject() || body.IsNull()))) {
    writeJSON(w, 400, errBody("INVALID_PARAMS", "请求体不是合法 JSON"));
    return;
  }
  std::vector<notif::RawNotification> items;
  if (const value::Value* list = chooseList(body, primary)) {
    items.reserve(list->size());
    for (const value::Value& item : list->items()) {
      notif::RawNotification n = notif::RawFromValue(item);
      if (ignored.count(n.app)) continue;
      items.push_back(std::move(n));
    }
  }
  notif::IngestResult res = storage->Ingest(items, label);
  recordIngest(res);
  value::Value answer = res.Counts();
  answer.Set("ok", res.Failed == 0);
  writeJSON(w, 200, answer);
}

}  // namespace tn::daemon
