// Image syncs from the phone: POST /images and POST /gateway/images.sync.
// Each accepted sync answers at once; its download runs on a task of its own.

#include <optional>

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/image/store.hpp"

namespace tn::daemon {

namespace {

// The outcome of one sync; none when the body did not decode (its 400 answer
// is written).
std::optional<errs::Result<image::IngestResult>> syncImage(server& s, const http::Request& r,
                                                           http::Response& w,
                                                           const std::string& label) {
  image::SyncPayload p;
  if (!decodeBody(w, r, [&](const value::Value& v) { return image::SyncPayload::FromValue(v, &p); }))
    return std::nullopt;
  return image::Ingest(s.ctx.Paths.Images, label, s.cfg.Image.MaxBytes, s.logger, p,
                       s.imageTasks ? s.imageTasks : image::TaskRunner(image::RunDetached));
}

}  // namespace

void server::handleImageHTTP(const http::Request& r, http::Response& w, const std::string& label) {
  auto res = syncImage(*this, r, w, label);
  if (!res) return;
  if (res->ok())
    writeJSON(w, 200, (*res)->ToValue());
  else
    writeJSON(w, 400, errBody("INVALID_PARAMS", res->error().Text()));
}

void server::handleImageGateway(const http::Request& r, http::Response& w,
                                const std::string& label) {
  auto res = syncImage(*this, r, w, label);
  if (!res) return;
  if (res->ok())
    writeJSON(w, 200, gatewayOK((*res)->ToValue()));
  else
    writeJSON(w, 200, gatewayErr("INVALID_PARAMS", res->error().Text()));
}

}  // namespace tn::daemon
