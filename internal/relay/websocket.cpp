// The one file of the relay that includes the WebSocket and TLS libraries.
// Every connection runs its operations on an I/O thread of its own, which
// serialises them; callers block on the outcome.

#include "internal/relay/websocket.hpp"

// First: renames the OpenSSL calls of the headers below.
#include "internal/tls/tls.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/relay/url.hpp"
#include "internal/text/text.hpp"

namespace tn::relay {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Relayed calls carry whole request bodies, which the daemon takes up to 64 MiB.
constexpr size_t kReadMessageMax = size_t{128} << 20;

// Decides in dialOn how the TLS peer is checked: a host that parses as an IPv4 or IPv6 address is
// matched against the certificate's IP entries, and any other host is matched by name.
bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Names the handshake itself sets; a caller's header of that name would
// break the opening handshake.
bool isHandshakeHeader(const std::string& name) {
  // The comparison ignores ASCII case, so a caller's "HOST" or "Sec-WebSocket-Key" is dropped as
  // well.
  for (const char* n : {"host", "upgrade", "connection", "sec-websocket-key",
                        "sec-websocket-version", "sec-websocket-extensions"})
    if (text::EqualFoldASCII(name, n)) return true;
  return false;
}

// Builds the error text once the peer has closed: code 1000 with reason "bye" gives "websocket:
// close 1000: bye", and an empty reason leaves off the colon part.
std::string closeText(const websocket::close_reason& r) {
  std::string s = "websocket: close " + std::to_string(r.code);
  if (!r.reason.empty()) s += ": " + std::string(r.reason.data(), r.reason.size());
  return s;
}

// Stream is a plain TCP socket or a TLS stream over one. Every WebSocket call runs as a handler on
// ioc_, whose single thread serialises them. Public methods post work through submit and block on
// a promise. Each handler holds a shared_ptr, so the connection outlives its last handler.
template <class Stream>
class conn final : public WSConn, public std::enable_shared_from_this<conn<Stream>> {
 public:
  conn(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> tls,
       std::unique_ptr<websocket::stream<Stream>> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)) {}

  // Hands the connection to its I/O thread, which lives until Close.
  void start() {
    // Keeps run() from returning while nothing is pending; Close drops it.
    work_.emplace(net::make_work_guard(*ioc_));
    // Beast calls this on the I/O thread during a read. The handler is copied under pongMu_ and
    // called outside the lock, so SetPongHandler can swap it from another thread meanwhile.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void()> h;
      {
        std::lock_guard<std::mutex> l(pongMu_);
        h = onPong_;
      }
      if (h) h();
    });
    std::thread([self = this->shared_from_this()] {
      self->ioc_->run();
      {
        // Once this is set under postMu_, submit refuses new work, and anything posted earlier is
        // picked up by the loop below.
        std::lock_guard<std::mutex> l(self->postMu_);
        self->ioDone_ = true;
      }
      // Operations handed over before the loop ended still complete (with an
      // error, the socket being closed), so no caller waits for ever.
      for (;;) {
        // run() left the context stopped, and poll() does nothing until restart clears that. The
        // loop repeats while a poll still ran handlers, since one handler may queue another.
        self->ioc_->restart();
        if (self->ioc_->poll() == 0) break;
      }
    }).detach();
  }

  errs::Result<std::string> Read() override {
    auto p = std::make_shared<std::promise<errs::Result<std::string>>>();
    auto done = p->get_future();
    bool posted = submit([self = this->shared_from_this(), p] {
      self->ws_->async_read(self->rbuf_, [self, p](beast::error_code ec, size_t) {
        if (ec) {
          p->set_value(self->errorText(ec));
          return;
        }
        std::string msg = beast::buffers_to_string(self->rbuf_.data());
        // Emptying the buffer after the copy makes the next Read start clean rather than append to
        // this message.
        self->rbuf_.consume(self->rbuf_.size());
        p->set_value(std::move(msg));
      });
    });
    // submit fails only after the I/O loop has ended; the promise would then never be set, so the
    // call returns at once.
    if (!posted) return closedError();
    return done.get();
  }

  using WSConn::WriteText;
  errs::Result<void> WriteText(const std::string& text,
                               std::optional<std::chrono::milliseconds> deadline) override {
    auto p = std::make_shared<std::promise<errs::Result<void>>>();
    auto done = p->get_future();
    // Both handlers share this copy, so the buffer stays valid after a caller has given up at its
    // deadline.
    auto data = std::make_shared<std::string>(text);
    bool posted = submit([self = this->shared_from_this(), p, data] {
      // Beast allows one pending write at a time, so a second writer gets an error here. writing_
      // is cleared only when the write completes.
      if (self->writing_) {
        p->set_value(errs::Plain("concurrent write"));
        return;
      }
      self->writing_ = true;
      self->ws_->text(true);
      self->ws_->async_write(net::buffer(*data), [self, p, data](beast::error_code ec, size_t) {
        self->writing_ = false;
        p->set_value(ec ? errs::Result<void>(self->errorText(ec)) : errs::Ok());
      });
    });
    if (!posted) return closedError();
    if (!deadline) return done.get();
    // On a timeout the write keeps running on the I/O thread, and it later sets a promise that
    // nobody waits on.
    return waitFor(done, *deadline);
  }

  errs::Result<void> Ping(std::chrono::milliseconds deadline) override {
    auto p = std::make_shared<std::promise<errs::Result<void>>>();
    auto done = p->get_future();
    bool posted = submit([self = this->shared_from_this(), p] {
      if (self->pinging_) {
        p->set_value(errs::Plain("ping already pending"));
        return;
      }
      self->pinging_ = true;
      self->ws_->async_ping({}, [self, p](beast::error_code ec) {
        self->pinging_ = false;
        p->set_value(ec ? errs::Result<void>(self->errorText(ec)) : errs::Ok());
      });
    });
    if (!posted) return closedError();
    return waitFor(done, deadline);
  }

  errs::Result<void> WriteClose(int code, const std::string& reason,
                                std::chrono::milliseconds deadline) override {
    auto p = std::make_shared<std::promise<errs::Result<void>>>();
    auto done = p->get_future();
    websocket::close_reason cr;
    // For 1005, cr keeps its default, which sends a close frame with no payload. Any other code is
    // narrowed to 16 bits, so 1000 stays 1000.
    if (code != 1005) {
      cr.code = static_cast<websocket::close_code>(static_cast<uint16_t>(code));
      // A close frame has room for 123 bytes of reason.
      cr.reason = reason.substr(0, 123);
    }
    bool posted = submit([self = this->shared_from_this(), p, cr] {
      // closing_ is never cleared, so a later WriteClose fails even if the first close failed.
      if (self->closing_) {
        p->set_value(errs::Plain("close already sent"));
        return;
      }
      self->closing_ = true;
      self->ws_->async_close(cr, [p, self](beast::error_code ec) {
        p->set_value(ec ? errs::Result<void>(self->errorText(ec)) : errs::Ok());
      });
    });
    if (!posted) return closedError();
    return waitFor(done, deadline);
  }

  void SetPongHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> l(pongMu_);
    onPong_ = std::move(handler);
  }

  void Close() override {
    // Runs on the I/O thread, so the socket is never closed while an operation is being started.
    // Closing it makes pending reads, writes and pings complete with an error, and dropping the
    // guard lets run() return. A second Close is a no-op, because submit then returns false.
    submit([self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(*self->ws_).close(ec);
      self->work_.reset();
    });
  }

 private:
  template <class F>
  bool submit(F&& f) {
    // The lock pairs with the ioDone_ store: a post either lands before the drain loop starts, and
    // so still runs, or is refused.
    std::lock_guard<std::mutex> l(postMu_);
    if (ioDone_) return false;
    net::post(*ioc_, std::forward<F>(f));
    return true;
  }

  static errs::Error closedError() { return errs::Plain("use of closed network connection"); }

  template <class T>
  static T waitFor(std::future<T>& f, std::chrono::milliseconds deadline) {
    // A timeout leaves the future unread; the operation goes on and its handler later fills the
    // shared promise.
    if (f.wait_for(deadline) != std::future_status::ready) return errs::Plain("i/o timeout");
    return f.get();
  }

  errs::Error errorText(const beast::error_code& ec) const {
    // Aborted and bad-descriptor errors are what operations see after Close has shut the socket,
    // so they get the same text as a call made on a closed connection.
    if (ec == websocket::error::closed) return errs::Plain(closeText(ws_->reason()));
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      return closedError();
    return errs::Plain(ec.message());
  }

  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<websocket::stream<Stream>> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  beast::flat_buffer rbuf_;
  // Touched on the I/O thread only.
  bool writing_ = false, pinging_ = false, closing_ = false;
  std::mutex postMu_;
  bool ioDone_ = false;
  // Guards onPong_, which any thread may set and the control callback reads on the I/O thread.
  std::mutex pongMu_;
  std::function<void()> onPong_;
};

// The one-argument write of the interface stays callable on the connection itself.
static_assert(requires(conn<tcp::socket>& c) { c.WriteText(std::string()); });

// hostHeader is the authority without userinfo, keeping the port as written. path is the request
// target with its query.
struct target {
  std::string host, port, hostHeader, path;
  bool tls = false;
};

// Resolve, connect, TLS, opening handshake, all within the limit.
template <class Stream>
DialResult dialOn(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> tls,
                  std::unique_ptr<websocket::stream<Stream>> ws, const target& t,
                  const Headers& headers, std::chrono::milliseconds limit) {
  DialResult out;
  tcp::resolver resolver(*ioc);
  net::steady_timer timer(*ioc, limit);
  // An IPv6 literal is bracketed for the message: host "::1" with port "443" gives "dial tcp
  // [::1]:443".
  std::string addr = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                     t.port;
  std::string stage = "dial tcp " + addr;
  bool timed_out = false, done = false;
  beast::error_code failure;
  websocket::response_type res;

  auto& sock = beast::get_lowest_layer(*ws);
  // On expiry the resolver is cancelled and the socket closed, so whichever step is pending fails
  // and timed_out selects the timeout message. done covers a timer whose cancel came after it had
  // already fired.
  timer.async_wait([&](beast::error_code ec) {
    if (ec || done) return;
    timed_out = true;
    resolver.cancel();
    beast::error_code ignored;
    sock.close(ignored);
  });
  // The chain ends here on success or on its first error. Cancelling the timer lets ioc->run()
  // return.
  auto finish = [&](beast::error_code ec) {
    done = true;
    failure = ec;
    timer.cancel();
  };

  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(bhttp::field::user_agent);
    for (const auto& [name, value] : headers)
      if (!isHandshakeHeader(name)) req.set(name, value);
  }));
  ws->read_message_max(kReadMessageMax);
  // Each message is written as a single frame, whatever its size.
  ws->auto_fragment(false);

  auto handshake = [&] {
    stage = "websocket handshake";
    ws->async_handshake(res, t.hostHeader, t.path, [&](beast::error_code ec) { finish(ec); });
  };
  resolver.async_resolve(
      t.host, t.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) return finish(ec);
        net::async_connect(sock, results, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return finish(ec);
          // Resolved at compile time, since only the TLS instantiation has a TLS layer to
          // configure and handshake.
          if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
            SSL* s = ws->next_layer().native_handle();
            // For an IP literal no SNI is sent and the certificate must list that address. For a
            // name, SNI carries the name and the certificate must match it.
            if (isIPLiteral(t.host)) {
              X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str());
            } else {
              SSL_set_tlsext_host_name(s, t.host.c_str());
              SSL_set1_host(s, t.host.c_str());
            }
            stage = "tls handshake";
            ws->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
              if (ec) return finish(ec);
              handshake();
            });
          } else {
            handshake();
          }
        });
      });
  // Blocks until both the chain and the timer have finished; their handlers capture locals by
  // reference.
  ioc->run();

  // A timeout takes precedence over whatever error the forced close produced. A refused upgrade
  // keeps the HTTP status code and reason.
  if (timed_out || failure) {
    if (timed_out) {
      out.error = stage + ": i/o timeout";
    } else if (failure == websocket::error::upgrade_declined) {
      out.error = "websocket: bad handshake";
      out.statusLine = std::to_string(res.result_int()) + " " + std::string(res.reason());
    } else {
      out.error = stage + ": " + failure.message();
    }
    // The stream goes before the context it was built on.
    ws.reset();
    tls.reset();
    return out;
  }
  // run() returned for lack of work and left the context stopped; restart lets the connection's
  // thread run it again.
  ioc->restart();
  auto c = std::make_shared<conn<Stream>>(std::move(ioc), std::move(tls), std::move(ws));
  c->start();
  out.conn = c;
  return out;
}

}  // namespace

DialResult DialWebSocket(const std::string& url, const Headers& headers,
                         std::chrono::milliseconds limit) {
  DialResult out;
  auto parsed = ParseURL(url);
  if (!parsed.ok()) {
    out.error = parsed.error().Text();
    return out;
  }
  const URL& u = *parsed;
  if ((u.scheme != "ws" && u.scheme != "wss") || u.host.empty()) {
    out.error = "malformed ws or wss URL";
    return out;
  }
  target t;
  t.tls = u.scheme == "wss";
  t.host = u.host;
  t.port = u.port.empty() ? (t.tls ? "443" : "80") : u.port;
  // The Host header drops any userinfo, so "u:p@h:8080" gives "h:8080".
  std::string_view authority = u.authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  t.hostHeader = std::string(authority);
  t.path = u.Target();

  auto ioc = std::make_unique<net::io_context>();
  if (!t.tls) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(*ioc);
    return dialOn(std::move(ioc), nullptr, std::move(ws), t, headers, limit);
  }
  // The TLS library must load before a TLS context is built; a non-empty error text ends the dial.
  if (const std::string& err = tn::tls::Load(); !err.empty()) {
    out.error = err;
    return out;
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_peer);
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR, as Go
  // programs do, before the system's own bundle and folder.
  beast::error_code ignored;
  // The error is ignored, so a missing bundle shows up as a failed TLS handshake rather than here.
  tls->set_default_verify_paths(ignored);
  auto ws = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(*ioc, *tls);
  return dialOn(std::move(ioc), std::move(tls), std::move(ws), t, headers, limit);
}

}  // namespace tn::relay
