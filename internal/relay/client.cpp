/*
 * Keeps one WebSocket connection to a relay open and redials it after a backoff once it drops.
 * Start launches a thread that drains posted events and a thread that runs the reconnect loop. For
 * each connection, connectOnce dials under a watchdog and then starts a read thread and a
 * heartbeat thread; whichever fails first records its reason in a shared Attempt under sigMu_, and
 * connectOnce returns that reason. Send writes on the caller's thread, Post queues for the drain
 * thread, and writeMu_ serializes every write. Stop sends a close frame, ends both loops and waits
 * for them, while Status and an optional status file report the state.
 */
#include "internal/relay/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>

#include "internal/fsutil/fsutil.hpp"
#include "internal/relay/url.hpp"
#include "internal/text/text.hpp"

namespace tn::relay {

using namespace std::chrono_literals;

namespace {

class noopLogger final : public Logger {
 public:
  void Debug(const std::string&) override {}
  void Error(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
};

// A null logger maps to one shared logger that does nothing, so callers can log without checking.
Logger& logOf(const std::shared_ptr<Logger>& l) {
  static noopLogger none;
  return l ? *l : none;
}

constexpr auto kHandshakeLimit = 15s;
constexpr auto kDialWatchdog = 20s;
constexpr auto kCloseDeadline = 1s;
constexpr auto kPingDeadline = 5s;
// A write may take this many heartbeat intervals, the same span after which
// a relay that sends nothing is given up.
constexpr int kWriteDeadlineBeats = 3;
// Events waiting for a slow relay; a burst beyond this loses its oldest.
constexpr size_t kEventQueueMax = 256;

// UTC, RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string utcNanos(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits a pre-epoch time so the fraction stays non-negative: -1.5 s gives secs -1 and frac
  // -500000000, which becomes secs -2 and frac 500000000.
  long long secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Whole seconds get no fraction; otherwise nine digits are printed and trailing zeros dropped,
  // so 500000000 ns becomes ".5".
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

}  // namespace

// Trims the key, strips one leading "Bearer " (case-sensitive, single space) and sends the rest as
// the apiKey query parameter, with no headers.
Credential relayCredential(const std::string& key) {
  std::string k = text::TrimSpaceCopy(key);
  if (k.rfind("Bearer ", 0) == 0) k.erase(0, 7);
  Credential c;
  c.Query["apiKey"] = k;
  return c;
}

// A credential parameter only fills a key that is missing or empty in the tunnel URL, so a
// non-empty value already in the URL wins. The query is re-encoded only when something was added.
// Header names are canonicalized on the way out.
errs::Result<DialTarget> buildURLAndHeaders(const std::string& tunnel_url, const Credential& c) {
  TN_TRY_ASSIGN(URL u, ParseURL(tunnel_url));
  QueryPairs q = ParseQuery(u.rawQuery);
  bool changed = false;
  for (const auto& [k, v] : c.Query) {
    std::string current;
    if (QueryFirst(q, k, &current) && !current.empty()) continue;
    QuerySet(q, k, v);
    changed = true;
  }
  if (changed) {
    u.rawQuery = EncodeQuery(q);
    u.forceQuery = false;
  }
  DialTarget t;
  t.url = u.String();
  for (const auto& [k, v] : c.Headers) t.headers.emplace_back(canonicalHeaderKey(k), v);
  return t;
}

std::string statusFileText(const std::string& state, long long attempt, const std::string& reason,
                           std::chrono::system_clock::time_point now) {
  value::Value v = value::Value::Map();
  // The disconnect reason is written only for the disconnected state and only when it is
  // non-empty.
  if (state == "disconnected" && !reason.empty()) v.Set("lastDisconnectReason", reason);
  v.Set("reconnectAttempt", attempt);
  v.Set("since", utcNanos(now));
  v.Set("state", state);
  value::WriteOptions o;
  o.indent = true;
  o.escape_html = true;
  return value::Write(v, o) + "\n";
}

// One Attempt is shared by connectOnce and the connection's read and heartbeat threads. The first
// error recorded wins, and done tells the heartbeat loop to exit.
struct Client::Attempt {
  std::optional<std::string> err;  // the first task error; under sigMu_
  bool done = false;
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  // Non-positive settings fall back to a 10 s heartbeat and a 2000 ms backoff.
  if (opts_.HeartbeatSec < 1) opts_.HeartbeatSec = 10;
  if (opts_.ReconnectBackoffMs < 1) opts_.ReconnectBackoffMs = 2000;
}

Client::~Client() = default;

// Handler lists are copied under handlersMu_ before they are called, so registering during a
// dispatch neither blocks nor changes the list being walked.
void Client::OnInbound(std::function<void(const Frame&)> handler) {
  std::lock_guard<std::mutex> l(handlersMu_);
  inbound_.push_back(std::move(handler));
}

void Client::OnConnected(std::function<void()> handler) {
  std::lock_guard<std::mutex> l(handlersMu_);
  connected_.push_back(std::move(handler));
}

void Client::OnDisconnected(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> l(handlersMu_);
  disconnected_.push_back(std::move(handler));
}

void Client::Start() {
  {
    std::lock_guard<std::mutex> l(eventsMu_);
    // Set before the drain thread exists, so a Stop issued at once still waits for that thread.
    // Both threads hold a shared_ptr, so the client must be owned by one.
    eventsRunning_ = true;
  }
  std::thread([self = shared_from_this()] { self->drainEvents(); }).detach();
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

bool Client::stopping() {
  std::lock_guard<std::mutex> l(sigMu_);
  return stop_;
}

void Client::run() {
  Logger& log = logOf(opts_.Log);
  while (!stopping()) {
    std::string reason = connectOnce();
    if (stopping()) break;
    // connectOnce returns "stopped" on shutdown, which is caught just above; any other empty
    // reason is reported as "unknown".
    if (reason.empty()) reason = "unknown";
    {
      std::lock_guard<std::mutex> l(mu_);
      // Clearing conn_ makes sends during the backoff warn instead of writing to a dead socket.
      conn_.reset();
      attempt_.reset();
    }
    {
      std::lock_guard<std::mutex> l(stateMu_);
      connected_flag_ = false;
      lastDisconnectReason_ = reason;
    }
    writeStatus("disconnected", reason);
    std::vector<std::function<void(const std::string&)>> handlers;
    {
      std::lock_guard<std::mutex> l(handlersMu_);
      handlers = disconnected_;
    }
    // Disconnect handlers run on detached threads, so a slow handler cannot delay the reconnect.
    for (auto& h : handlers) std::thread([h, reason] { h(reason); }).detach();
    // The counter is incremented inside, so the attempt logged is one more than the index the
    // delay was computed from.
    auto delay = nextReconnectDelay();
    long long attempt;
    {
      std::lock_guard<std::mutex> l(stateMu_);
      attempt = reconnectAttempt_;
    }
    log.Info("Relay tunnel: reconnecting in " + formatDuration(delay) + " (attempt " +
             std::to_string(attempt) + ")");
    std::unique_lock<std::mutex> l(sigMu_);
    // Returns true as soon as Stop sets stop_, which ends the loop without waiting out the
    // backoff.
    if (sigCv_.wait_for(l, delay, [&] { return stop_; })) break;
  }
  {
    std::lock_guard<std::mutex> l(sigMu_);
    // stopped_ is what the final wait in Stop blocks on.
    stopped_ = true;
  }
  sigCv_.notify_all();
}

std::string Client::connectOnce() {
  Logger& log = logOf(opts_.Log);
  Credential cred;
  if (opts_.Credentials) {
    auto c = opts_.Credentials();
    // A credential failure ends the attempt before any dial, so it goes through the normal
    // backoff.
    if (!c.ok()) return "credential-error: " + c.error().Text();
    cred = std::move(*c);
  }
  auto target = buildURLAndHeaders(opts_.TunnelURL, cred);
  if (!target.ok()) return target.error().Text();
  log.Info("Relay tunnel: connecting to " + redactURL(target->url));
  writeStatus("connecting");

  // The dial hands its result over once; a dial given up on closes what it
  // got late itself, so it never becomes the connection.
  struct DialSlot {
    std::optional<DialResult> result;
    bool abandoned = false;
  };
  // The slot is shared with the dial thread and guarded by sigMu_; whichever side sees the other's
  // mark first closes a late connection.
  auto slot = std::make_shared<DialSlot>();
  std::thread([self = shared_from_this(), slot, t = *target] {
    DialResult r = DialWebSocket(t.url, t.headers, kHandshakeLimit);
    bool abandoned;
    {
      std::lock_guard<std::mutex> l(self->sigMu_);
      abandoned = slot->abandoned;
      if (!abandoned) slot->result = r;
    }
    if (abandoned && r.conn) r.conn->Close();
    self->sigCv_.notify_all();
  }).detach();

  DialResult r;
  {
    std::unique_lock<std::mutex> l(sigMu_);
    // The 20 s watchdog outlasts the 15 s handshake limit, so it fires only if the dial hangs past
    // its own limit.
    bool got = sigCv_.wait_for(l, kDialWatchdog, [&] { return stop_ || slot->result; });
    if (stop_ || !got) {
      slot->abandoned = true;
      // A result that landed between the timeout and taking the lock was not marked abandoned by
      // the dial thread, so it is closed here.
      std::shared_ptr<WSConn> late = slot->result ? slot->result->conn : nullptr;
      l.unlock();
      if (late) late->Close();
      return stop_ ? "stopped" : "connect-watchdog-timeout";
    }
    r = *slot->result;
  }
  if (!r.conn) {
    // The HTTP status line, when the dial got one, is appended to the reason.
    if (!r.statusLine.empty()) return "websocket dial failed: " + r.error + " (" + r.statusLine + ")";
    return "websocket dial failed: " + r.error;
  }

  std::shared_ptr<WSConn> c = r.conn;
  // Closes the connection on every return from here unless its pointer is cleared first.
  struct closer {
    std::shared_ptr<WSConn> c;
    ~closer() {
      if (c) c->Close();
    }
  } closeOnReturn{c};
  auto a = std::make_shared<Attempt>();
  {
    std::lock_guard<std::mutex> l(mu_);
    conn_ = c;
    attempt_ = a;
  }
  {
    std::lock_guard<std::mutex> l(stateMu_);
    connected_flag_ = true;
    // A successful connect restarts the backoff sequence, and resetting lastInboundAt_ keeps the
    // idle check from counting time spent disconnected.
    reconnectAttempt_ = 0;
    lastDisconnectReason_.clear();
    lastInboundAt_ = std::chrono::steady_clock::now();
  }
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> l(handlersMu_);
    handlers = connected_;
  }
  for (auto& h : handlers) std::thread(h).detach();
  writeStatus("connected");
  log.Info("Relay tunnel: connected, heartbeat started");

  std::weak_ptr<Client> weak = weak_from_this();
  // Holds only a weak pointer, so the connection's pong handler does not keep the client alive.
  c->SetPongHandler([weak] {
    if (auto self = weak.lock()) {
      self->markInbound();
      logOf(self->opts_.Log).Debug("Relay tunnel: <- pong received");
    }
  });
  auto self = shared_from_this();
  std::thread([self, c, a] { self->readLoop(c, a); }).detach();
  std::thread([self, c, a] { self->heartbeatLoop(c, a); }).detach();

  std::string reason;
  bool stopped;
  {
    std::unique_lock<std::mutex> l(sigMu_);
    sigCv_.wait(l, [&] { return stop_ || a->err; });
    stopped = stop_;
    if (!stopped) reason = *a->err;
    // Setting done wakes the heartbeat loop so it exits for this connection.
    a->done = true;
  }
  sigCv_.notify_all();
  if (stopped) {
    // Stop sends its own reason on the connection it took; this one is for a
    // connection it did not see yet.
    bool mine;
    {
      std::lock_guard<std::mutex> l(mu_);
      // If Stop already took the connection, conn_ no longer equals c, and Stop owns the close.
      mine = conn_ == c;
      if (mine) {
        conn_.reset();
        attempt_.reset();
      }
    }
    if (mine) {
      (void)c->WriteClose(1000, "client stopping", kCloseDeadline);
    } else {
      closeOnReturn.c.reset();  // Stop closes it after its close frame
    }
    return "stopped";
  }
  return reason;
}

void Client::readLoop(std::shared_ptr<WSConn> c, std::shared_ptr<Attempt> a) {
  Logger& log = logOf(opts_.Log);
  auto fail = [&](std::string why) {
    {
      std::lock_guard<std::mutex> l(sigMu_);
      if (!a->err) a->err = std::move(why);
    }
    sigCv_.notify_all();
  };
  // Ends only on a read error, which Close on the socket also causes. Every message, including the
  // plain "pong" text, refreshes the idle clock.
  for (;;) {
    auto m = c->Read();
    if (!m.ok()) return fail("read failed: " + m.error().Text());
    markInbound();
    const std::string& payload = *m;
    if (payload == "pong") continue;
    std::optional<Frame> f = DecodeFrame(payload);
    log.Debug("Relay tunnel: received message (" + std::to_string(payload.size()) +
              " chars): " + preview(loggedPayload(payload, f), 500));
    if (!f) {
      log.Warn("Relay tunnel: received invalid frame, ignoring");
      continue;
    }
    std::vector<std::function<void(const Frame&)>> handlers;
    {
      std::lock_guard<std::mutex> l(handlersMu_);
      handlers = inbound_;
    }
    // Handler exceptions are caught and logged, so one failing handler neither stops the others
    // nor ends the connection.
    for (auto& h : handlers) {
      try {
        h(*f);
      } catch (const std::exception& e) {
        log.Error(std::string("Relay tunnel: handler panic: ") + e.what());
      } catch (...) {
        log.Error("Relay tunnel: handler panic: unknown failure");
      }
    }
  }
}

void Client::heartbeatLoop(std::shared_ptr<WSConn> c, std::shared_ptr<Attempt> a) {
  const auto interval = std::chrono::seconds(opts_.HeartbeatSec);
  // next starts at now, so the first beat goes out at once; later beats follow a fixed schedule
  // because next advances by interval rather than from the send time.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> l(sigMu_);
      if (sigCv_.wait_until(l, next, [&] { return stop_ || a->done; })) {
        // Records "stopped" only if nothing else is on record yet, then wakes connectOnce.
        if (stop_ && !a->err) a->err = "stopped";
        l.unlock();
        sigCv_.notify_all();
        return;
      }
    }
    auto r = sendHeartbeat(c);
    if (!r.ok()) {
      // The reason is on record before the socket closes, so the read
      // task's error does not take its place.
      failAttempt(a, r.error().Text());
      c->Close();
      return;
    }
    next += interval;
  }
}

errs::Result<void> Client::sendHeartbeat(const std::shared_ptr<WSConn>& c) {
  std::chrono::steady_clock::duration idle;
  {
    std::lock_guard<std::mutex> l(stateMu_);
    idle = std::chrono::steady_clock::now() - lastInboundAt_;
  }
  // With a 10 s heartbeat, 30 s without any inbound message or pong ends the connection.
  if (idle >= std::chrono::seconds(3 * opts_.HeartbeatSec)) {
    return errs::Plain(
        "heartbeat-timeout idleMs=" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()));
  }
  logOf(opts_.Log).Debug("Relay tunnel: -> heartbeat \"ping\"");
  // A data message on its way holds the line: its own deadline bounds it,
  // and a ping would only queue behind it, so this beat sends nothing.
  std::unique_lock<std::mutex> l(writeMu_, std::try_to_lock);
  if (!l.owns_lock()) return errs::Ok();
  // Each beat sends a text "ping" and then a control ping; a reply to either refreshes the idle
  // clock.
  if (auto r = c->WriteText("ping", writeDeadline()); !r.ok())
    return errs::Plain("heartbeat text ping failed: " + r.error().Text());
  if (auto r = c->Ping(kPingDeadline); !r.ok())
    return errs::Plain("heartbeat control ping failed: " + r.error().Text());
  return errs::Ok();
}

std::chrono::milliseconds Client::nextReconnectDelay() {
  long long n;
  {
    std::lock_guard<std::mutex> l(stateMu_);
    // The first disconnect uses index 0 before the counter moves on.
    n = reconnectAttempt_++;
  }
  return reconnectDelay(opts_.ReconnectBackoffMs, n);
}

std::chrono::milliseconds Client::writeDeadline() const {
  if (opts_.WriteDeadlineMs > 0) return std::chrono::milliseconds(opts_.WriteDeadlineMs);
  // With the default 10 s heartbeat, a write may take 30 s unless WriteDeadlineMs overrides it.
  return std::chrono::seconds(kWriteDeadlineBeats * opts_.HeartbeatSec);
}

void Client::failAttempt(const std::shared_ptr<Attempt>& a, std::string why) {
  // A null attempt is ignored, and a later reason never replaces the first.
  if (!a) return;
  {
    std::lock_guard<std::mutex> l(sigMu_);
    if (!a->err) a->err = std::move(why);
  }
  sigCv_.notify_all();
}

void Client::markInbound() {
  std::lock_guard<std::mutex> l(stateMu_);
  lastInboundAt_ = std::chrono::steady_clock::now();
}

std::optional<std::string> Client::encode(const value::Value& frame) {
  // A frame with a non-finite number is logged and dropped rather than sent.
  if (value::HasNonFinite(frame)) {
    logOf(opts_.Log).Warn("Relay tunnel: marshal frame failed: unsupported value: non-finite number");
    return std::nullopt;
  }
  return EncodeFrame(frame);
}

void Client::Send(const value::Value& frame) {
  if (auto text = encode(frame)) SendRaw(*text);
}

void Client::Post(const value::Value& frame) {
  Logger& log = logOf(opts_.Log);
  auto text = encode(frame);
  // The event name, if the frame has a string "event" field, is kept only for the log line about a
  // dropped event.
  if (!text) return;
  queuedEvent e;
  if (const value::Value* name = frame.Find("event"); name && name->IsString())
    e.name = name->AsString();
  e.text = std::move(*text);
  bool stopped = false;
  std::optional<std::string> dropped;
  {
    std::lock_guard<std::mutex> l(eventsMu_);
    if (eventsStop_) {
      stopped = true;
    } else {
      // When 256 events are waiting, the oldest is discarded so that the newest is kept.
      if (events_.size() >= kEventQueueMax) {
        dropped = std::move(events_.front().name);
        events_.pop_front();
      }
      events_.push_back(std::move(e));
    }
  }
  if (stopped) {
    log.Warn("Relay tunnel: sendRaw skipped, ws not open");
    return;
  }
  eventsCv_.notify_all();
  if (dropped) log.Warn("Relay tunnel: event queue full, dropped oldest event=" + *dropped);
}

void Client::drainEvents() {
  for (;;) {
    queuedEvent e;
    {
      std::unique_lock<std::mutex> l(eventsMu_);
      eventsCv_.wait(l, [&] { return eventsStop_ || !events_.empty(); });
      // On stop, events still queued are discarded, and clearing eventsRunning_ releases the wait
      // in Stop.
      if (eventsStop_) {
        events_.clear();
        eventsRunning_ = false;
        break;
      }
      e = std::move(events_.front());
      events_.pop_front();
    }
    SendRaw(e.text);
  }
  eventsCv_.notify_all();
}

void Client::SendRaw(const std::string& text) {
  std::shared_ptr<WSConn> c;
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Takes a snapshot under mu_ and writes under writeMu_, so a send and a heartbeat never
    // interleave on the socket.
    c = conn_;
    a = attempt_;
  }
  if (!c) {
    logOf(opts_.Log).Warn("Relay tunnel: sendRaw skipped, ws not open");
    return;
  }
  std::lock_guard<std::mutex> l(writeMu_);
  auto began = std::chrono::steady_clock::now();
  const auto deadline = writeDeadline();
  if (auto r = c->WriteText(text, deadline); !r.ok()) {
    auto pending = std::chrono::steady_clock::now() - began;
    // The reason goes in before the socket closes, so the connection ends
    // with it rather than with the read task's error.
    if (pending >= deadline)
      failAttempt(a, "write-timeout pendingMs=" +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(pending).count()));
    c->Close();
    logOf(opts_.Log).Warn("Relay tunnel: sendRaw failed: " + r.error().Text());
  }
}

void Client::Stop(const std::string& reason) {
  bool first;
  {
    std::lock_guard<std::mutex> l(sigMu_);
    // Only the first call acts; every call, including later ones, waits below for the drain thread
    // and the run loop to finish.
    first = !stopActed_;
    stopActed_ = true;
  }
  if (first) {
    // The connection is taken before the signal goes out, so the relay
    // learns this reason rather than the connection task's generic one.
    std::shared_ptr<WSConn> c;
    {
      std::lock_guard<std::mutex> l(mu_);
      c = std::move(conn_);
      conn_.reset();
      attempt_.reset();
    }
    {
      std::lock_guard<std::mutex> l(stateMu_);
      connected_flag_ = false;
    }
    {
      std::lock_guard<std::mutex> l(sigMu_);
      stop_ = true;
    }
    sigCv_.notify_all();
    {
      std::lock_guard<std::mutex> l(eventsMu_);
      eventsStop_ = true;
    }
    eventsCv_.notify_all();
    if (c) {
      (void)c->WriteClose(1000, reason, kCloseDeadline);
      c->Close();
    }
    // The "stopped" state is final, and later status writes are ignored.
    writeStatus("stopped");
  }
  {
    std::unique_lock<std::mutex> l(eventsMu_);
    eventsCv_.wait(l, [&] { return !eventsRunning_; });
  }
  std::unique_lock<std::mutex> l(sigMu_);
  sigCv_.wait(l, [&] { return stopped_; });
}

ClientStatus Client::Status() {
  std::lock_guard<std::mutex> l(stateMu_);
  // Returns a snapshot taken under stateMu_, so its fields are consistent with each other.
  return ClientStatus{connected_flag_, opts_.TunnelURL, reconnectAttempt_, lastDisconnectReason_};
}

bool Client::IsConnected() { return Status().Connected; }

void Client::writeStatus(const std::string& state, const std::string& reason) {
  if (opts_.StatusFilePath.empty()) return;
  long long attempt;
  {
    std::lock_guard<std::mutex> l(stateMu_);
    attempt = reconnectAttempt_;
  }
  std::lock_guard<std::mutex> l(statusMu_);
  if (statusFinal_) return;
  if (state == "stopped") statusFinal_ = true;
  std::string body = statusFileText(state, attempt, reason, std::chrono::system_clock::now());
  (void)fsutil::EnsureDir(fsutil::Dirname(opts_.StatusFilePath), 0700);
  const char* path = opts_.StatusFilePath.c_str();
  // A new file is created exclusively and then set to 0600 regardless of the umask. An existing
  // file is truncated and keeps its mode, and any failure is silently ignored.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);  // whatever the umask
  } else if (errno == EEXIST) {
    fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return;
  (void)fsutil::WriteAll(fd, body);
  close(fd);
}

}  // namespace tn::relay
