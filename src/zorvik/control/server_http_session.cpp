#include "zorvik/control/server_http_session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "zorvik/control/server_gate.h"
#include "zorvik/control/server_pages.h"
#include "zorvik/control/server_state.h"
#include "zorvik/loop/asio.h"

namespace zorvik::control {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

loop::Task<void> read_header(beast::tcp_stream& stream, beast::flat_buffer& buf,
                             http::request_parser<http::empty_body>& parser) {
  co_await http::async_read_header(stream, buf, parser, loop::use_task);
}

loop::Task<void> write_answer(beast::tcp_stream& stream, http::response<http::string_body>& res) {
  co_await http::async_write(stream, res, loop::use_task);
}

HttpRequest to_request(const http::request<http::empty_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace

struct HttpSession::Impl {
  Impl(std::shared_ptr<ServerState> s, RawConnection conn)
      : state(std::move(s)),
        v6(conn.v6()),
        stream(tcp::socket(loop::executor(*loop::Loop::current()), conn.v6() ? tcp::v6() : tcp::v4(), conn.take())) {}

  std::shared_ptr<ServerState> state;
  bool v6;
  beast::tcp_stream stream;
};

HttpSession::HttpSession(std::shared_ptr<ServerState> state, RawConnection conn)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(conn))) {}

HttpSession::~HttpSession() = default;

loop::Task<void> HttpSession::run() {
  Impl& im = *impl_;
  auto state = im.state;
  auto log = server_log();

  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  bool cancelled = false;
  bool have_request = false;
  try {
    auto read = loop::timeout(HEADER_DEADLINE_S, read_header(im.stream, buf, parser));
    co_await std::move(read);
    have_request = true;
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
    // A request that never came whole, or could not be parsed: there is
    // nobody to answer.
  }
  if (cancelled) throw loop::Cancelled();
  if (!have_request) co_return;

  HttpRequest request = to_request(parser.get());
  // The target and the handshake are never logged: the target of an
  // upgrade carries the control token.
  GateVerdict verdict = gate(request, state->_bound_port, state->host, state->token);
  HttpAnswer answer;
  switch (verdict.kind) {
    case GateVerdict::refuse_host:
      log->warn("{}", verdict.log_line);
      answer = plain_answer(403, "forbidden");
      break;
    default:
      if (parser.get().method() != http::verb::get) {
        answer = plain_answer(405, "method not allowed");
        answer.headers.emplace_back("Allow", "GET");
      } else if (verdict.kind == GateVerdict::refuse_origin) {
        log->warn("{}", verdict.log_line);
        answer = plain_answer(403, "forbidden");
      } else if (verdict.kind == GateVerdict::refuse_token) {
        answer = plain_answer(403, "forbidden");
      } else if (verdict.kind == GateVerdict::upgrade) {
        // A WebSocket client waits for the handshake answer before it sends
        // a frame, so nothing after the request is in `buf`.
        RawConnection conn(im.stream.release_socket().release(), im.v6);
        auto session = std::make_shared<WebSocketSession>(state, std::move(conn), std::move(request));
        co_await session->run();
        co_return;
      } else {
        try {
          answer = serve_page(state->ui_dir, request.target, state->token);
        } catch (const std::exception&) {
          log_current_exception(*log, LogLevel::ERROR, "panel file could not be served");
          answer = plain_answer(500, "internal server error");
        }
      }
  }

  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<http::status>(answer.status));
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.insert(http::field::connection, "close");
  res.body() = std::move(answer.body);
  try {
    auto write = loop::timeout(HEADER_DEADLINE_S, write_answer(im.stream, res));
    co_await std::move(write);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  beast::error_code ec;
  im.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  im.stream.socket().close(ec);
  if (cancelled) throw loop::Cancelled();
}

}  // namespace zorvik::control
