// The test relay. All socket work runs on one I/O thread; the test's calls
// hand their work to it.

#include "test/support/fake_relay.hpp"

// First, as in the relay's client: the same Asio TLS code in both.
#include "internal/tls/tls.hpp"

#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tn::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;


// Hides whether a session is plain or TLS so Impl can keep and drive both kinds in one list; every
// method runs on the I/O thread.
struct session {
  virtual ~session() = default;
  virtual void send(std::string text) = 0;
  virtual void drop() = 0;
  virtual size_t unread() = 0;
};

struct FakeRelay::Impl {
  Options opts;
  net::io_context ioc;
  // Keeps ioc.run going until the destructor's posted task resets it, after which run returns once
  // the remaining handlers finish.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;  // conns, sessions, silent
  // Entry n belongs to the n-th accepted connection. It is added before that session starts, so
  // record(n) always finds it, and sessions[n] lines up with it because both lists are appended in
  // accept order on the single I/O thread.
  std::vector<Conn> conns;
  std::vector<std::shared_ptr<session>> sessions;
  bool silent = false;

  template <class F>
  void record(size_t n, F&& f) {
    std::lock_guard<std::mutex> l(mu);
    f(conns[n]);
  }
  void accept();
};

namespace {

template <class Stream>
struct wsSession : session, std::enable_shared_from_this<wsSession<Stream>> {
  // The relay outlives every session: its I/O thread is joined before it
  // goes, and handlers still queued then are destroyed with its io_context.
  FakeRelay::Impl* relay;
  // Index into the relay's conns and sessions.
  size_t n;
  websocket::stream<Stream> ws;
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  std::deque<std::string> queue;
  // Paces the periodic "pong" messages of the stall option.
  net::steady_timer pongs;
  bool dropped = false;

  template <class... Args>
  wsSession(FakeRelay::Impl* r, size_t index, Args&&... args)
      : relay(r), n(index), ws(std::forward<Args>(args)...), pongs(ws.get_executor()) {}

  void start() {
    auto self = this->shared_from_this();
    // TLS sessions do the server handshake first; a failed handshake leaves a recorded connection
    // with no target or headers.
    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
      ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void readRequest() {
    auto self = this->shared_from_this();
    // The upgrade request is read separately so its target and headers can be recorded, and so a
    // refuseStatus answer can be sent in place of the WebSocket accept.
    bhttp::async_read(ws.next_layer(), buf, req, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->relay->record(self->n, [&](FakeRelay::Conn& c) {
        c.target = std::string(self->req.target());
        for (const auto& f : self->req)
          c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      });
      if (int status = self->relay->opts.refuseStatus) return self->refuse(status);
      // The stream owns this callback, so it must not own the session.
      wsSession* raw = self.get();
      self->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping)
          raw->relay->record(raw->n, [](FakeRelay::Conn& c) { ++c.pings; });
      });
      self->ws.async_accept(self->req, [self](beast::error_code ec) {
        if (ec) return;
        self->relay->record(self->n, [](FakeRelay::Conn& c) { c.open = true; });
        bool silent;
        {
          std::lock_guard<std::mutex> l(self->relay->mu);
          silent = self->relay->silent;
        }
        // silent is sampled once here, so SetSilent only affects connections whose accept
        // completes later. A stalled or silent session never reads, so client frames, pings
        // included, pile up in the kernel receive buffer.
        if (self->relay->opts.stall) return self->pongLater();
        if (!silent) self->read();
      });
    });
  }

  void refuse(int status) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->body() = "refused";
    res->prepare_payload();
    auto self = this->shared_from_this();
    bhttp::async_write(ws.next_layer(), *res, [self, res](beast::error_code, size_t) {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws).close(ec);
    });
  }

  void read() {
    auto self = this->shared_from_this();
    ws.async_read(buf, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->relay->record(self->n, [&](FakeRelay::Conn& c) {
          c.open = false;
          // Only a received close frame fills closeCode and closeReason; a reset or a drop just
          // marks the connection closed.
          if (ec == websocket::error::closed) {
            c.closeReceived = true;
            c.closeCode = self->ws.reason().code;
            c.closeReason = std::string(self->ws.reason().reason.data(),
                                        self->ws.reason().reason.size());
          }
        });
        return;
      }
      std::string text = beast::buffers_to_string(self->buf.data());
      // The buffer is emptied after each message so the next read starts fresh; every data message
      // is recorded as a string.
      self->buf.consume(self->buf.size());
      self->relay->record(self->n, [&](FakeRelay::Conn& c) { c.texts.push_back(text); });
      self->read();
    });
  }

  void pongLater() {
    auto self = this->shared_from_this();
    pongs.expires_after(std::chrono::milliseconds(100));
    pongs.async_wait([self](beast::error_code ec) {
      // Checking dropped stops the loop even when the handler was already queued at the moment
      // cancel ran.
      if (ec || self->dropped) return;
      self->send("pong");
      self->pongLater();
    });
  }

  size_t unread() override {
    int pending = 0;
    // Reports the bytes waiting in the kernel receive buffer, the backlog a silent or stalled
    // session builds up; an ioctl failure reports 0.
    if (ioctl(beast::get_lowest_layer(ws).native_handle(), FIONREAD, &pending) != 0) return 0;
    return static_cast<size_t>(pending);
  }

  // Messages are queued because a Beast WebSocket stream allows only one outstanding async_write;
  // only the first queued message starts the chain, and each completion starts the next.
  void send(std::string text) override {
    queue.push_back(std::move(text));
    if (queue.size() == 1) writeNext();
  }

  void writeNext() {
    auto self = this->shared_from_this();
    ws.text(true);
    ws.async_write(net::buffer(queue.front()), [self](beast::error_code ec, size_t) {
      self->queue.pop_front();
      if (!ec && !self->queue.empty()) self->writeNext();
    });
  }

  void drop() override {
    dropped = true;
    pongs.cancel();
    beast::error_code ec;
    // Closing the TCP socket without a close frame makes the peer see an abrupt loss; a pending
    // read then ends with an error, which also marks the connection closed.
    beast::get_lowest_layer(ws).close(ec);
    relay->record(n, [](FakeRelay::Conn& c) { c.open = false; });
  }
};

}  // namespace

void FakeRelay::Impl::accept() {
  Impl* self = this;
  // The conns entry is added before the session starts so each record(n) has a slot; refused and
  // failed handshakes keep their entries too.
  acceptor.async_accept([self](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    size_t n;
    {
      std::lock_guard<std::mutex> l(self->mu);
      n = self->conns.size();
      self->conns.emplace_back();
    }
    std::shared_ptr<session> s;
    if (self->tls) {
      auto w = std::make_shared<wsSession<ssl::stream<tcp::socket>>>(self, n, std::move(sock),
                                                                    *self->tls);
      w->start();
      s = w;
    } else {
      auto w = std::make_shared<wsSession<tcp::socket>>(self, n, std::move(sock));
      w->start();
      s = w;
    }
    {
      std::lock_guard<std::mutex> l(self->mu);
      self->sessions.push_back(s);
    }
    // Accepting is re-armed only after success, so any accept error, including the destructor's
    // close, ends accepting.
    self->accept();
  });
}

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->silent = opts.silent;
  if (opts.tls) {
    // A non-empty message from tn::tls::Load becomes an exception before any socket is opened.
    if (const std::string& err = tn::tls::Load(); !err.empty()) throw std::runtime_error(err);
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(opts.ca.certFile);
    impl_->tls->use_private_key_file(opts.ca.keyFile, ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  // A small window, so that a few hundred kilobytes fill a stalled connection.
  if (opts.stall || opts.silent) impl_->acceptor.set_option(net::socket_base::receive_buffer_size(64 << 10));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Keeps ioc.run alive until the destructor releases it, whatever operations happen to be
  // pending.
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  impl_->accept();
  // The thread holds its own copy of impl_, so the Impl stays alive for as long as run executes.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeRelay::~FakeRelay() {
  // Teardown is posted because the acceptor and sessions are touched only on the I/O thread.
  // Closing the acceptor, dropping every session and releasing the work guard lets run finish, so
  // the join below returns.
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& s : impl->sessions) s->drop();
    impl->sessions.clear();
    impl->work.reset();
  });
  impl_->thread.join();
}

int FakeRelay::port() const { return impl_->port; }

std::string FakeRelay::URL(const std::string& path) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" +
         std::to_string(impl_->port) + path;
}

std::vector<FakeRelay::Conn> FakeRelay::Conns() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->conns;
}

size_t FakeRelay::Count() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->conns.size();
}

void FakeRelay::Send(size_t n, const std::string& text) {
  std::promise<void> done;
  // Captures by reference because this call waits on done before returning; an n with no session
  // does nothing.
  net::post(impl_->ioc, [&] {
    std::shared_ptr<session> s;
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      if (n < impl_->sessions.size()) s = impl_->sessions[n];
    }
    if (s) s->send(text);
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRelay::Drop(size_t n) {
  std::promise<void> done;
  net::post(impl_->ioc, [&] {
    std::shared_ptr<session> s;
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      if (n < impl_->sessions.size()) s = impl_->sessions[n];
    }
    if (s) s->drop();
    done.set_value();
  });
  done.get_future().wait();
}

size_t FakeRelay::Unread(size_t n) const {
  std::promise<size_t> done;
  net::post(impl_->ioc, [&] {
    std::shared_ptr<session> s;
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      if (n < impl_->sessions.size()) s = impl_->sessions[n];
    }
    done.set_value(s ? s->unread() : 0);
  });
  // Blocks until the I/O thread has taken the measurement and returns that figure.
  return done.get_future().get();
}

// Sessions read this only when their WebSocket accept completes, so connections already open keep
// their behaviour.
void FakeRelay::SetSilent(bool silent) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->silent = silent;
}

}  // namespace tn::testing
