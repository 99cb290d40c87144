#include "zorvik/control/server_http_session.h"

#include <stdexcept>

#include "zorvik/control/server_gate.h"
#include "zorvik/control/server_pages.h"
#include "zorvik/control/server_state.h"
#include "zorvik/net/http.h"

namespace zorvik::control {
namespace {

// A failed read ends the task with an error: there is nobody to answer.
loop::Task<void> read_header(net::HttpStream& stream) {
  const net::IoResult r = co_await stream.read_request_header();
  if (!r.ok()) throw std::runtime_error(r.message);
}

loop::Task<void> write_answer(net::HttpStream& stream, const net::HttpResponseMessage& res) {
  const net::IoResult r = co_await stream.write(res);
  if (!r.ok()) throw std::runtime_error(r.message);
}

HttpRequest to_request(const net::HttpRequestMessage& req) {
  HttpRequest out;
  out.method = req.method;
  out.target = req.target;
  out.version = req.version;
  out.headers = req.headers;
  return out;
}

}  // namespace

struct HttpSession::Impl {
  Impl(std::shared_ptr<ServerState> s, RawConnection conn)
      : state(std::move(s)),
        v6(conn.v6()),
        stream(*loop::Loop::current(), conn.take(), v6) {}

  std::shared_ptr<ServerState> state;
  bool v6;
  net::HttpStream stream;
};

HttpSession::HttpSession(std::shared_ptr<ServerState> state, RawConnection conn)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(conn))) {}

HttpSession::~HttpSession() = default;

loop::Task<void> HttpSession::run() {
  Impl& im = *impl_;
  auto state = im.state;
  auto log = server_log();

  bool cancelled = false;
  bool have_request = false;
  try {
    auto read = loop::timeout(HEADER_DEADLINE_S, read_header(im.stream));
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

  const net::HttpRequestMessage head = im.stream.request();
  HttpRequest request = to_request(head);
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
      if (head.method != "GET") {
        answer = plain_answer(405, "method not allowed");
        answer.headers.emplace_back("Allow", "GET");
      } else if (verdict.kind == GateVerdict::refuse_origin) {
        log->warn("{}", verdict.log_line);
        answer = plain_answer(403, "forbidden");
      } else if (verdict.kind == GateVerdict::refuse_token) {
        answer = plain_answer(403, "forbidden");
      } else if (verdict.kind == GateVerdict::upgrade) {
        // A WebSocket client waits for the handshake answer before it sends
        // a frame, so nothing after the request is in the stream's buffer.
        RawConnection conn(im.stream.release(), im.v6);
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

  net::HttpResponseMessage res;
  res.status = answer.status;
  res.headers = std::move(answer.headers);
  res.headers.emplace_back("Connection", "close");
  res.body = std::move(answer.body);
  try {
    auto write = loop::timeout(HEADER_DEADLINE_S, write_answer(im.stream, res));
    co_await std::move(write);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  im.stream.shutdown_send();
  im.stream.close();
  if (cancelled) throw loop::Cancelled();
}

}  // namespace zorvik::control
