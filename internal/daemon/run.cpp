// The daemon process: start-up in its fixed order, serving, and the shutdown
// sequence that ends the process.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "internal/creds/creds.hpp"
#include "internal/daemon/api.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/egress.hpp"
#include "internal/daemon/server.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/recording/download.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"
#include "internal/version/version.hpp"

namespace tn::daemon {

namespace {

using namespace std::chrono_literals;

const std::string& firstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

bool isAddrInUse(const http::ListenError& e) {
  return e.err == EADDRINUSE || e.text.find("address already in use") != std::string::npos;
}

// The gateway token. An empty reference means none; a reference that fails
// to resolve refuses the start, so a damaged credentials file can never turn
// into a daemon that lets everyone in.
errs::Result<std::string> gatewayToken(const config::Config& cfg) {
  if (cfg.Auth.TokenRef.empty()) return std::string();
  auto r = creds::ResolveRef(cfg.Auth.TokenRef);
  if (r.ok()) return r->Value;
  const errs::Error& e = r.error();
  if (e.IsStructured() && e.Code() == "TANDREL_CONFIG_INVALID") return e;
  return errs::New("TANDREL_CONFIG_INVALID", "无法读取 gateway token：" + e.Text());
}

// Blocks SIGTERM and SIGINT in this thread before any other starts, so every
// thread inherits the mask and only the watcher ever receives them; ignores
// the signals that would end the daemon over one failed write.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit then fails like any other failed write
  // (counted and logged by the store) instead of killing the daemon.
  signal(SIGXFSZ, SIG_IGN);
  return set;
}

// Relayed calls go to this daemon's own port over loopback HTTP.
class loopbackClient final : public relay::Loopback {
 public:
  bool Exchange(const relay::LoopbackRequest& req,
                const std::function<void(const relay::LoopbackAnswer&)>& onHeaders,
                const std::function<void(std::string_view)>& onBody, std::string* error,
                std::string* bodyError) override {
    std::vector<http::Header> headers;
    for (const auto& [k, v] : req.headers) headers.push_back({k, v});
    http::TransportError te;
    bool answered = http::StreamRoundTrip(
        req.host, req.port, req.method, req.target, headers, req.body, req.timeout,
        req.headerTimeout,
        [&](const http::StreamedAnswer& a) {
          relay::LoopbackAnswer out;
          out.status = a.status;
          for (const auto& h : a.headers) out.headers.emplace_back(h.name, h.value);
          onHeaders(out);
        },
        onBody, &te, bodyError);
    if (!answered) *error = te.text;
    return answered;
  }
};

// Removes daemon.lock on every return once it has been written, and only
// while it still names this process.
struct LockRecordGuard {
  const paths::Paths* p = nullptr;
  ~LockRecordGuard() {
    if (p) RemoveLockIfOwnedBy(getpid(), *p);
  }
};

}  // namespace

std::string resolveIngressMode(const StartOptions& opts, const config::Config& cfg) {
  const char* env = std::getenv("TANDREL_INGRESS");
  std::string from_env = env ? env : "";
  return config::NormalizeIngressMode(
      firstNonEmpty(opts.Ingress, firstNonEmpty(from_env, cfg.Ingress.Mode)));
}

bool needsRelayConsumerLock(const std::string& mode, const config::Config& cfg) {
  return mode == "standalone" && cfg.Relay.Enabled;
}

errs::Result<Listening> listenWithFallback(const std::string& bind, long long port,
                                           Logger& logger) {
  long long candidate = port;
  for (int attempt = 0; attempt < 64; ++attempt, ++candidate) {
    http::Listener l;
    http::ListenError e;
    if (http::Listen(bind, candidate, &l, &e)) {
      if (port == 0) logger.Info(errs::Sprintf("系统分配 daemon 端口 %d", l.port));
      if (l.port != port && port != 0)
        logger.Info(errs::Sprintf("起始端口 %lld 被占用，最终绑定到 %d", port, l.port));
      return Listening{l, l.port};
    }
    if (!isAddrInUse(e)) return errs::Plain(e.text);
    logger.Warn(errs::Sprintf("端口 %lld 被占用，改试 %lld", candidate, candidate + 1));
  }
  return errs::New("TANDREL_UNKNOWN", "无可用端口");
}

errs::Result<void> PrecheckStartFor(const paths::Paths& p, const StartOptions& opts) {
  TN_TRY_ASSIGN(config::Config cfg, config::Load(p));
  std::string mode = resolveIngressMode(opts, cfg);
  if (mode != "proxied") TN_TRY(checkWriterLock(p));
  if (needsRelayConsumerLock(mode, cfg)) TN_TRY(checkRelayConsumerLock(p));
  return errs::Ok();
}

errs::Result<void> PrecheckStart(const clictx::Context& ctx, const StartOptions& opts) {
  return PrecheckStartFor(ctx.Paths, opts);
}

errs::Result<void> RunForeground(const clictx::Context& ctx, const StartOptions& opts) {
  sigset_t stop_signals = blockStopSignals();
  const paths::Paths& p = ctx.Paths;

  // 1. Another live daemon of this profile.
  if (State(p).running) return errs::New("TANDREL_DAEMON_ALREADY_RUNNING", "daemon 已在运行");

  // 2-8. Configuration and the settings resolved from it.
  TN_TRY_ASSIGN(config::Config cfg, config::Load(p));
  std::string bind = firstNonEmpty(opts.Bind, cfg.Daemon.Bind);
  long long port = opts.Port != 0 ? opts.Port : cfg.Daemon.Port;
  std::string log_level = firstNonEmpty(opts.LogLevel, cfg.Daemon.LogLevel);
  TN_TRY_ASSIGN(std::string token, gatewayToken(cfg));
  auto credential_set = std::make_shared<const creds::CredentialSet>(creds::ResolveAPIKeyEntries());
  std::string executable = version::ExecutablePath();
  std::string mode = resolveIngressMode(opts, cfg);
  if (bind != "127.0.0.1" && bind != "::1" && bind != "localhost" && token.empty())
    return errs::New("TANDREL_UNAUTHORIZED", "绑定 " + bind + " 需要先设置 gateway token")
        .WithHint("运行 tandrel auth token-rotate 或改回 127.0.0.1");

  // 9-10. Profile folder and the singleton lock, held until the process ends.
  (void)fsutil::EnsureDir(p.Dir, 0700);
  auto singleton = acquireProcessLock(processLockPath(p));
  if (!singleton.ok()) {
    if (isErrLockHeld(singleton.error()))
      return errs::New("TANDREL_DAEMON_ALREADY_RUNNING", "另一个 daemon 进程持有单例锁，拒绝重复启动");
    // Running without the singleton lock could put two writers on one store.
    return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                     "无法获取 daemon 单例锁：" + singleton.error().Text());
  }

  // 11-12. Log and start time.
  p.MigrateLogs();
  std::shared_ptr<Logger> logger = NewLogger(p.DaemonLog, log_level, false);
  std::string started_at = stamp::NowUTCSeconds();

  // 13-14. Who may write the store, and the account-wide relay lock.
  if (mode == "proxied") {
    if (credential_set->Entries.empty())
      return errs::New("TANDREL_UNAUTHORIZED", "proxied 模式需要至少一个 api-key 供宿主推送鉴权")
          .WithHint("先设置 api-key，或改用 --ingress=standalone");
  } else {
    TN_TRY(checkWriterLock(p));
  }
  FileLockPtr relay_lock;
  if (needsRelayConsumerLock(mode, cfg)) {
    TN_TRY_ASSIGN(relay_lock, acquireRelayConsumerLock(p));
  }

  // 15. The notification store.
  auto storage = notif::NewStorage(p.Notifications, cfg.Notification.RetentionDays,
                                   cfg.Notification.IgnoredApps, logger.get());
  TN_TRY(storage->Init());
  // 16. The recordings store and its event log.
  auto recording_storage = std::make_shared<recording::Storage>(p.Recordings, logger.get());
  TN_TRY(recording_storage->Init());
  auto recording_events =
      std::make_shared<recording::EventLog>(recording::NewEventLog(p.Recordings));

  // 17-18. The server record.
  auto srv = std::make_shared<server>();
  srv->ctx = ctx;
  srv->cfg = cfg;
  srv->logger = logger;
  srv->st.startedAt = started_at;
  srv->storage = std::move(storage);
  srv->recordingStorage = recording_storage;
  srv->recordingEventLog = recording_events;
  srv->ingressMode = mode;
  srv->token = token;
  srv->ignored.insert(cfg.Notification.IgnoredApps.begin(), cfg.Notification.IgnoredApps.end());
  srv->bind = bind;
  srv->owner = opts.Owner;
  srv->generation = opts.Generation;
  srv->executable = executable;
  srv->credentialSet = credential_set;
  srv->newSupervisor = [](const relay::SupervisorOptions& o) {
    return relay::NewSupervisor(o, std::make_shared<loopbackClient>());
  };

  // 19. The outbound event sink of proxied mode.
  if (mode == "proxied") srv->egress = resolveProxyEgress(opts, logger, cfg);

  // 20-21. Listen and set up the HTTP server.
  TN_TRY_ASSIGN(Listening listening, listenWithFallback(bind, port, *logger));
  srv->port = listening.port;
  auto http_server = std::make_shared<http::Server>(
      listening.listener.fd, [srv](const http::Request& r, http::Response& w) { srv->ServeHTTP(r, w); });

  // 22. The record of this process.
  Lock rec;
  rec.PID = getpid();
  rec.StartedAt = started_at;
  rec.Bind = bind;
  rec.Port = listening.port;
  rec.LogLevel = log_level;
  rec.Owner = opts.Owner;
  rec.Generation = opts.Generation;
  rec.Executable = executable;
  rec.Version = version::kVersion;
  rec.Profile = ctx.Profile;
  TN_TRY(WriteLock(p, rec));
  LockRecordGuard record_guard{&p};

  // 23-24.
  logger->Info(errs::Sprintf("tandrel daemon 启动：%s:%d（profile=%s, pid=%d）", bind.c_str(),
                             listening.port, ctx.Profile.c_str(), static_cast<int>(getpid())));
  if (mode == "direct") {
    logger->Info("ingress=direct：Relay 隧道关闭，仅接受直接 POST");
  } else if (mode == "proxied") {
    logger->Info("ingress=proxied：Relay 隧道关闭，等待宿主推送 ingest");
  } else if (cfg.Relay.Enabled && credential_set->Entries.empty()) {
    logger->Warn("Relay 已启用但未设置 api-key；当前仅直连 HTTP");
  } else if (auto applied = srv->applyCredentials(credential_set)) {
    logger->Info("Relay tunnels applied: started=" + relay::LabelsText(applied->Started) +
                 " unchanged=" + relay::LabelsText(applied->Unchanged));
  }
  // 25. Audio that is missing, stale or failed is fetched again in the background.
  int recovering = recording::RecoverMissingResultAudio(srv->recordingStorage, logger,
                                                        srv->recordingSyncOptions());
  if (recovering > 0)
    logger->Info(errs::Sprintf("[recording-recovery] 已恢复 %d 个缺失音频任务", recovering));

  // 26-28. Shutdown runs once, from the first stop signal or the stop route.
  pid_t self = getpid();
  srv->shutdown = [srv, http_server, p, self](const std::string& reason) {
    std::call_once(srv->shutdownOnce, [&] {
      srv->logger->Info("daemon 退出（" + reason + "）");
      if (auto sup = srv->supervisor()) sup->StopAll(reason);
      if (!http_server->Shutdown(3s)) http_server->Close();
      RemoveLockIfOwnedBy(self, p);
      std::_Exit(0);
    });
    for (;;) pause();  // never reached by the first caller
  };
  std::thread([srv, stop_signals] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    srv->shutdown("signal");
  }).detach();

  // 29. Serve until the shutdown sequence ends the process.
  auto served = http_server->Serve();
  if (served.ok()) {
    for (;;) pause();
  }
  logger->Error("HTTP server 异常：" + served.error().Text());
  return served.error();
}

}  // namespace tn::daemon
