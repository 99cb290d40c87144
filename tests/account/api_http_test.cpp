// The account API client over real loopback sockets against the fake
// account service: exact headers, connection failures, time-outs, replay
// rules, TLS, and a dev sign-in followed by a refresh the fake verifies.
#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "zorvik/account/api.h"
#include "zorvik/account/identity.h"
#include "zorvik/app/identity.h"

namespace zorvik::account {
namespace {

using fake_account::FakeAccountServer;
using fake_account::Reply;

// An empty ca leaves ca_file unset, so an https server is then checked against the system store; a
// test that expects its fake to be accepted over TLS has to pass the fake's cert_file().
std::unique_ptr<AccountApi> api_for(const std::string& base, std::optional<std::filesystem::path> ca = {}) {
  ApiOptions o;
  o.ca_file = std::move(ca);
  return std::make_unique<AccountApi>(base, std::move(o));
}

// The error text of a call, "" when it succeeded.
loop::Task<std::string> outcome(loop::Task<ApiReply> call) {
  // Only AccountError is turned into text. Any other exception leaves the coroutine, so an
  // unexpected failure isn't mistaken for an expected error string.
  try {
    co_await std::move(call);
  } catch (const AccountError& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

// Drives the loop until the call has ended and gives the text from outcome. The client is held by
// reference, so it has to stay alive until this returns.
std::string run_call(loop::Loop& lp, AccountApi& api, std::string method, std::string path, RequestOptions o = {}) {
  return lp.run(outcome(api.request(std::move(method), std::move(path), std::move(o))));
}

TEST(AccountApiHttp, SendsExactlyTheseHeaders) {
  FakeAccountServer fake;
  loop::Loop lp;
  // The base ends in a slash here. It must not double up with the path's own slash: the target
  // checked below is "/v1/config", not "//v1/config".
  auto api = api_for(fake.base_url() + "/");
  RequestOptions o;
  o.body = Json{{"email", "a@b.c"}};
  o.token = "tok";
  fake.set_reply("POST /v1/x", Reply::json(200, "{}"));
  EXPECT_EQ(run_call(lp, *api, "POST", "/v1/x", o), "");
  EXPECT_EQ(run_call(lp, *api, "GET", "/v1/config"), "");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(fake.port());
  const std::string agent = std::string(app::NAME) + "/" + std::string(app::VERSION) + " (windows)";
  EXPECT_EQ(reqs[0].headers, (fake_account::HeaderList{{"Host", host},
                                                       {"User-Agent", agent},
                                                       {"Accept", "application/json"},
                                                       {"Authorization", "Bearer tok"},
                                                       {"Content-Type", "application/json"},
                                                       {"Connection", "close"},
                                                       {"Content-Length", "17"}}));
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c"})");
  // Without a token there is no Authorization header, and without a body neither Content-Type nor
  // Content-Length is sent.
  EXPECT_EQ(reqs[1].headers, (fake_account::HeaderList{{"Host", host},
                                                       {"User-Agent", agent},
                                                       {"Accept", "application/json"},
                                                       {"Connection", "close"}}));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].target, "/v1/config");
}

TEST(AccountApiHttp, RefusedPortIsAConnectErrorAfterThreeSends) {
  int port;
  {
    // The fake lives just long enough to be given a port. Once the block ends nothing listens
    // there, while the number stays usable in the address below.
    FakeAccountServer gone;
    port = gone.port();
  }
  // On a virtual clock the pauses between the sends pass without waiting in real time.
  loop::Loop lp({.virtual_time = true});
  auto api = api_for("http://127.0.0.1:" + std::to_string(port));
  const double t0 = lp.time();
  RequestOptions o;
  o.repeatable = true;
  EXPECT_EQ(run_call(lp, *api, "GET", "/v1/config", o), "GET /v1/config: ConnectError: Connection refused");
  // No fake is left to count the sends, so the elapsed time stands in for the count: pauses of 0.5
  // s and 1.5 s add up to 2.0 s, which takes a first send and two retries.
  EXPECT_NEAR(lp.time() - t0, 2.0, 0.2);  // the two pauses of the schedule
}

TEST(AccountApiHttp, HeldAnswerIsAReadTimeoutAndNotReplayed) {
  FakeAccountServer fake;
  Reply held = Reply::json(200, "{}");
  // The fake withholds this answer until release(), so what ends the call is the client's own read
  // deadline.
  held.hold = true;
  fake.set_reply("POST /v1/pair/start", held);
  loop::Loop lp({.virtual_time = true});
  auto api = api_for(fake.base_url());
  const double t0 = lp.time();
  // The client comes in as a parameter, not as a capture. A coroutine keeps its parameters in its
  // frame but reaches captures through the lambda object, which would have to outlive it.
  std::string err = lp.run([](AccountApi& a) -> loop::Task<std::string> {
    try {
      loop::Task<Json> call = a.pair_start(Json::object());
      co_await std::move(call);
    } catch (const NetworkError& e) {
      co_return std::string(e.what());
    }
    co_return std::string();
  }(*api));
  EXPECT_EQ(err, "POST /v1/pair/start: ReadTimeout: timed out");
  // One read deadline and nothing more: a replay would add a pause and a second full wait, far
  // outside the half second allowed.
  EXPECT_NEAR(lp.time() - t0, READ_TIMEOUT_S, 0.5);
  EXPECT_EQ(fake.request_count(), 1u);
  fake.release();
}

// A fake that takes its time in real time (a scripted pause, a slow
// machine) still answers before the deadline on the loop's clock: the clock
// waits for a peer at work, over plain http and over a TLS handshake, and
// does not move at all for an exchange that no timer ends.
TEST(AccountApiHttp, AnAnswerSlowInRealTimeArrivesBeforeItsDeadline) {
  for (bool tls : {false, true}) {
    // These seconds pass on the real clock while the loop runs on virtual time. Each pause is
    // tried with both schemes, four exchanges in all, each with a new fake and loop.
    for (double pause_s : {0.05, 0.3}) {
      SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + std::to_string(pause_s) + " s");
      FakeAccountServer::Options options;
      options.tls = tls;
      FakeAccountServer fake(options);
      Reply slow = Reply::json(200, R"({"supportEmail":"slow@example.com"})");
      slow.delay_s = pause_s;
      fake.set_reply("GET /v1/config", slow);
      loop::Loop lp({.virtual_time = true});
      auto api = api_for(fake.base_url(), tls ? std::optional(fake.cert_file()) : std::nullopt);
      const double t0 = lp.time();
      const std::string got = lp.run([](AccountApi& a) -> loop::Task<std::string> {
        try {
          loop::Task<Json> call = a.config();
          Json config = co_await std::move(call);
          // A missing field gives "", which fails the comparison below just as an error text
          // would.
          co_return config.value("supportEmail", "");
        } catch (const AccountError& e) {
          co_return std::string(e.what());
        }
      }(*api));
      EXPECT_EQ(got, "slow@example.com");
      // Exact equality is meant: the virtual clock moves by jumping to a timer, so even a jump
      // that did no other harm would show here.
      EXPECT_EQ(lp.time(), t0) << "the clock jumped while the fake worked";
      EXPECT_EQ(fake.request_count(), 1u) << "the call was sent again";
    }
  }
}

TEST(AccountApiHttp, CloseAfterReadingAndDropMidAnswer) {
  struct Row {
    Reply reply;
    bool repeatable;
    // Requests the fake must have seen: one when the call may not be repeated, three when the
    // first send is followed by both retries.
    std::size_t sends;
    std::string why;
  };
  Reply close_reply;
  close_reply.close_after_read = true;
  // Leading spaces are legal JSON, so this 202-byte body would parse if it arrived whole. The
  // error can therefore come only from the cut, and the length leaves room to cut inside the body.
  Reply drop = Reply::json(200, std::string(200, ' ') + "{}");
  drop.drop_mid_answer = true;
  const std::string unanswered = "server closed the connection without an answer";
  const std::string cut = "answer cut short";
  std::vector<Row> rows{
      {close_reply, false, 1, unanswered}, {drop, false, 1, cut}, {close_reply, true, 3, unanswered}, {drop, true, 3, cut}};
  for (const auto& row : rows) {
    FakeAccountServer fake;
    fake.set_reply("POST /v1/auth/dev", row.reply);
    loop::Loop lp({.virtual_time = true});
    auto api = api_for(fake.base_url());
    // In both failures the request has already reached the server, so whether it is sent again
    // depends on this mark. A connection failure would be retried without it.
    RequestOptions o;
    o.repeatable = row.repeatable;
    o.body = Json::object();
    EXPECT_EQ(run_call(lp, *api, "POST", "/v1/auth/dev", o), "POST /v1/auth/dev: RemoteProtocolError: " + row.why);
    EXPECT_EQ(fake.request_count(), row.sends);
  }
}

TEST(AccountApiHttp, NoPooledConnectionCostsANonRepeatableCall) {
  // The fake closes every connection after its answer; a pooled client
  // would fail the second sign-in at once.
  FakeAccountServer fake;
  loop::Loop lp;
  fake.set_reply("POST /v1/pair/start", Reply::json(200, R"({"pairingId":"p","pollSecret":"s","code":"ABCD1234"})"));
  auto api = api_for(fake.base_url());
  DeviceIdentity id = DeviceIdentity::generate();
  // Neither call is replayed after an interrupted exchange, so a dead connection taken from a pool
  // would surface as an exception out of lp.run instead of being hidden by a retry.
  lp.run([](AccountApi& a, Json device) -> loop::Task<void> {
    loop::Task<Json> first = a.auth_dev("a@example.com", device);
    Json s1 = co_await std::move(first);
    loop::Task<Json> second = a.pair_start(device);
    co_await std::move(second);
    loop::Task<Json> third = a.auth_dev("b@example.com", device);
    Json s3 = co_await std::move(third);
    // Both sign-ins send the same device description, yet the fake gives each its own device id.
    // Different ids show that the second session is a new answer.
    EXPECT_NE(s1["deviceId"], s3["deviceId"]);
  }(*api, id.device_info()));
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST(AccountApiHttp, HttpsWithTheTestCaAndWithout) {
  FakeAccountServer::Options tls;
  tls.tls = true;
  FakeAccountServer fake(tls);
  loop::Loop lp({.virtual_time = true});
  // This first call shows that the server and its certificate work, so the later failure can be
  // put down to the missing CA file.
  auto trusted = api_for(fake.base_url(), fake.cert_file());
  EXPECT_EQ(run_call(lp, *trusted, "GET", "/v1/config"), "");
  EXPECT_EQ(fake.request_count(), 1u);
  // Against the system store the self-signed certificate fails the TLS
  // set-up: a connection failure, retried on the schedule.
  auto untrusted = api_for(fake.base_url());
  // The call is not marked repeatable, but a failed TLS set-up counts as a connection failure and
  // is retried anyway. Virtual time makes those pauses free.
  EXPECT_EQ(run_call(lp, *untrusted, "GET", "/v1/config"),
            "GET /v1/config: ConnectError: certificate verify failed (SSL routines)");
  EXPECT_EQ(fake.request_count(), 1u);  // no request ever reached it
}

// A name that reaches the server but that its certificate does not carry
// fails the host-name check (the certificate is for 127.0.0.1 only).
TEST(AccountApiHttp, ANameTheCertificateLacksFailsTheCheck) {
  FakeAccountServer::Options tls;
  tls.tls = true;
  tls.cert_names = "IP:127.0.0.1";
  FakeAccountServer fake(tls);
  loop::Loop lp({.virtual_time = true});
  // The control case: same server, same CA file, and an address the certificate does carry. It
  // leaves the host name as the one difference in the second call.
  auto by_address = api_for(fake.base_url(), fake.cert_file());
  EXPECT_EQ(run_call(lp, *by_address, "GET", "/v1/config"), "");
  auto by_name = api_for("https://localhost:" + std::to_string(fake.port()), fake.cert_file());
  const std::string err = run_call(lp, *by_name, "GET", "/v1/config");
  // rfind with position 0 tests for a prefix. Together with the next check it pins the error kind
  // and the cause and leaves the rest of the wording open.
  EXPECT_EQ(err.rfind("GET /v1/config: ConnectError: ", 0), 0u) << err;
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
  EXPECT_EQ(fake.request_count(), 1u) << "only the call by address reached it";
}

// Interim heads (a proxy's 100 Continue, a CDN's 103 Early Hints) are
// skipped up to a bound; the final answer is the one read.
TEST(AccountApiHttp, InterimAnswersBeforeTheFinalOne) {
  struct Row {
    std::vector<int> interim;
    std::string outcome;
  };
  // The bound is eight: eight interim heads are skipped and the ninth ends the call. A 101 is no
  // interim head to skip: it fails even when it comes alone, since the client never asked to
  // switch protocols.
  const Row rows[] = {
      {{100}, ""},
      {{103}, ""},
      {{100, 103, 103}, ""},
      {std::vector<int>(8, 100), ""},
      {std::vector<int>(9, 103), "POST /v1/auth/dev: RemoteProtocolError: too many interim answers"},
      {{101}, "POST /v1/auth/dev: RemoteProtocolError: unasked protocol switch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interim.size());
    FakeAccountServer fake;
    Reply how;
    how.interim = row.interim;
    // The fake still handles the sign-in itself and puts the interim heads in front of its answer,
    // which is why it has a registered device to compare with below.
    fake.push_served("POST /v1/auth/dev", how);
    loop::Loop lp({.virtual_time = true});
    auto api = api_for(fake.base_url());
    DeviceIdentity id = DeviceIdentity::generate();
    std::string device_id;
    const std::string err = lp.run([](AccountApi& a, Json device, std::string& out) -> loop::Task<std::string> {
      try {
        loop::Task<Json> call = a.auth_dev("a@example.com", std::move(device));
        Json session = co_await std::move(call);
        out = session.value("deviceId", "");
      } catch (const AccountError& e) {
        co_return std::string(e.what());
      }
      co_return std::string();
    }(*api, id.device_info(), device_id));
    EXPECT_EQ(err, row.outcome);
    if (row.outcome.empty()) {
      // Matching ids prove that the body read was the one of the final answer. A sign-in that
      // registered nothing makes at(0) throw.
      EXPECT_EQ(device_id, fake.devices().at(0).device_id);
    }
  }
}

TEST(AccountApiHttp, StoppedListenerRefuses) {
  FakeAccountServer fake;
  // The fake object stays alive and just stops accepting, unlike the destroyed one in the
  // refused-port test; the client must report both in the same words.
  fake.stop_listening();
  loop::Loop lp({.virtual_time = true});
  auto api = api_for(fake.base_url());
  EXPECT_EQ(run_call(lp, *api, "GET", "/v1/config"), "GET /v1/config: ConnectError: Connection refused");
}

TEST(AccountApiHttp, DevSignInThenARefreshTheFakeVerifies) {
  FakeAccountServer::Options tls;
  tls.tls = true;
  FakeAccountServer fake(tls);
  loop::Loop lp;
  auto api = api_for(fake.base_url(), fake.cert_file());
  DeviceIdentity id = DeviceIdentity::generate();
  lp.run([](AccountApi& a, const DeviceIdentity& id) -> loop::Task<void> {
    loop::Task<Json> signing_in = a.auth_dev("dev@example.com", id.device_info());
    Json s = co_await std::move(signing_in);
    const std::string device_id = s["deviceId"], refresh = s["refreshToken"];
    // The server judges ts by its own clock, so the measured offset is added to local time. The
    // cast drops the fraction, and the same whole number has to go into both the request and the
    // signature.
    const auto ts = static_cast<std::int64_t>(loop::wall_clock() + a.clock_skew());
    loop::Task<Json> refreshing = a.auth_refresh(device_id, refresh, ts, id.refresh_signature(device_id, refresh, ts));
    Json r = co_await std::move(refreshing);
    EXPECT_NE(r["refreshToken"], refresh);
    // The old token is gone, and a bad signature is refused.
    bool refused = false;
    try {
      // The new token is sent with a signature made over the old one. Device id and timestamp
      // still agree, so the token alone makes the signature wrong.
      loop::Task<Json> again = a.auth_refresh(device_id, r["refreshToken"], ts, id.refresh_signature(device_id, refresh, ts));
      co_await std::move(again);
    } catch (const ApiError& e) {
      refused = e.code() == "bad_signature" && e.status() == 401;
    }
    EXPECT_TRUE(refused);
  }(*api, id));
  auto checks = fake.refresh_checks();
  // One check for each refresh call: the refused one was not sent again.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].ok);
  EXPECT_EQ(checks[1].why, "bad_signature");
}

}  // namespace
}  // namespace zorvik::account
