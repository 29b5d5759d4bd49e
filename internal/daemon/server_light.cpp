// The light routes: effect sends and the local light-rule methods, for local
// callers and calls relayed from the cloud alike.

#include "internal/creds/creds.hpp"
#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/lightgw/gateway.hpp"
#include "internal/text/text.hpp"

namespace tn::daemon {

using value::Value;

namespace {

// The daemon log as the light sender's logger.
class lightLog : public light::Logger {
 public:
  explicit lightLog(daemon::Logger* l) : l_(l) {}
  void Info(const std::string& line) override {
    if (l_) l_->Info(line);
  }
  void Warn(const std::string& line) override {
    if (l_) l_->Warn(line);
  }

 private:
  daemon::Logger* l_;
};

}  // namespace

void server::handleLightSend(const http::Request& r, http::Response& w) {
  Value params = Value::Map();
  if (!decodeBody(w, r, &params)) return;
  // The account's default key serves every caller, whichever tunnel it came by.
  std::string key = creds::ResolveAPIKey().Key;
  lightLog log(logger.get());
  auto out = lightgw::Send(ctx.Paths.LightRules, params, config::ResolveCloudHost(cfg), key, &log);
  if (out.err) {
    writeJSON(w, out.err->Status ? out.err->Status : 400, lightgw::FailureEnvelope(*out.err));
    return;
  }
  writeJSON(w, 200, light::ToValue(*out.result));
}

void server::handleLightrules(const http::Request& r, http::Response& w, const std::string& path) {
  if (r.method != "POST") {
    writeJSON(w, 404, errBody("TANDREL_NOT_FOUND", "未知路径：" + path));
    return;
  }
  Value params = Value::Map();
  if (!decodeBody(w, r, &params)) return;
  std::string method = path.substr(std::string_view("/gateway/").size());
  auto out = lightgw::Rules(ctx.Paths.LightRules, method, params);
  if (out.err) {
    writeJSON(w, out.err->Status == 404 ? 404 : 200, lightgw::FailureEnvelope(*out.err));
    return;
  }
  const char* verb = method == "lightrules.create"   ? "created"
                     : method == "lightrules.update" ? "updated"
                     : method == "lightrules.delete" ? "deleted"
                                                     : nullptr;
  if (verb && logger) {
    const Value* name = out.result->Find("name");
    logger->Info(std::string("Light rule ") + verb + ": " +
                 text::Clip(name ? name->AsString() : ""));
  }
  writeJSON(w, 200, lightgw::SuccessEnvelope(std::move(*out.result)));
}

}  // namespace tn::daemon
