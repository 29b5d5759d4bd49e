// One HTTP/1.1 exchange with the local daemon. Loopback calls never go
// through a proxy, so nothing here looks at proxy settings.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <optional>
#include <vector>

#include "internal/daemon/http.hpp"

namespace tn::daemon::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Performs one HTTP/1.1 request to host:port over a new TCP connection, either buffering the whole
// answer (RoundTrip) or handing it over piece by piece (StreamRoundTrip). Each call builds its own
// io_context and runs it on the calling thread, so every completion handler has run before the
// call returns; that is why handlers may capture locals by reference. Both paths use hostPort for
// the Host header and error text, keep a stage string naming the step under way, and report a
// Beast timeout as "i/o timeout" with error->timeout set.
std::string hostPort(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Shared state of one RoundTrip's chained handlers. ec holds the error of the step that failed and
// stopped the chain, and stage names that step. gotHeader records that an answer arrived, which
// alone decides success even when the body read later fails.
struct Exchange {
  Exchange(net::io_context& ioc, std::chrono::steady_clock::time_point deadline)
      : resolver(ioc), stream(ioc), deadline(deadline) {}
  tcp::resolver resolver;
  beast::tcp_stream stream;
  std::chrono::steady_clock::time_point deadline;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bhttp::request<bhttp::string_body> req;
  beast::error_code ec;
  std::string stage;
  bool gotHeader = false;
  bool timedOut = false;
};

}  // namespace

bool RoundTrip(const std::string& host, int port, const std::string& method,
               const std::string& target, const std::vector<Header>& headers,
               const std::string* body, std::chrono::milliseconds timeout, ClientResponse* out,
               TransportError* error) {
  net::io_context ioc;
  // One absolute deadline is applied again before each step, so connect, write, header and body
  // together share the timeout instead of each getting it anew.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Exchange x(ioc, deadline);
  std::string addr = hostPort(host, port);

  x.req.method_string(method);
  x.req.target(target);
  x.req.version(11);
  x.req.set(bhttp::field::host, addr);
  // Caller headers are set after Host, and set replaces a field, so a caller-supplied Host wins.
  for (const auto& h : headers) x.req.set(h.name, h.value);
  if (body) {
    x.req.body() = *body;
    // Sets Content-Length from the copied body; with a null body this code adds no framing header.
    x.req.prepare_payload();
  }
  x.parser.emplace();
  // No cap on the answer's size. A HEAD answer is parsed as bodiless, since any Content-Length on
  // it describes a body that is never sent.
  x.parser->body_limit(boost::none);
  if (method == "HEAD") x.parser->skip(true);

  // The resolver has no deadline of its own: a timer cancels it.
  net::steady_timer resolveTimer(ioc, deadline);
  // Acts only when the deadline passes first; the cancel issued from the resolve handler arrives
  // as an error and does nothing.
  resolveTimer.async_wait([&](beast::error_code ec) {
    if (!ec) {
      x.timedOut = true;
      x.resolver.cancel();
    }
  });
  x.stage = "dial tcp " + addr;
  x.resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service,
      [&](beast::error_code ec, tcp::resolver::results_type results) {
        // Cancelling the timer also lets ioc.run return when the chain ends, instead of idling
        // until the deadline.
        resolveTimer.cancel();
        if (ec) {
          x.ec = ec;
          return;
        }
        // From here the stream's own expiry enforces the deadline; an expired operation fails with
        // beast::error::timeout.
        x.stream.expires_at(deadline);
        x.stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            x.ec = ec;
            x.stage = "dial tcp " + addr + ": connect";
            return;
          }
          x.stage = method + " http://" + addr + target;
          x.stream.expires_at(deadline);
          bhttp::async_write(x.stream, x.req, [&](beast::error_code ec, size_t) {
            if (ec) {
              x.ec = ec;
              return;
            }
            x.stream.expires_at(deadline);
            bhttp::async_read_header(x.stream, x.buffer, *x.parser, [&](beast::error_code ec,
                                                                         size_t) {
              if (ec) {
                x.ec = ec;
                return;
              }
              x.gotHeader = true;
              // A header-only answer, such as one to HEAD or with zero length, is already
              // complete.
              if (x.parser->is_done()) return;
              x.stream.expires_at(deadline);
              // A failure here is ignored: gotHeader is already set, so the call succeeds with
              // whatever body the parser holds.
              bhttp::async_read(x.stream, x.buffer, *x.parser,
                                [&](beast::error_code ec, size_t) { (void)ec; });
            });
          });
        });
      });
  ioc.run();

  if (x.gotHeader) {
    out->status = static_cast<int>(x.parser->get().result_int());
    out->body = std::move(x.parser->get().body());
    return true;
  }
  // Resolver cancellation shows up as timedOut, stream expiry as beast::error::timeout and a
  // system connect timeout as timed_out; all three read as "i/o timeout".
  bool timeout_hit = x.timedOut || x.ec == beast::error::timeout ||
                     x.ec == net::error::timed_out;
  error->timeout = timeout_hit;
  std::string why = timeout_hit ? "i/o timeout" : x.ec.message();
  error->text = x.stage + ": " + why;
  return false;
}

bool StreamRoundTrip(const std::string& host, int port, const std::string& method,
              const std::string& target, const std::vector<Header>& headers,
              const std::string* body, std::chrono::milliseconds timeout,
              std::chrono::milliseconds headerTimeout,
              const std::function<void(const StreamedAnswer&)>& onHeaders,
              const std::function<void(std::string_view)>& onBody, TransportError* error,
              std::string* bodyError) {
  using clock = std::chrono::steady_clock;
  // Each step starts one operation and then run() drives it to completion, which makes the
  // sequence behave synchronously with one error code.
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  const auto now = clock::now();
  const auto none = clock::time_point::max();
  const auto overall = timeout.count() > 0 ? now + timeout : none;
  // With timeout 30000 ms and headerTimeout 5000 ms, headers must arrive within 5 s and the body
  // by 30 s. With timeout 0 and headerTimeout 5000 ms, overall is none and head is now+5 s. With
  // both 0 the stream never expires.
  const auto head = headerTimeout.count() > 0 ? std::min(overall, now + headerTimeout) : overall;
  auto expire = [&](clock::time_point t) {
    if (t == none) {
      stream.expires_never();
    } else {
      stream.expires_at(t);
    }
  };
  beast::error_code ec;
  auto run = [&] {
    ioc.run();
    // Once a run has run out of work the context counts as stopped, and without restart the next
    // run would return at once.
    ioc.restart();
  };
  auto why = [](const beast::error_code& ec) {
    return ec == beast::error::timeout ? std::string("i/o timeout") : ec.message();
  };
  std::string addr = hostPort(host, port);
  auto fail = [&](const std::string& stage) {
    error->timeout = ec == beast::error::timeout;
    error->text = stage + ": " + why(ec);
    return false;
  };

  tcp::resolver resolver(ioc);
  // Resolution is synchronous and outside any deadline; numeric_service keeps the port from being
  // looked up as a service name.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return fail("dial tcp " + addr);
  // A tcp_stream keeps its expiry until it is changed, so this one setting covers connect, write
  // and the header read.
  expire(head);
  stream.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
  run();
  if (ec) return fail("dial tcp " + addr + ": connect");

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, addr);
  for (const auto& h : headers) req.set(h.name, h.value);
  if (body) {
    req.body() = *body;
    req.prepare_payload();
  }
  std::string stage = method + " http://" + addr + target;
  bhttp::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; });
  run();
  if (ec) return fail(stage);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  if (method == "HEAD") parser.skip(true);
  bhttp::async_read_header(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
  run();
  if (ec) return fail(stage);

  StreamedAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get())
    answer.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  // onHeaders runs before any body byte is read.
  onHeaders(answer);

  // The body may run until the overall deadline; the header deadline no longer applies.
  expire(overall);
  std::vector<char> piece(32768);
  while (!parser.is_done()) {
    // Each pass points the buffer_body at piece, and the parser lowers size by what it writes:
    // with size 32768 and 1000 bytes arriving, size drops to 31768 and got is 1000.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    run();
    // need_buffer only means piece is full; the next pass supplies fresh space.
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = piece.size() - parser.get().body().size;
    // Bytes read before a failure still reach onBody, because ec is checked only afterwards.
    if (got) onBody(std::string_view(piece.data(), got));
    if (ec) {
      *bodyError = why(ec);
      break;
    }
  }
  // True once headers were delivered, even when the body broke off; *bodyError is the only sign of
  // that.
  return true;
}

}  // namespace tn::daemon::http
