// The daemon's HTTP/1.1 server. Connections are read and written on a small
// pool of I/O threads; each complete request runs its handler on a worker
// thread of its own, so a slow route never holds up other connections.

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/daemon/http.hpp"

namespace tn::daemon::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Runs the daemon's HTTP/1.1 server: Server::Impl owns an io_context driven by two I/O threads,
// accepts connections and gives each one a Session on its own strand. A Session reads a header and
// perhaps a body, builds a Request and hands the handler call to WorkerPool; the Response is
// posted back to the session's strand and written, after which the connection waits for its next
// request or closes. Impl::mu guards the session set and the shuttingDown and ended flags, and cv
// wakes Serve, Shutdown and Close when they change. Serve starts the accept loop and the threads,
// and Shutdown or Close ends it.
constexpr int kIOThreads = 2;
// Covers the request line and all header fields together; going past it earns a 431 answer.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// Worker threads grow with demand and retire after a quiet minute, so bursts
// of slow requests each get a thread without keeping them forever.
class WorkerPool {
 public:
  // The state sits behind a shared pointer because detached worker threads keep using it after the
  // pool is gone.
  WorkerPool() : st_(std::make_shared<State>()) {}
  // Threads are detached and never joined: stop only makes each one exit once the queue is empty,
  // so tasks already queued still run.
  ~WorkerPool() {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
  }
  void Submit(std::function<void()> task) {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->tasks.push_back(std::move(task));
    // An idle thread takes the task; otherwise a new thread is started, so the thread count
    // follows the number of tasks running at once.
    if (st_->idle > 0) {
      st_->cv.notify_one();
      return;
    }
    std::thread([st = st_] { loop(st); }).detach();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int idle = 0;
    bool stop = false;
  };
  static void loop(std::shared_ptr<State> st) {
    std::unique_lock<std::mutex> l(st->mu);
    while (true) {
      if (!st->tasks.empty()) {
        auto task = std::move(st->tasks.front());
        st->tasks.pop_front();
        l.unlock();
        task();
        // Drops the task's captures, such as a Session reference, before the lock is taken again.
        task = nullptr;
        l.lock();
        continue;
      }
      // Stop is checked only with an empty queue, so queued work drains first.
      if (st->stop) return;
      ++st->idle;
      // wait_for returns the predicate's value; false after 60 s with no work means this thread
      // retires.
      bool woke = st->cv.wait_for(l, std::chrono::seconds(60),
                                  [&] { return !st->tasks.empty() || st->stop; });
      --st->idle;
      if (!woke) return;
    }
  }
  std::shared_ptr<State> st_;
};

// Formats the current time in UTC in the fixed form used by the Date header.
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Splits the request target into its escaped path and query; false when the
// target has no usable path.
bool splitTarget(std::string_view target, std::string* raw_path, std::string* raw_query) {
  if (target == "*") {
    *raw_path = "*";
    return true;
  }
  if (!target.empty() && target[0] != '/') {
    // Absolute form: scheme://authority/path?query.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      *raw_path = "/";
      *raw_query = std::string(target.substr(1));
      return true;
    }
  }
  size_t q = target.find('?');
  *raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) *raw_query = std::string(target.substr(q + 1));
  // An empty target leaves an empty path and is rejected.
  return !raw_path->empty();
}

// A fault in what the peer sent, as opposed to the peer going away.
bool isParseError(const beast::error_code& ec) {
  // All Beast HTTP errors share one category, and socket errors belong to others. end_of_stream
  // and partial_message sit in that category but mean the peer closed, so they are not blamed on
  // the request.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // The acceptor adopts the existing descriptor. The family comes from getsockname so a dual-stack
  // IPv6 socket is assigned as v6. A failed assign leaves the acceptor closed, which Serve
  // reports. The work guard keeps ioc.run from returning while nothing is queued.
  Impl(int listen_fd, Handler h, ServerOptions o)
      : acceptor(ioc), handler(std::move(h)), opts(o), guard(net::make_work_guard(ioc)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  }

  void doAccept();
  void finish(std::optional<errs::Error> err);
  void removeSession(Session* s);
  void closeAll();

  net::io_context ioc;
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions opts;
  WorkerPool pool;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::chrono::milliseconds acceptBackoff{0};
  std::unique_ptr<net::steady_timer> backoffTimer;

  // Guards dead, so no work is posted to the context after the destructor has drained it.
  std::mutex postMu;
  bool dead = false;

  std::mutex mu;
  std::condition_variable cv;
  // Owns every open connection; Shutdown and Close wait for this set to empty.
  std::set<std::shared_ptr<Session>> sessions;
  bool shuttingDown = false;
  bool ended = false;  // Serve may return
  std::optional<errs::Error> serveError;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { kIdle, kBusy, kClosed };

  Session(tcp::socket sock, std::shared_ptr<Server::Impl> srv)
      : srv_(std::move(srv)), stream_(std::move(sock)) {}

  void Start() { readRequest(); }

  // Runs on the session's strand.
  void CloseNow() {
    // Repeated calls do nothing, so the session is removed from the server only once.
    if (phase_ == Phase::kClosed) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    phase_ = Phase::kClosed;
    srv_->removeSession(this);
  }
  void Post(std::function<void()> f) {
    std::lock_guard<std::mutex> l(srv_->postMu);
    if (srv_->dead) return;  // the server is gone: nothing would ever run it
    net::post(stream_.get_executor(), std::move(f));
  }
  Phase phase() const { return phase_; }

 private:
  // Written under srv_->mu, the same lock that guards shuttingDown.
  void setPhase(Phase p) {
    std::lock_guard<std::mutex> l(srv_->mu);
    phase_ = p;
  }

  void readRequest() {
    // The first request, or bytes of a pipelined request already buffered, skip the idle wait.
    if (!first_ && buffer_.size() == 0) {
      // Between requests: the connection is idle until its next byte.
      {
        // Checking shuttingDown and marking idle under one lock means Shutdown either finds this
        // connection idle and closes it, or this code sees the flag and closes it itself.
        std::lock_guard<std::mutex> l(srv_->mu);
        if (srv_->shuttingDown) {
          // CloseNow takes mu through removeSession, and mu is held here, so the close is posted
          // to the strand instead of run now.
          closeLockedLater();
          return;
        }
        phase_ = Phase::kIdle;
      }
      stream_.expires_after(srv_->opts.idleTimeout);
      // A single read of up to 4096 bytes only detects the next request; the bytes stay in buffer_
      // for the parser.
      stream_.async_read_some(
          buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
            // An idle timeout or the peer closing ends the connection without an answer.
            if (ec) return self->CloseNow();
            self->buffer_.commit(n);
            self->readHeader();
          });
      return;
    }
    readHeader();
  }

  void closeLockedLater() {
    Post([self = shared_from_this()] { self->CloseNow(); });
  }

  void readHeader() {
    setPhase(Phase::kBusy);
    first_ = false;
    // A Beast parser handles one message, so each request gets a fresh one.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body cap is lifted until the header is known; the real cap is set in onHeader.
    parser_->body_limit(boost::none);
    // The whole header must arrive within readHeaderTimeout, 10 s by default.
    stream_.expires_after(srv_->opts.readHeaderTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
      if (isParseError(ec)) return refuse(400, "Bad Request");
      // Timeouts and a vanished peer close the connection without an answer.
      return CloseNow();
    }
    // No deadline from here on: reading the body and running the handler have no time limit.
    stream_.expires_never();
    auto& req = parser_->get();
    std::string raw_path, raw_query, path;
    std::string target(req.target());
    if (!splitTarget(target, &raw_path, &raw_query) || !PercentDecode(raw_path, &path))
      return refuse(400, "Bad Request");
    request_ = Request{};
    request_.method = std::string(req.method_string());
    request_.target = std::move(target);
    request_.rawPath = std::move(raw_path);
    request_.rawQuery = std::move(raw_query);
    request_.path = std::move(path);
    for (const auto& f : req)
      request_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;

    if (parser_->is_done()) return dispatch();
    auto len = parser_->content_length();
    // With the default 64 MiB cap (67108864 bytes), a Content-Length of 67108865 is flagged at
    // once and the body is never read.
    if (len && *len > srv_->opts.maxBodyBytes) {
      // The rest of the body stays unread, so the connection cannot be reused.
      request_.bodyTooLarge = true;
      keepAlive_ = false;
      return dispatch();
    }
    // A chunked body has no declared length; this cap stops it during the read with body_limit.
    parser_->body_limit(srv_->opts.maxBodyBytes);
    auto expect = req[bhttp::field::expect];
    // 100 Continue goes out only when a body is still expected and its declared length is within
    // the cap.
    if (version_ >= 11 && beast::iequals(expect, "100-continue")) {
      // The interim response sits in a shared pointer captured by the handler, so it lives until
      // the write completes.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                      version_);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                           if (ec) return self->CloseNow();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec == bhttp::error::body_limit) {
                          self->request_.bodyTooLarge = true;
                          self->keepAlive_ = false;
                          return self->dispatch();
                        }
                        if (ec && isParseError(ec)) {
                          // A broken chunk: the caller still hears why, then
                          // the connection ends, its framing being lost.
                          self->request_.bodyMalformed = true;
                          self->keepAlive_ = false;
                          return self->dispatch();
                        }
                        if (ec) return self->CloseNow();
                        // The body is moved out before dispatch resets the parser.
                        self->request_.body = std::move(self->parser_->get().body());
                        self->dispatch();
                      });
  }

  void dispatch() {
    // The request moves into a shared pointer because the handler runs on a worker thread;
    // resetting the parser frees its copy.
    auto req = std::make_shared<Request>(std::move(request_));
    parser_.reset();
    srv_->pool.Submit([self = shared_from_this(), req] {
      auto resp = std::make_shared<Response>();
      try {
        // The handler runs off the strand, so the session is touched again only through Post.
        self->srv_->handler(*req, *resp);
      } catch (...) {
        *resp = Response{};
        resp->status = 500;
        resp->Set("Content-Type", "text/plain; charset=utf-8");
        resp->body = "Internal Server Error\n";
      }
      // The write is posted back to the session's strand; once the server is destroyed, Post drops
      // it and the answer is lost.
      self->Post([self, resp] { self->write(*resp); });
    });
  }

  void refuse(int status, const char* reason) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(std::to_string(status)) + " " + reason;
    keepAlive_ = false;
    // version_ is 0 only when no header has been parsed on this connection; such refusals go out
    // as HTTP/1.1.
    if (version_ == 0) version_ = 11;
    write(r);
  }

  void write(const Response& r) {
    // An answer for a session closed meanwhile is discarded.
    if (phase_ == Phase::kClosed) return;
    bool keep = keepAlive_;
    {
      std::lock_guard<std::mutex> l(srv_->mu);
      // During shutdown every answer carries Connection: close, which is how busy connections end
      // after their answer.
      if (srv_->shuttingDown) keep = false;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    for (const auto& h : r.headers) res->set(h.name, h.value);
    // Date is added only when the handler did not set one.
    if (res->find(bhttp::field::date) == res->end()) res->set(bhttp::field::date, httpDate());
    res->keep_alive(keep);
    res->body() = r.body;
    // prepare_payload sets Content-Length from the body, also for HEAD, where only the header is
    // sent.
    res->prepare_payload();
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    // res and sr are captured so they live until the write completes.
    auto done = [self = shared_from_this(), res, sr, keep](beast::error_code ec, size_t) {
      if (ec || !keep) return self->CloseNow();
      self->readRequest();
    };
    stream_.expires_never();
    if (head_) {
      bhttp::async_write_header(stream_, *sr, std::move(done));
    } else {
      bhttp::async_write(stream_, *sr, std::move(done));
    }
  }

  // Shared: a handler can still be running when the server itself is gone.
  // Declared before the stream, so the I/O context outlives it.
  std::shared_ptr<Server::Impl> srv_;
  // Runs on the strand given at accept, so this session's handlers never run at the same time.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  unsigned version_ = 0;
  bool keepAlive_ = false;
  bool head_ = false;
  // Marks the first request, which skips the idle wait.
  bool first_ = true;
  // Starts busy, so a Shutdown arriving before the first request does not close the connection as
  // idle.
  Phase phase_ = Phase::kBusy;
};

void Server::Impl::doAccept() {
  // Each accepted socket gets its own strand; two I/O threads run the context, but one
  // connection's handlers stay in order.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      {
        std::lock_guard<std::mutex> l(mu);
        // Once shutdown has begun, accept errors come from closing the acceptor, and the loop just
        // stops.
        if (shuttingDown || ended) return;
      }
      // The acceptor was closed under the loop; Serve returns this error.
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
        finish(errs::Plain("accept: " + ec.message()));
        return;
      }
      // Out of descriptors and the like: wait a little and try again.
      acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(acceptBackoff * 2,
                                                            std::chrono::milliseconds(1000));
      // The retry delay doubles from 5 ms: 5, 10, 20 and so on up to 640, then stays at 1000 ms.
      // The timer's error is ignored and the accept is always retried.
      backoffTimer = std::make_unique<net::steady_timer>(ioc, acceptBackoff);
      backoffTimer->async_wait([this](beast::error_code) { doAccept(); });
      return;
    }
    // A successful accept resets the delay to zero.
    acceptBackoff = std::chrono::milliseconds(0);
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> l(mu);
      // Registering under mu guarantees that closeAll and Shutdown either see the session in their
      // snapshot or that it is refused here.
      if (shuttingDown) {
        beast::error_code ignored;
        sock.close(ignored);
        return;
      }
      s = std::make_shared<Session>(std::move(sock), shared_from_this());
      sessions.insert(s);
    }
    // Start runs on the session's own strand, not in the accept handler.
    s->Post([s] { s->Start(); });
    doAccept();
  });
}

void Server::Impl::removeSession(Session* s) {
  std::lock_guard<std::mutex> l(mu);
  // A linear scan by raw pointer, since the caller holds only this.
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->get() == s) {
      sessions.erase(it);
      break;
    }
  }
  // Wakes Shutdown and Close so they re-check whether the set is empty.
  cv.notify_all();
}

void Server::Impl::finish(std::optional<errs::Error> err) {
  std::lock_guard<std::mutex> l(mu);
  // Only the first call counts; its error is the one Serve returns.
  if (ended) return;
  ended = true;
  serveError = std::move(err);
  cv.notify_all();
}

void Server::Impl::closeAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> l(mu);
    shuttingDown = true;
    all.assign(sessions.begin(), sessions.end());
  }
  // The acceptor is closed on an I/O thread, where its accept handler also runs.
  net::post(ioc, [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });
  for (auto& s : all) s->Post([s] { s->CloseNow(); });
}

Server::Server(int listen_fd, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(listen_fd, std::move(handler), opts)) {}

Server::~Server() {
  Close();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  // Run what is still queued (completions of the closed sockets) so every
  // session lets go of the server; a handler that finishes later posts nothing.
  {
    std::lock_guard<std::mutex> l(impl_->postMu);
    // After this, Post drops work, so handlers finishing later post nothing.
    impl_->dead = true;
  }
  impl_->ioc.restart();
  // poll runs what is queued without blocking, since no thread runs the context any more.
  impl_->ioc.poll();
  std::lock_guard<std::mutex> l(impl_->mu);
  // Sessions hold srv_ and Impl holds the sessions; clearing the set breaks that cycle so Impl can
  // be freed.
  impl_->sessions.clear();
}

errs::Result<void> Server::Serve() {
  Impl& s = *impl_;
  // The acceptor is closed when the constructor's assign failed or when Close has already run.
  if (!s.acceptor.is_open()) return errs::Plain("http: listener is not open");
  std::unique_lock<std::mutex> l(s.mu);
  if (s.ended) return errs::Ok();  // shut down before serving began
  s.doAccept();
  // The threads capture s by reference; impl_ keeps Impl alive until the destructor has joined
  // them.
  for (int i = 0; i < kIOThreads; ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
  // mu is released while waiting, so accept handlers can take it meanwhile.
  s.cv.wait(l, [&] { return s.ended; });
  if (s.serveError) return *s.serveError;
  return errs::Ok();
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.shuttingDown = true;
    // Setting ended lets Serve return at once, while connections are still finishing.
    s.ended = true;
    s.cv.notify_all();
    all.assign(s.sessions.begin(), s.sessions.end());
  }
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  // Idle connections go now; busy ones close after their answer.
  for (auto& c : all)
    c->Post([c] {
      if (c->phase() == Session::Phase::kIdle) c->CloseNow();
    });
  std::unique_lock<std::mutex> l(s.mu);
  // True when every session closed before the deadline.
  return s.cv.wait_until(l, until, [&] { return s.sessions.empty(); });
}

void Server::Close() {
  Impl& s = *impl_;
  s.closeAll();
  std::unique_lock<std::mutex> l(s.mu);
  s.ended = true;
  s.cv.notify_all();
  // The closes run on the I/O threads; give them a moment before stopping.
  if (!s.threads.empty())
    s.cv.wait_for(l, std::chrono::seconds(1), [&] { return s.sessions.empty(); });
  l.unlock();
  // Dropping the guard and stopping the context make ioc.run return on the I/O threads, which the
  // destructor then joins.
  s.guard.reset();
  s.ioc.stop();
}

}  // namespace tn::daemon::http
