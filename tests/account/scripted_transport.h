/*
 * Stands in for the network in client tests. Outcomes are queued through push, directly or by way
 * of answer and fail, and send takes them oldest first, returning a response or throwing
 * TransportError. The script and the record have no lock, so both belong to the loop's thread.
 */
#pragma once
// A transport that plays a script of answers and failures and records each
// request with the loop time at which it was sent.
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "zorvik/account/transport.h"
#include "zorvik/loop/loop.h"

namespace zorvik::account::testing {

class ScriptedTransport final : public HttpTransport {
 public:
  using Outcome = std::variant<HttpResponse, TransportFailure>;
  struct Sent {
    HttpRequest request;
    double at = 0.0;
  };

  void push(Outcome o) { script_.push_back(std::move(o)); }
  void answer(int status, std::string body = {}, Headers headers = {}, std::string reason = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.reason = std::move(reason);
    push(std::move(r));
  }
  void fail(TransportFailure kind, int times = 1) {
    for (int i = 0; i < times; ++i) push(kind);
  }
  const std::vector<Sent>& sent() const { return sent_; }

  loop::Task<HttpResponse> send(HttpRequest request) override {
    // Recorded before the first suspension and before the script is looked at, so a request that
    // fails, or finds the script empty, still shows in sent().
    sent_.push_back({request, loop::monotonic()});
    co_await loop::sleep(0);
    if (script_.empty()) throw TransportError(TransportFailure::ConnectError, "script ran out");
    Outcome o = std::move(script_.front());
    script_.pop_front();
    if (auto* kind = std::get_if<TransportFailure>(&o)) throw TransportError(*kind, "scripted");
    co_return std::get<HttpResponse>(std::move(o));
  }

 private:
  std::deque<Outcome> script_;
  std::vector<Sent> sent_;
};

}  // namespace zorvik::account::testing
