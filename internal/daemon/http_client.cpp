// One HTTP/1.1 exchange with the local daemon. Loopback calls never go
// through a proxy, so nothing here looks at proxy settings.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "internal/daemon/http.hpp"

namespace tn::daemon::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string hostPort(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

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
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Exchange x(ioc, deadline);
  std::string addr = hostPort(host, port);

  x.req.method_string(method);
  x.req.target(target);
  x.req.version(11);
  x.req.set(bhttp::field::host, addr);
  for (const auto& h : headers) x.req.set(h.name, h.value);
  if (body) {
    x.req.body() = *body;
    x.req.prepare_payload();
  }
  x.parser.emplace();
  x.parser->body_limit(boost::none);
  if (method == "HEAD") x.parser->skip(true);

  // The resolver has no deadline of its own: a timer cancels it.
  net::steady_timer resolveTimer(ioc, deadline);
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
        resolveTimer.cancel();
        if (ec) {
          x.ec = ec;
          return;
        }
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
              if (x.parser->is_done()) return;
              x.stream.expires_at(deadline);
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
  bool timeout_hit = x.timedOut || x.ec == beast::error::timeout ||
                     x.ec == net::error::timed_out;
  error->timeout = timeout_hit;
  std::string why = timeout_hit ? "i/o timeout" : x.ec.message();
  error->text = x.stage + ": " + why;
  return false;
}

}  // namespace tn::daemon::http
