// Account client costs: a refresh signature, sealing and opening the account
// record, and one API round trip over loopback http and https (against the
// fake account service). Each reports the median and p99 of its iterations.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_account/fake_account_server.h"
#include "zorvik/account/api.h"
#include "zorvik/account/dpapi.h"
#include "zorvik/account/identity.h"
#include "zorvik/platform/protected_data.h"

namespace {

namespace account = zorvik::account;
namespace loop = zorvik::loop;
using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place. No samples means no counters, and an even count takes the
// upper of the two middle values as the median.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // With 200 samples the index is 198, the second slowest.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> us;
  // Room for 65536 samples keeps reallocation rare. The end time is read before push_back runs, so
  // growth never enters a sample, only the library's own timing.
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}

void BM_RefreshSignature(benchmark::State& state) {
  account::DeviceIdentity id = account::DeviceIdentity::generate();
  std::int64_t ts = 1700000000;
  // The timestamp advances on each call, so no two signatures cover the same input.
  timed(state, [&] { benchmark::DoNotOptimize(id.refresh_signature("dev-123456", "rt-abcdefghijklmnop", ts++)); });
}
BENCHMARK(BM_RefreshSignature);

void BM_ProtectUnprotect300(benchmark::State& state) {
  // mkdtemp replaces the X's in place, which is why this is a writable array and not a pointer to
  // a literal.
  char dir[] = "/tmp/zorvik-bench-XXXXXX";
  if (!::mkdtemp(dir)) return;
  const std::filesystem::path key = std::filesystem::path(dir) / "protect.key";
  const std::string data(300, 'x');
  // One sample covers both directions. Opening needs the same entropy and key path that sealed the
  // blob.
  timed(state, [&] {
    std::string blob = zorvik::platform::protect_data(data, account::ENTROPY, key);
    benchmark::DoNotOptimize(zorvik::platform::unprotect_data(blob, account::ENTROPY, key));
  });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProtectUnprotect300);

// Server, client and loop are built once, before timing starts. The server is declared before the
// client and the loop, so it outlives both.
void round_trip(benchmark::State& state, bool tls) {
  zorvik::fake_account::FakeAccountServer::Options o;
  o.tls = tls;
  zorvik::fake_account::FakeAccountServer fake(o);
  account::ApiOptions api_options;
  if (tls) api_options.ca_file = fake.cert_file();
  account::AccountApi api(fake.base_url(), api_options);
  loop::Loop lp;
  timed(state, [&] { benchmark::DoNotOptimize(lp.run(api.config())); });
}

void BM_RequestRoundTripHttp(benchmark::State& state) { round_trip(state, false); }
void BM_RequestRoundTripHttps(benchmark::State& state) { round_trip(state, true); }
BENCHMARK(BM_RequestRoundTripHttp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestRoundTripHttps)->Unit(benchmark::kMicrosecond);

}  // namespace
