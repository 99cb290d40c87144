#include "zorvik/control/server_http_session.h"

#include <array>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/control/server_gate.h"
#include "zorvik/control/server_pages.h"
#include "zorvik/control/server_hub.h"
#include "zorvik/loop/asio.h"
#include "zorvik/net/http.h"

namespace zorvik::control {
namespace {

// The outcome of reading the request head: failures of the request's own
// (over the bound, unparsable) are answered; the others are not.
loop::Task<net::IoResult> read_header(net::HttpStream& stream) {
  net::HttpLimits limits;
  limits.header_bytes = REQUEST_HEAD_MAX_BYTES;
  co_return co_await stream.read_request_header(limits);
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
  Impl(std::shared_ptr<ServerHub> s, RawConnection conn)
      : hub(std::move(s)),
        v6(conn.v6()),
        stream(*loop::Loop::current(), conn.take(), v6) {}

  std::shared_ptr<ServerHub> hub;
  bool v6;
  net::HttpStream stream;
};

namespace {

// Bytes of a refused request read and thrown away after the answer.
constexpr std::size_t DRAIN_MAX_BYTES = 1024 * 1024;

// Reads what the client still sends, until it closes, DRAIN_MAX_BYTES or
// HEADER_DEADLINE_S: closing on unread bytes would reset the connection,
// and the client could lose the answer before reading it.
loop::Task<void> drain(int fd, bool v6) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket sock(loop::executor(*loop::Loop::current()), v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                             fd);
  std::array<char, 16384> sink;
  std::size_t total = 0;
  auto reads = [&]() -> loop::Task<void> {
    while (total < DRAIN_MAX_BYTES) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(loop::use_task));
      if (ec) co_return;
      total += n;
    }
  };
  bool cancelled = false;
  try {
    auto bounded = loop::timeout(HEADER_DEADLINE_S, reads());
    co_await std::move(bounded);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  if (cancelled) throw loop::Cancelled();
}

// Writes the answer (bounded by HEADER_DEADLINE_S) and closes the connection.
loop::Task<void> answer_and_close(HttpSession::Impl& im, HttpAnswer answer, bool refused = false) {
  net::HttpResponseMessage res;
  res.status = answer.status;
  res.headers = std::move(answer.headers);
  res.headers.emplace_back("Connection", "close");
  res.body = std::move(answer.body);
  bool cancelled = false;
  try {
    auto write = loop::timeout(HEADER_DEADLINE_S, write_answer(im.stream, res));
    co_await std::move(write);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  im.stream.shutdown_send();
  if (refused && !cancelled) {
    const int fd = im.stream.release();
    auto drained = drain(fd, im.v6);
    co_await std::move(drained);
    co_return;
  }
  im.stream.close();
  if (cancelled) throw loop::Cancelled();
}

}  // namespace

HttpSession::HttpSession(std::shared_ptr<ServerHub> hub, RawConnection conn)
    : _impl(std::make_unique<Impl>(std::move(hub), std::move(conn))) {}

HttpSession::~HttpSession() = default;

loop::Task<void> HttpSession::run() {
  Impl& im = *_impl;
  auto hub = im.hub;
  auto log = server_log();

  bool cancelled = false;
  net::IoResult got;
  try {
    auto read = loop::timeout(HEADER_DEADLINE_S, read_header(im.stream));
    got = co_await std::move(read);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (const loop::TimeoutError&) {
    // A request that never came whole: there is nobody to answer.
    got.failure = net::IoFailure::eof;
  }
  if (cancelled) throw loop::Cancelled();
  if (!got.ok()) {
    if (got.failure != net::IoFailure::header_limit && got.failure != net::IoFailure::bad_message) co_return;
    // A browser shows this answer; without one it shows only a failed load.
    const bool too_large = got.failure == net::IoFailure::header_limit;
    log->warn("request refused: {}", too_large ? "headers too large" : "unparsable request");
    HttpAnswer refusal = too_large ? plain_answer(431, "request header fields too large") : plain_answer(400, "bad request");
    co_await answer_and_close(im, std::move(refusal), true);
    co_return;
  }

  const net::HttpRequestMessage head = im.stream.request();
  HttpRequest request = to_request(head);
  // The target and the handshake are never logged: the target of an
  // upgrade carries the control token.
  GateVerdict verdict = gate(request, hub->bound_port(), hub->host(), hub->token());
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
        // A client may send its first frames without waiting for the
        // handshake answer: what the stream read past the head goes along.
        std::string early = im.stream.take_buffered();
        RawConnection conn(im.stream.release(), im.v6);
        auto session = std::make_shared<WebSocketSession>(hub, std::move(conn), std::move(request), std::move(early));
        co_await session->run();
        co_return;
      } else {
        try {
          answer = serve_page(hub->ui_dir(), request.target, hub->token());
        } catch (const std::exception&) {
          log_current_exception(*log, LogLevel::ERROR, "panel file could not be served");
          answer = plain_answer(500, "internal server error");
        }
      }
  }

  co_await answer_and_close(im, std::move(answer));
}

}  // namespace zorvik::control
