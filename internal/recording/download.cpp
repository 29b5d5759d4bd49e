/*
 * Downloads one URL to a file with bounded attempts and doubling back-off, then records a
 * recording's audio download in Storage and recovers missing copies at start-up. DownloadFile
 * builds a fresh BodyWriter for each attempt, and that writer keeps the body in a private
 * temporary file, which is renamed only when a 2xx answer has ended. When a loopback proxy refuses
 * the connection, the same attempt is sent once more through a client with no proxy rule.
 * downloadResultAudio holds the per-recording download lock and downloads to an ".incoming" name.
 * Storage then decides whether the result still matches the entry's URL before committing it.
 */
#include "internal/recording/download.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/recording/events.hpp"
#include "internal/text/text.hpp"

namespace tn::recording {

namespace {

// Delegates both the proxy choice and the sending to the outbound library's environment-based
// rules.
class EnvClient final : public HTTPClient {
 public:
  std::string ProxyFor(const std::string& url) const override { return outbound::ProxyFor(url); }
  outbound::Response Do(const outbound::Request& req) const override { return outbound::Do(req); }
};

// Wraps another client and forces every request to go out with an explicitly empty proxy, which is
// how a direct connection is requested.
class DirectClient final : public HTTPClient {
 public:
  explicit DirectClient(std::shared_ptr<HTTPClient> base) : base_(std::move(base)) {}
  std::string ProxyFor(const std::string&) const override { return ""; }
  outbound::Response Do(const outbound::Request& req) const override {
    outbound::Request copy = req;
    copy.proxy = "";
    return base_->Do(copy);
  }

 private:
  std::shared_ptr<HTTPClient> base_;
};

// Accepts "localhost" in any case and with surrounding spaces, any IPv4 address whose first byte
// is 127, and an IPv6 address that equals kLoop byte for byte. Any other name, including a host
// name that merely resolves to loopback, returns false.
bool isLoopbackHost(std::string host) {
  host = text::AsciiLower(text::TrimSpace(host));
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, kLoop, 16) == 0;
  }
  return false;
}

// Formats the fractional part of a duration: the value is left-padded to digits and trailing zeros
// are dropped. For example, v=500 with 3 digits gives "500", then "5", so ".5"; v=0 gives "".
std::string fracDigits(uint64_t v, int digits) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < digits) s = "0" + s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

// Writes one answer's body to a private temporary file beside the destination
// and moves it there only once the whole body arrived.
class BodyWriter {
 public:
  explicit BodyWriter(std::string destination) : dest_(std::move(destination)) {}
  ~BodyWriter() { discard(); }

  bool Write(std::string_view chunk) {
    // The temporary file is opened lazily on the first chunk, so an answer with no body creates no
    // file.
    if (fd_ < 0 && !open()) return false;
    if (!fsutil::WriteAll(fd_, chunk)) {
      error_ = errs::FromErrno("write " + tmp_, errno).Text();
      return false;
    }
    bytes_ += chunk.size();
    return true;
  }
  // Closes and renames; the error text, or "" on success.
  std::string Finish() {
    // No chunk ever arrived, so there is nothing to rename.
    if (fd_ < 0) return "响应体为空";
    int fd = fd_;
    // fd_ is cleared before close, so discard cannot close the descriptor a second time.
    fd_ = -1;
    // A close error can report a write that failed late, so it fails the download too.
    if (::close(fd) != 0) {
      std::string e = errs::FromErrno("close " + tmp_, errno).Text();
      discard();
      return e;
    }
    // The temporary file lives in the destination's own folder, so the rename stays on one
    // filesystem and the final name appears only when complete.
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) {
      std::string e = errs::FromErrno("rename " + tmp_ + " " + dest_, errno).Text();
      discard();
      return e;
    }
    // Cleared so that the destructor's discard does not unlink the file now at the destination.
    tmp_.clear();
    ::chmod(dest_.c_str(), 0600);
    return "";
  }
  const std::string& error() const { return error_; }

 private:
  bool open() {
    std::string dir = fsutil::Dirname(dest_);
    if (auto r = fsutil::EnsureDir(dir, 0700); !r.ok()) {
      error_ = r.error().Text();
      return false;
    }
    std::string pattern = paths::Join(dir, ".audio-XXXXXX.part");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // The suffix length 5 keeps ".part" after the six random characters; O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = mkostemps(buf.data(), 5, O_CLOEXEC);
    if (fd < 0) {
      error_ = errs::FromErrno("create temp file in " + dir, errno).Text();
      return false;
    }
    fd_ = fd;
    tmp_ = buf.data();
    ::fchmod(fd_, 0600);
    return true;
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }

  std::string dest_;
  std::string tmp_;
  std::string error_;
  int fd_ = -1;
  size_t bytes_ = 0;
};

}  // namespace

// A function-local static, so every caller shares one default client, which is built once.
std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  static std::shared_ptr<HTTPClient> c = std::make_shared<EnvClient>();
  return c;
}

std::shared_ptr<HTTPClient> directHTTPClient(std::shared_ptr<HTTPClient> client) {
  // A null client is replaced by the default one before it is wrapped.
  return std::make_shared<DirectClient>(client ? std::move(client) : DefaultHTTPClient());
}

// Counts are split by magnitude. Below one second, only the largest unit is used, with its
// remainder as a fraction. From one second up, the text adds m and h. For example, 123004000000 ns
// is 123 s, so "3.004s" with 2 minutes, giving "2m3.004s". At 3600 s, hours=1 and the text is
// "1h0m0s".
std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  // The negative value is turned into a magnitude before unsigned division, and the sign is put
  // back in front of the text.
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + fracDigits(u % 1000, 3) + "µs";
  if (u < 1000000000)
    return sign + std::to_string(u / 1000000) + fracDigits(u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string s = std::to_string(secs % 60) + fracDigits(u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins == 0) return sign + s;
  uint64_t hours = mins / 60;
  if (hours == 0) return sign + std::to_string(mins % 60) + "m" + s;
  return sign + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + s;
}

bool isRetryableDownloadError(const DownloadError& err) {
  // Code 0 covers transport failures, writer errors and an empty 2xx body, all of which are
  // retried; of the 4xx codes, only 408 and 429 are retried.
  if (err.httpCode == 0) return true;
  return err.httpCode == 408 || err.httpCode == 429 || err.httpCode >= 500;
}

bool shouldFallbackDirect(const HTTPClient& client, const outbound::Request& req,
                          const outbound::Response& resp) {
  // Only a refused connection qualifies; timeouts and resets keep the ordinary retry path.
  if (resp.failure != outbound::Response::Failure::kTransport || resp.osErrno != ECONNREFUSED)
    return false;
  // A request that explicitly carries an empty proxy is already direct.
  if (req.proxy && req.proxy->empty()) return false;
  std::string proxy = req.proxy ? *req.proxy : client.ProxyFor(req.url);
  if (proxy.empty()) return false;
  // A proxy given as host:port gets a scheme so that ParseURL can find its host.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  outbound::URLParts parts;
  if (!outbound::ParseURL(proxy, &parts)) return false;
  return isLoopbackHost(parts.host);
}

DownloadOutcome DownloadFile(const std::string& url, const std::string& destination,
                             Logger* logger, const DownloadOptions& options) {
  using namespace std::chrono;
  // Zero or negative options fall back to 300 s per attempt, 3 attempts and a 2 s base back-off.
  milliseconds timeout = options.Timeout.count() > 0 ? options.Timeout : milliseconds(300000);
  int attempts = options.MaxRetries > 0 ? options.MaxRetries : 3;
  milliseconds backoff = options.RetryBackoff.count() > 0 ? options.RetryBackoff : milliseconds(2000);
  std::shared_ptr<HTTPClient> client = options.Client ? options.Client : DefaultHTTPClient();
  (void)fsutil::EnsureDir(fsutil::Dirname(destination), 0700);

  DownloadOutcome out;
  for (int i = 1; i <= attempts; ++i) {
    if (logger)
      logger->Info(errs::Sprintf("[downloader] 开始下载 (attempt %d/%d): %s", i, attempts,
                                 text::MaskURL(url).c_str()));
    auto start = steady_clock::now();
    outbound::URLParts parts;
    // An unparsable URL ends the download at once with no retry.
    if (!outbound::ParseURL(url, &parts)) {
      out.error = "不支持的 URL: " + url;
      return out;
    }
    // Each attempt gets its own writer, so a failed attempt's temporary file is never reused.
    auto writer = std::make_unique<BodyWriter>(destination);
    outbound::Request req;
    req.method = "GET";
    req.url = url;
    req.timeout = timeout;
    req.followRedirects = true;
    // An error page is not audio: only a 2xx body reaches the file.
    auto bodyTo = [&req](BodyWriter* w) {
      // The head and body callbacks share this flag. Because onBody returns true for a non-2xx
      // answer, that body is read and dropped, while a write failure returns false.
      auto is_audio = std::make_shared<bool>(false);
      req.onHead = [is_audio](int status, int64_t) {
        *is_audio = status >= 200 && status <= 299;
        return true;
      };
      req.onBody = [w, is_audio](std::string_view chunk) { return !*is_audio || w->Write(chunk); };
    };
    bodyTo(writer.get());
    outbound::Response resp = client->Do(req);
    // The fallback runs inside the same attempt, with a new writer, because the first writer may
    // already hold a temporary file.
    if (!resp.ok() && shouldFallbackDirect(*client, req, resp)) {
      if (logger) logger->Warn("[downloader] 本机代理不可用，当前下载降级为直连: " + text::MaskURL(url));
      writer = std::make_unique<BodyWriter>(destination);
      bodyTo(writer.get());
      resp = directHTTPClient(client)->Do(req);
    }
    DownloadError err;
    if (!resp.ok()) {
      // A request the client rejects outright is final and is not retried.
      if (resp.failure == outbound::Response::Failure::kBadRequest) {
        out.error = resp.error;
        return out;
      }
      // A disk error behind an aborted body is reported in place of the transport's message.
      err.text = !writer->error().empty() ? writer->error() : resp.error;
    } else if (resp.status < 200 || resp.status > 299) {
      err.httpCode = resp.status;
      std::string status = std::to_string(resp.status);
      if (!resp.reason.empty()) status += " " + resp.reason;
      err.text = errs::Sprintf("HTTP %d %s", resp.status, status.c_str());
    } else {
      err.text = writer->Finish();
    }
    // A failed attempt's partial body goes now, not after the back-off.
    if (!err.text.empty()) writer.reset();
    auto elapsed = duration_cast<nanoseconds>(steady_clock::now() - start);
    if (err.text.empty()) {
      struct stat st;
      int64_t size = stat(destination.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
      if (logger)
        logger->Info(errs::Sprintf("[downloader] 下载完成: %s (%lld bytes, %s)", destination.c_str(),
                                   static_cast<long long>(size), durationText(elapsed).c_str()));
      out.ok = true;
      out.size = size;
      out.elapsed = elapsed;
      out.error.clear();
      return out;
    }
    out.error = err.text;
    if (logger)
      logger->Warn(errs::Sprintf("[downloader] 下载失败 (attempt %d/%d): %s", i, attempts, err.text.c_str()));
    if (!isRetryableDownloadError(err)) break;
    // The wait doubles after each failure: with a 50 ms base, it is 50 ms after attempt 1 and 100
    // ms after attempt 2, with none after the last attempt.
    if (i < attempts) std::this_thread::sleep_for(backoff * (int64_t{1} << (i - 1)));
  }
  return out;
}

void downloadResultAudio(const std::string& id, const std::string& url,
                         const std::shared_ptr<Storage>& store,
                         const std::shared_ptr<Logger>& logger, const SyncOptions& options) {
  Logger* log = logger.get();
  // The audio's file name is made from the id: one that is not a single path
  // component (a hand-edited index) would write outside the audio folder.
  if (!fsutil::IsSafeName(id)) {
    if (log) log->Warn("[recording-result] 录音 id 含非法字符，跳过音频下载: " + id);
    return;
  }
  // release is called by guard's destructor on every return below, so the per-recording lock is
  // never left held.
  auto release = store->lockAudioDownload(id);
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } guard{release};

  auto started = store->SetResultAudioDownloading(id, url);
  if (!started.ok()) {
    if (log) log->Error("[recording-result] 音频下载状态写入失败: " + started.error().Text() + ": " + id);
    return;
  }
  // False means Storage reported that the audio already exists or the URL has changed, so this
  // request is a duplicate.
  if (!*started) {
    if (log) log->Info("[recording-result] 音频已存在或 OSS URL 已更新，跳过重复任务: " + id);
    return;
  }
  // Cleanup is declared after guard, so it is destroyed first: whatever remains at the ".incoming"
  // name is unlinked before the lock is released.
  std::string destination = store->AudioFilePath(id, url) + ".incoming";
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{destination};

  // The query of a signed URL is its credential: the log shows where, not it.
  if (log) log->Info("[recording-result] 开始下载音频: " + id + ", audio=" + text::MaskURL(url));
  DownloadOutcome got = DownloadFile(url, destination, log, options.Download);
  if (got.ok) {
    // The commit checks the URL again: false means the entry now points at a newer URL, so this
    // result is dropped without an event.
    auto committed = store->CommitResultAudioDownloaded(id, url, destination, id + extractAudioExt(url));
    if (!committed.ok()) {
      if (log) log->Error("[recording-result] 音频成功状态写入失败: " + committed.error().Text() + ": " + id);
    } else if (*committed) {
      if (log) log->Info("[recording-result] 音频已更新: " + id);
      emitResultDownloadStatus(id, *store, log, options.NotifyStatus);
    } else if (log) {
      log->Info("[recording-result] OSS URL 已更新，忽略旧音频成功结果: " + id);
    }
    return;
  }
  std::string message = "音频下载失败: " + got.error;
  if (log) {
    // An unusable URL is quoted in the message: the log gets it masked.
    std::string logged = message;
    const std::string masked = text::MaskURL(url);
    // The search resumes after the inserted masked text, so a masked URL that still contains the
    // original cannot be matched again.
    if (!url.empty())
      for (size_t at = logged.find(url); at != std::string::npos;
           at = logged.find(url, at + masked.size()))
        logged.replace(at, url.size(), masked);
    log->Error("[recording-result] " + logged + ": " + id);
  }
  auto recorded = store->SetResultAudioFailed(id, url, message);
  if (!recorded.ok()) {
    if (log) log->Error("[recording-result] 音频失败状态写入失败: " + recorded.error().Text() + ": " + id);
  } else if (*recorded) {
    emitResultDownloadStatus(id, *store, log, options.NotifyStatus);
  } else if (log) {
    log->Info("[recording-result] OSS URL 已更新，忽略旧音频失败结果: " + id);
  }
}

int RecoverMissingResultAudio(const std::shared_ptr<Storage>& store,
                              const std::shared_ptr<Logger>& logger, const SyncOptions& options) {
  std::vector<Entry> missing;
  // Unsafe ids are left out here and do not count in the returned number.
  for (Entry& e : store->ListMissingAudio()) {
    if (fsutil::IsSafeName(e.id)) {
      missing.push_back(std::move(e));
    } else if (logger) {
      logger->Warn("[recording-recovery] 录音 id 含非法字符，不补偿音频: " + e.id);
    }
  }
  if (missing.empty()) return 0;
  int count = static_cast<int>(missing.size());
  // The thread owns copies of the shared pointers and options, so the store and logger outlive the
  // caller. The recordings are downloaded one after another.
  std::thread([store, logger, options, missing = std::move(missing)] {
    for (const Entry& e : missing) {
      std::string url = trim(e.metadata.oss_audio_url);
      // Entries without a URL are skipped, though they are counted in the returned number.
      if (url.empty()) continue;
      if (auto r = store->SetResultAudioPending(e.id, url); !r.ok()) {
        if (logger)
          logger->Error("[recording-recovery] 音频补偿状态写入失败: " + e.id + ", " + r.error().Text());
        continue;
      }
      if (logger) logger->Info("[recording-recovery] 补偿缺失音频: " + e.id);
      downloadResultAudio(e.id, url, store, logger, options);
    }
  }).detach();
  return count;
}

}  // namespace tn::recording
