#include "internal/daemon/egress.hpp"

#include <cstdlib>
#include <thread>

namespace tn::daemon {

using namespace std::chrono_literals;

errs::Result<void> RelayEgress::PushEvent(const std::string& event, const value::Value& payload) {
  if (sup_) sup_->PushEvent(event, payload);
  return errs::Ok();
}

std::shared_ptr<Egress> NewRelayEgress(std::shared_ptr<relay::Supervisor> sup) {
  return std::make_shared<RelayEgress>(std::move(sup));
}

errs::Result<std::string> callbackBody(const std::string& event, const value::Value& payload) {
  if (value::HasNonFinite(payload)) return errs::Plain("事件负载无法编码为 JSON");
  value::Value v = value::Value::Record();
  v.Set("event", event);
  v.Set("payload", payload);
  value::WriteOptions o;
  o.escape_html = true;
  return value::Write(v, o);
}

ProxyEgress::ProxyEgress(std::string url, std::string token, std::chrono::milliseconds timeout,
                         std::shared_ptr<Logger> logger, Poster poster)
    : url_(std::move(url)),
      token_(std::move(token)),
      timeout_(timeout),
      logger_(std::move(logger)),
      poster_(std::move(poster)) {}

std::shared_ptr<ProxyEgress> NewProxyEgress(std::string url, std::string token,
                                            std::shared_ptr<Logger> logger) {
  return std::make_shared<ProxyEgress>(std::move(url), std::move(token), 10s, std::move(logger));
}

errs::Result<void> ProxyEgress::PushEvent(const std::string& event, const value::Value& payload) {
  TN_TRY_ASSIGN(std::string body, callbackBody(event, payload));
  std::thread([self = shared_from_this(), event, body = std::move(body)] {
    self->deliver(event, body);
  }).detach();
  return errs::Ok();
}

ProxyEgress::PostResult ProxyEgress::post(const std::string& body) const {
  outbound::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = &body;
  req.timeout = timeout_;
  req.discardBody = true;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  outbound::Response a = poster_(req);
  PostResult r;
  if (!a.ok()) {
    r.retry = a.failure == outbound::Response::Failure::kTransport;
    r.error = a.error;
    return r;
  }
  if (a.status >= 200 && a.status <= 299) {
    r.ok = true;
    return r;
  }
  r.error = errs::Sprintf("egress 回调返回 %d", a.status);
  r.retry = a.status >= 500;
  return r;
}

void ProxyEgress::deliver(const std::string& event, const std::string& body) const {
  for (size_t attempt = 1;; ++attempt) {
    PostResult r = post(body);
    if (r.ok) return;
    if (!r.retry || attempt > delays.size()) {
      if (logger_)
        logger_->Warn(errs::Sprintf("egress 回投失败（放弃）event=%s attempts=%zu: %s",
                                    event.c_str(), attempt, r.error.c_str()));
      return;
    }
    auto delay = delays[attempt - 1];
    if (logger_) {
      long long ms = delay.count();
      std::string d = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
      logger_->Warn(errs::Sprintf("egress 回投失败 event=%s attempt=%zu，%s 后重试: %s",
                                  event.c_str(), attempt, d.c_str(), r.error.c_str()));
    }
    std::this_thread::sleep_for(delay);
  }
}

std::string maskURL(const std::string& url) {
  std::string out = url;
  size_t sep = out.find("://");
  size_t start = sep == std::string::npos ? 0 : sep + 3;
  size_t end = out.find_first_of("/?#", start);
  size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) {
    out.replace(start, at - start, "***");
  }
  size_t q = out.find('?');
  if (q != std::string::npos && q < out.find('#')) {
    size_t hash = out.find('#', q);
    out.replace(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1, "***");
  }
  return out;
}

std::shared_ptr<Egress> resolveProxyEgress(const StartOptions& opts,
                                           const std::shared_ptr<Logger>& logger,
                                           const config::Config& cfg) {
  std::string url = !opts.EgressCallbackURL.empty() ? opts.EgressCallbackURL
                                                    : cfg.Ingress.EgressCallback.URL;
  std::string token = opts.EgressCallbackToken;
  if (token.empty()) {
    const char* env = std::getenv("TANDREL_EGRESS_CALLBACK_TOKEN");
    token = env ? env : "";
  }
  if (token.empty()) token = cfg.Ingress.EgressCallback.Token;
  if (url.empty()) {
    logger->Warn("proxied 模式未配置 egress 回调，出站事件将被丢弃");
    return std::make_shared<NoopEgress>();
  }
  logger->Info("ingress=proxied：出站事件回投 " + maskURL(url));
  return NewProxyEgress(url, token, logger);
}

}  // namespace tn::daemon
