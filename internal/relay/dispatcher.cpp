/*
 * Turns frames from one relay tunnel into traffic to the daemon on its loopback address and sends
 * the answers back as frames. Start registers handleFrame with the tunnel through a weak
 * reference. handleFrame hands "req", "request" and "ws_open" to detached threads that keep the
 * dispatcher alive, and handles "ws_data" and "ws_close" inline. Calls go through the Loopback and
 * bridges through dialled WebSockets, whose connections sit in ws_ under wsMu_ and are shared by
 * the open, data, close, reader and Cleanup paths. Every reply goes out through client_->Send, and
 * only events use client_->Post.
 */
#include "internal/relay/dispatcher.hpp"

#include <thread>

#include "internal/relay/url.hpp"
#include "internal/text/text.hpp"

namespace tn::relay {

using namespace std::chrono_literals;
using value::Value;

namespace {

// Name of the relay marker header; it and the label header below are removed in any letter case
// before being set, so a frame cannot supply its own values.
constexpr const char* kRelayHeader = "x-ruziruri-relay-internal";
constexpr const char* kLabelHeader = "x-tandrel-internal-client-label";
// Limit on the whole exchange for a "req" call, body included.
constexpr auto kRPCTimeout = 60s;
// Only the wait for response headers is limited for proxied requests, so a long event stream is
// not cut off once it has started.
constexpr auto kProxyHeaderTimeout = 60s;
// Limit on the handshake when dialling a local WebSocket for a bridge.
constexpr auto kBridgeHandshake = 10s;

// Used by log() when no logger was given, so logging calls never need a null check.
class noopLogger final : public Logger {
 public:
  void Debug(const std::string&) override {}
  void Error(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
};

// std::map compares keys byte for byte, so "Authorization" and "authorization" are separate
// entries; the whole map is scanned and each case-insensitive match is erased, with erase's
// returned iterator keeping the loop valid.
void eraseFold(std::map<std::string, std::string>& h, std::string_view name) {
  for (auto it = h.begin(); it != h.end();) {
    if (text::EqualFoldASCII(it->first, name)) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
}

// The loopback address and request target for a path under the base URL.
errs::Result<URL> loopbackURL(const std::string& base, const std::string& path) {
  // The constructor has already stripped trailing slashes from base, so a path with a leading
  // slash joins without a double slash. Only http URLs with a host are accepted; an https base is
  // rejected here.
  TN_TRY_ASSIGN(URL u, ParseURL(base + path));
  if (u.scheme != "http" || u.host.empty())
    return errs::Plain("unsupported loopback URL \"" + base + path + "\"");
  return u;
}

// An empty port means the HTTP default, 80.
int portOf(const URL& u) { return u.port.empty() ? 80 : std::atoi(u.port.c_str()); }

// Keys are rewritten in canonical form; the tests show "x-custom" becoming "X-Custom". Two keys
// that canonicalise alike collapse into one entry, where the later key in map order wins. The
// result is sorted by canonical name.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(
    const std::map<std::string, std::string>& h) {
  std::map<std::string, std::string> one;
  for (const auto& [k, v] : h) one[canonicalHeaderKey(k)] = v;
  return {one.begin(), one.end()};
}

}  // namespace

// Every byte must be a letter, a digit or one of the listed symbols; an empty method fails. For
// example, "BAD METHOD" fails on its space, while lower-case "post" passes.
bool validMethod(const std::string& method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Control bytes, the space, DEL, bytes of 0x80 and above and the listed punctuation become "%"
// plus two upper-case hex digits (a space gives %20, byte 0xC3 gives %C3). '%', '?' and '/' pass
// unchanged, so escapes that are already present and the query survive.
std::string requestTarget(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Names are lower-cased and repeated names are joined in the order they arrive, so X-A: 1 followed
// by x-a: 2 gives "x-a": "1, 2". The object's keys come out sorted.
Value flattenHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> joined;
  for (const auto& [k, v] : headers) {
    std::string name = text::AsciiLower(k);
    auto it = joined.find(name);
    if (it == joined.end()) {
      joined.emplace(name, v);
    } else {
      it->second += ", " + v;
    }
  }
  Value out = Value::Map();
  for (auto& [k, v] : joined) out.Set(k, v);
  return out;
}

Dispatcher::Dispatcher(std::shared_ptr<FrameTunnel> client, std::string httpBaseURL,
                       std::string httpToken, std::string clientLabel,
                       std::shared_ptr<Logger> logger, std::shared_ptr<Loopback> loopback)
    : client_(std::move(client)),
      httpBaseURL_(std::move(httpBaseURL)),
      httpToken_(std::move(httpToken)),
      clientLabel_(std::move(clientLabel)),
      logger_(std::move(logger)),
      loopback_(std::move(loopback)) {
  while (!httpBaseURL_.empty() && httpBaseURL_.back() == '/') httpBaseURL_.pop_back();
}

// Builds the dispatcher under a shared_ptr, which Start's weak_from_this and the handlers'
// shared_from_this depend on.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<FrameTunnel> client,
                                          std::string httpBaseURL, std::string httpToken,
                                          std::string clientLabel, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<Loopback> loopback) {
  return std::make_shared<Dispatcher>(std::move(client), std::move(httpBaseURL),
                                      std::move(httpToken), std::move(clientLabel),
                                      std::move(logger), std::move(loopback));
}

Logger& Dispatcher::log() {
  static noopLogger none;
  return logger_ ? *logger_ : none;
}

void Dispatcher::Start() {
  // The client outlives no dispatcher it serves, but holds this handler for
  // its whole life: a weak reference keeps the two from holding each other.
  std::weak_ptr<Dispatcher> weak = weak_from_this();
  // Once the dispatcher is gone, lock fails and frames are dropped without a call.
  client_->OnInbound([weak](const Frame& f) {
    if (auto self = weak.lock()) self->handleFrame(f);
  });
}

// Each name is first erased in any case and then set under one exact spelling. Authorization is
// replaced only when a token is configured; otherwise any Authorization the caller left in the map
// is passed on.
void Dispatcher::addInternalHeaders(std::map<std::string, std::string>& headers) const {
  eraseFold(headers, kRelayHeader);
  eraseFold(headers, kLabelHeader);
  headers[kRelayHeader] = "1";
  headers[kLabelHeader] = clientLabel_;
  if (!httpToken_.empty()) {
    eraseFold(headers, "Authorization");
    headers["Authorization"] = "Bearer " + httpToken_;
  }
}

void Dispatcher::handleFrame(const Frame& f) {
  // Types are compared exactly, so "REQ" counts as unknown, and a missing type reads as empty.
  std::string type = stringField(f, "type");
  std::string id = stringField(f, "id");
  log().Debug("Relay dispatcher: handling frame type=" + text::Clip(type) +
              " id=" + text::Clip(firstNonEmpty({id, "N/A"})));
  // Calls may be slow: each runs on a task of its own so the tunnel's read
  // task goes on. Bridge data and closes keep their order on the read task.
  if (type == "req" || type == "request" || type == "ws_open") {
    // The shared pointer keeps the dispatcher alive for the detached thread. The frame is captured
    // by value because the caller's frame need not outlive this call.
    auto self = shared_from_this();
    std::thread([self, f, type] {
      if (type == "req") {
        self->handleReq(f);
      } else if (type == "request") {
        self->handleRequest(f);
      } else {
        self->handleWSOpen(f);
      }
    }).detach();
    return;
  }
  // Handled inline on the read task, so a socket's data is written in arrival order and a close
  // comes after the data before it.
  if (type == "ws_data") return handleWSData(f);
  if (type == "ws_close") return handleWSClose(f);
  log().Warn("Relay dispatcher: unknown frame type=" + text::Clip(type));
}

void Dispatcher::handleReq(const Frame& f) {
  std::string id = stringField(f, "id");
  std::string method = stringField(f, "method");
  const Value* p = f.Find("params");
  // A missing or null params field becomes an empty object, so the posted body is "{}".
  Value params = p && !p->IsNull() ? *p : Value::Map();
  log().Info("Relay dispatcher: req id=" + text::Clip(id) + " method=" + text::Clip(method));

  GatewayOutcome o;
  // The method is path-escaped into one segment, so "a/b" gives "/gateway/a%2Fb".
  auto u = loopbackURL(httpBaseURL_, "/gateway/" + PathEscape(method));
  // A bad URL still gets a failed "res" frame, so each id is answered.
  if (!u.ok()) {
    o.transportError = u.error().Text();
    client_->Send(resFrame(id, o));
    return;
  }
  std::string body = value::Write(params);
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  addInternalHeaders(headers);
  LoopbackRequest req;
  req.host = u->host;
  req.port = portOf(*u);
  req.method = "POST";
  req.target = requestTarget(u->Target());
  req.headers = canonicalHeaders(headers);
  // Points at the local body string, which stays valid only while Exchange runs in this function.
  req.body = &body;
  req.timeout = kRPCTimeout;
  std::string error, body_error;
  bool answered = loopback_->Exchange(
      req, [&](const LoopbackAnswer& a) { o.status = a.status; },
      [&](std::string_view piece) { o.body.append(piece); }, &error, &body_error);
  // A failed exchange with no message gets a generic text. A body error after a status was
  // received also turns the outcome into a transport error.
  if (!answered) {
    o.transportError = error.empty() ? "loopback call failed" : error;
  } else if (!body_error.empty()) {
    o.transportError = body_error;
  }
  client_->Send(resFrame(id, o));
}

void Dispatcher::sendProxyError(const std::string& id, const std::string& message) {
  client_->Send(proxyErrorFrame(id, message));
}

void Dispatcher::handleRequest(const Frame& f) {
  std::string id = stringField(f, "id");
  // A frame with no method is sent as GET.
  std::string method = firstNonEmpty({stringField(f, "method"), "GET"});
  std::string raw_path = stringField(f, "path");
  std::string path = mapPath(raw_path);
  std::string body = stringField(f, "body");
  std::map<std::string, std::string> headers = headersFromFrame(f);
  // The caller's Authorization and password headers are dropped before the internal headers are
  // added, so the only Authorization sent is the one built from the configured token.
  eraseFold(headers, "Authorization");
  eraseFold(headers, "x-ruziruri-password");
  addInternalHeaders(headers);
  log().Info("Relay dispatcher: request id=" + text::Clip(id) + " " + text::Clip(method) + " " +
             text::Clip(raw_path) + " -> " + text::Clip(path));

  // The request is logged before it is checked, so rejected requests still leave a log line; a bad
  // method or URL is answered with a proxy_error frame.
  if (!validMethod(method)) return sendProxyError(id, "invalid method \"" + method + "\"");
  auto u = loopbackURL(httpBaseURL_, path);
  if (!u.ok()) return sendProxyError(id, u.error().Text());

  LoopbackRequest req;
  req.host = u->host;
  req.port = portOf(*u);
  req.method = method;
  req.target = requestTarget(u->Target());
  req.headers = canonicalHeaders(headers);
  // Only methods accepted by methodHasBody carry the body. The tests show GET sending none, and
  // DELETE without a body field sending an empty one.
  if (methodHasBody(method)) req.body = &body;
  req.headerTimeout = kProxyHeaderTimeout;

  LoopbackAnswer answer;
  bool streaming = false;
  std::string collected;
  std::string error, body_error;
  bool answered = loopback_->Exchange(
      req,
      [&](const LoopbackAnswer& a) {
        answer = a;
        // The first Content-Type header decides the mode: any value containing text/event-stream,
        // parameters included, switches to streaming.
        for (const auto& [k, v] : a.headers)
          if (text::EqualFoldASCII(k, "Content-Type")) {
            streaming = v.find("text/event-stream") != std::string::npos;
            break;
          }
      },
      [&](std::string_view piece) {
        if (streaming) {
          // In streaming mode each piece goes out at once as a delta frame and nothing is
          // collected.
          client_->Send(streamFrame(id, false, piece));
        } else {
          collected.append(piece);
        }
      },
      &error, &body_error);
  if (!answered) return sendProxyError(id, "daemon loopback failed: " + error);
  if (streaming) {
    // A stream that breaks ends with proxy_error instead of the end frame, after its deltas have
    // already been sent.
    if (!body_error.empty()) return sendProxyError(id, "stream error: " + body_error);
    client_->Send(streamFrame(id, true, ""));
    return;
  }
  // A body cut short is passed on as far as it was read.
  client_->Send(proxyResponseFrame(id, answer.status, flattenHeaders(answer.headers), collected));
}

void Dispatcher::handleWSOpen(const Frame& f) {
  std::string id = stringField(f, "id");
  std::string path = mapPath(stringField(f, "path"));
  std::string local = "ws" + httpBaseURL_.substr(httpBaseURL_.size() >= 4 ? 4 : 0) + path;
  std::map<std::string, std::string> headers = headersFromFrame(f);
  addInternalHeaders(headers);
  log().Info("Relay dispatcher: ws_open id=" + text::Clip(id) + " path=" + text::Clip(path) +
             " -> " + text::Clip(local));
  DialResult r = DialWebSocket(local, canonicalHeaders(headers), kBridgeHandshake);
  // A failed dial is reported as a ws_close frame with code 1011 and the dial error.
  if (!r.conn) {
    client_->Send(wsCloseFrame(id, 1011, "failed to connect: " + r.error));
    return;
  }
  {
    std::lock_guard<std::mutex> l(wsMu_);
    auto it = ws_.find(id);
    // A bridge already open under the same id is closed and replaced. Its reader still sends its
    // own 1006 close, but it leaves the new entry in place because of the identity check in
    // readLocalWS.
    if (it != ws_.end()) it->second->Close();
    ws_[id] = r.conn;
  }
  // The opened frame is sent before the reader thread starts, so no data frame for this id can
  // come before it.
  client_->Send(wsOpenedFrame(id));
  auto self = shared_from_this();
  std::thread([self, id, c = r.conn] { self->readLocalWS(id, c); }).detach();
}

// Forwards each local message as a ws_data frame until a read fails. It then reports code 1006
// with the error and removes the map entry only if it still holds this connection.
void Dispatcher::readLocalWS(const std::string& id, std::shared_ptr<WSConn> c) {
  for (;;) {
    auto m = c->Read();
    if (!m.ok()) {
      client_->Send(wsCloseFrame(id, 1006, m.error().Text()));
      {
        std::lock_guard<std::mutex> l(wsMu_);
        auto it = ws_.find(id);
        if (it != ws_.end() && it->second == c) ws_.erase(it);
      }
      c->Close();
      return;
    }
    client_->Send(wsDataFrame(id, *m));
  }
}

void Dispatcher::handleWSData(const Frame& f) {
  std::string id = stringField(f, "id");
  std::shared_ptr<WSConn> c;
  {
    std::lock_guard<std::mutex> l(wsMu_);
    auto it = ws_.find(id);
    if (it != ws_.end()) c = it->second;
  }
  // An unknown id is logged and dropped. A failed write closes the local socket but leaves its
  // entry in ws_.
  if (!c) {
    log().Warn("Relay dispatcher: ws_data dropped, connection not found id=" + text::Clip(id));
    return;
  }
  if (auto r = c->WriteText(stringField(f, "data")); !r.ok()) {
    log().Warn("Relay dispatcher: ws_data write failed id=" + text::Clip(id) + ": " +
               r.error().Text());
    c->Close();
  }
}

void Dispatcher::handleWSClose(const Frame& f) {
  std::string id = stringField(f, "id");
  std::shared_ptr<WSConn> c;
  {
    std::lock_guard<std::mutex> l(wsMu_);
    auto it = ws_.find(id);
    // Unlike ws_data, a close for an unknown id is ignored without a warning.
    if (it == ws_.end()) return;
    c = it->second;
    // The entry is erased before the socket is closed, so the reader's later failed read finds no
    // entry of its own to remove.
    ws_.erase(it);
  }
  // The close code defaults to 1000. The write of the close is given one second and its result is
  // ignored before the socket is closed.
  long long code = intField(f, "code", 1000);
  (void)c->WriteClose(static_cast<int>(code), stringField(f, "reason"), 1s);
  c->Close();
}

void Dispatcher::Cleanup() {
  std::lock_guard<std::mutex> l(wsMu_);
  // Every socket is closed while wsMu_ is held, and the map is then emptied.
  for (auto& [id, c] : ws_) {
    log().Info("Relay dispatcher: closing local WS id=" + text::Clip(id));
    c->Close();
  }
  ws_.clear();
}

void Dispatcher::PushEvent(const std::string& event, const Value& payload) {
  // Uses Post so that the caller does not wait for the relay.
  client_->Post(eventFrame(event, payload));
}

}  // namespace tn::relay
