// Account service costs on the loop: handing out a live access token (no
// request, no suspension), the QR image of a pairing link, and one state
// change announced to a listener. Each reports the median and p99.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_account/fake_account_server.h"
#include "support/account_service_peer.h"
#include "zorvik/account/qr.h"
#include "zorvik/account/service.h"

namespace {

namespace account = zorvik::account;
namespace loop = zorvik::loop;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// A service signed in at the fake, its account file in a temporary folder.
struct SignedIn {
  zorvik::fake_account::FakeAccountServer fake;
  std::filesystem::path dir;
  loop::Loop lp;
  std::unique_ptr<account::AccountService> service;
  int announced = 0;

  SignedIn() {
    char tmpl[] = "/tmp/zorvik-bench-account-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    account::StoreOptions so;
    so.directory = dir / "account";
    so.protect = account::default_protect(dir / "protect.key");
    so.unprotect = account::default_unprotect(dir / "protect.key");
    account::ServiceOptions o;
    o.dev_email = "bench@example.com";
    o.api = std::make_shared<account::AccountApi>(fake.base_url());
    o.store = std::make_shared<account::AccountStore>(std::move(so));
    o.on_change = [this] { ++announced; };
    service = std::make_unique<account::AccountService>(fake.base_url(), std::move(o));
    lp.run(sign_in(*service));
  }
  ~SignedIn() {
    lp.run(service->close());
    service.reset();
    std::filesystem::remove_all(dir);
  }
  static loop::Task<void> sign_in(account::AccountService& s) {
    loop::Task<void> starting = s.start();
    co_await std::move(starting);
    loop::AnyTask flow = s.sign_in_dev();
    co_await flow;
  }
};

loop::Task<void> tokens(benchmark::State& state, account::AccountService& service) {
  // A call that suspended would let a callback posted before it run.
  auto posted_ran = std::make_shared<bool>(false);
  loop::Loop::current()->post([posted_ran] { *posted_ran = true; });
  loop::Task<std::string> first = service.access_token();
  const std::string token = co_await std::move(first);
  if (*posted_ran || token.empty()) state.SkipWithError("access_token suspended");
  std::vector<double> ns;
  ns.reserve(1 << 16);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    loop::Task<std::string> asking = service.access_token();
    std::string got = co_await std::move(asking);
    ns.push_back(since(t0));
    benchmark::DoNotOptimize(got);
    // Unoptimised builds resume an inline-finished task by a plain call, so
    // the stack would grow without a real suspension now and then.
    if (++n % 256 == 0) co_await loop::sleep(0);
  }
  report(state, ns);
}

void BM_AccessTokenLive(benchmark::State& state) {
  SignedIn s;
  s.lp.run(tokens(state, *s.service));
  if (s.fake.requests_to("/v1/auth/refresh").size() != 0) state.SkipWithError("a token request went out");
}
BENCHMARK(BM_AccessTokenLive);

void BM_QrSvgPairingLink(benchmark::State& state) {
  const std::string link = "murvane://pair?code=abcd-efgh-ijkl-mnopq";  // 40 characters
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(account::qr_svg(link));
    ns.push_back(since(t0));
  }
  state.counters["link_chars"] = static_cast<double>(link.size());
  report(state, ns);
}
BENCHMARK(BM_QrSvgPairingLink);

void BM_SetWithListener(benchmark::State& state) {
  SignedIn s;
  std::vector<double> ns;
  ns.reserve(1 << 16);
  const std::string busy = "remove:dev-1";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    account::AccountServicePeer::set_busy(*s.service, busy);
    ns.push_back(since(t0));
  }
  benchmark::DoNotOptimize(s.announced);
  report(state, ns);
}
BENCHMARK(BM_SetWithListener);

}  // namespace
