// The account service's sign-in flows against the fake account service in
// virtual time: developer sign-in and its failures, phone pairing with its
// poll schedule, expiry and refusals (times read from the fake's records),
// and flows that replace or cancel each other.
#include <gtest/gtest.h>

#include "account/log_capture.h"
#include "account/service_rig.h"
#include "zorvik/account/qr.h"

namespace zorvik::account {
namespace {

using fake_account::Reply;
using testing::Peer;
using testing::Rig;

// Runs the loop until the flow has ended, however it ended. A cancelled flow does not throw here;
// tests read that from flow.cancelled() afterwards.
void finish(Rig& r, const loop::AnyTask& flow) { r.run(Rig::wait(flow)); }

// Starts pairing and runs until the offer is published.
loop::AnyTask pair(Rig& r) {
  // The pairing record is published first with an empty code, so the wait is for the code and not
  // just for the record. EXPECT is used because ASSERT cannot return from a function that has a
  // value to give back.
  loop::AnyTask flow = r.svc().start_pairing();
  EXPECT_TRUE(r.until([&] { return r.state().pairing && !r.state().pairing->code.empty(); }));
  return flow;
}

// The gaps between the fake's polls, in seconds.
std::vector<double> poll_gaps(const Rig& r) {
  auto polls = r.fake.requests_to("/v1/pair/poll");
  std::vector<double> gaps;
  // Starts at the second poll, so N polls give N - 1 gaps and a single poll gives none.
  for (std::size_t i = 1; i < polls.size(); ++i) gaps.push_back(polls[i].at - polls[i - 1].at);
  return gaps;
}

// Compares only the first want.size() gaps, as more polls may have arrived meanwhile. A failed
// ASSERT leaves this helper but not the calling test.
void expect_gaps(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_GE(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.05) << "gap " << i;
}

TEST(AccountFlows, DevSignInAndOneProfileReadAfterIt) {
  Rig r;
  r.start();
  // Lets the work begun by start end first, so that the statuses collected below belong to the
  // sign-in alone.
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  std::vector<std::string> statuses;
  r.on_change = [&] { statuses.push_back(r.state().status); };
  finish(r, r.svc().sign_in_dev());
  EXPECT_EQ(statuses.front(), "signing_in");
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().email, "dev@example.com");
  EXPECT_EQ(r.state().balanceMs, 600000);
  // The profile read is background work that outlasts the flow, so it is counted only once no task
  // is left.
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  EXPECT_EQ(r.count("/v1/me"), 1u);
  EXPECT_EQ(r.on_file().email, "dev@example.com");
  EXPECT_TRUE(r.on_file().has_session());
}

TEST(AccountFlows, FailuresEndSignedOutWithTheirCode) {
  struct Case {
    const char* name;
    Reply reply;
    std::string code;
  };
  // The fake reads the request and then closes the connection without an answer, which must
  // surface as "network".
  Reply cut;
  cut.close_after_read = true;
  // A code in the body wins; without one it is made from the status, so 500 gives "http_500". A
  // 200 answer is still refused when deviceId is missing or the access token is empty.
  const Case cases[] = {
      {"refused", Reply::json(403, R"({"code":"dev_not_allowed","message":"no"})"), "dev_not_allowed"},
      {"no code", Reply::json(500, ""), "http_500"},
      {"malformed", Reply::json(200, R"({"accessToken":"a","refreshToken":"r"})"), "bad_response"},
      {"empty token", Reply::json(200, R"({"accessToken":"","refreshToken":"r","deviceId":"d"})"), "bad_response"},
      {"cut off", cut, "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.start();
    r.fake.push_reply("POST /v1/auth/dev", c.reply);
    finish(r, r.svc().sign_in_dev());
    EXPECT_EQ(r.state().status, "signed_out");
    EXPECT_EQ(r.state().error, c.code);
    EXPECT_FALSE(r.on_file().has_session());
    EXPECT_EQ(r.count("/v1/me"), 0u);
  }
}

TEST(AccountFlows, DevSignInNeedsAnAddress) {
  Rig r("");
  r.start();
  // The refusal is thrown by the call itself, before there is a flow to wait for, so nothing runs
  // on the loop here.
  try {
    r.svc().sign_in_dev();
    ADD_FAILURE();
  } catch (const AccountError& e) {
    EXPECT_EQ(e.code(), "dev_unavailable");
  }
  try {
    r.svc().sign_in_google();
    ADD_FAILURE();
  } catch (const AccountError& e) {
    EXPECT_EQ(e.code(), "google_unavailable");
  }
  EXPECT_EQ(r.state().status, "signed_out");
}

TEST(AccountFlows, PairingPublishesTheOfferAndAnApprovalSignsIn) {
  Rig r;
  r.start();
  // The empty second argument leaves the offer without a QR text of its own, so the link is built
  // from the code. Only the displayed code is normalized, from "abcd efgh" to "ABCD-EFGH".
  r.fake.set_pairing_offer("abcd efgh", "", 1000);
  loop::AnyTask flow = pair(r);
  // This refers into the live record, so it is read only before the approval, which clears the
  // pairing.
  const auto& p = *r.state().pairing;
  EXPECT_EQ(p.code, "ABCD-EFGH");
  EXPECT_EQ(p.qr, "murvane://pair?code=abcd efgh") << "the link carries the code as sent";
  EXPECT_EQ(p.qrSvg.rfind("<svg", 0), 0u);
  EXPECT_NEAR(p.expiresAt - r.now(), 300.0, 1.0);
  EXPECT_EQ(r.state().status, "pairing");
  // Two polls go by unapproved first, which shows that a pending answer keeps the flow going.
  ASSERT_TRUE(r.until([&] { return r.count("/v1/pair/poll") >= 2; }));
  ASSERT_TRUE(r.fake.approve_pairing());
  finish(r, flow);
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().email, "phone.user@example.com");
  EXPECT_FALSE(r.state().pairing);
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  EXPECT_EQ(r.count("/v1/me"), 1u);
}

TEST(AccountFlows, PollIntervals) {
  struct Case {
    std::int64_t poll_ms;  // negative: left out
    double gap;
  };
  // A missing or zero interval falls back to 2 s and 500 ms is raised to the 1 s minimum, while
  // 1.5 s and 20 s are used as sent. The 15 s limit on backing off does not shorten an interval
  // the server asked for.
  for (const Case& c : {Case{-1, 2.0}, Case{0, 2.0}, Case{500, 1.0}, Case{1500, 1.5}, Case{20000, 20.0}}) {
    SCOPED_TRACE(c.poll_ms);
    Rig r;
    r.start();
    r.fake.set_pairing_offer("abcd1234", "", c.poll_ms);
    loop::AnyTask flow = pair(r);
    ASSERT_TRUE(r.until([&] { return r.count("/v1/pair/poll") >= 3; }, 3000, 0.25));
    r.svc().cancel_flow();
    expect_gaps(poll_gaps(r), {c.gap, c.gap});
  }
}

// Busy answers and network failures stretch the wait (doubling, at most
// 15 s); an answer brings it back.
TEST(AccountFlows, TransientFailuresBackOff) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network);
    Rig r;
    r.start();
    r.fake.set_pairing_offer("abcd1234", "", 2000);
    Reply busy = Reply::json(503, R"({"code":"busy"})");
    Reply cut;
    cut.close_after_read = true;
    // A cut-off poll is the client's own three tries (it repeats a poll
    // after a failure in mid-request, on its retry schedule).
    const std::size_t per_failure = network ? 3 : 1;
    for (std::size_t i = 0; i < 3 * per_failure; ++i) r.fake.push_reply("POST /v1/pair/poll", network ? cut : busy);
    loop::AnyTask flow = pair(r);
    // Three failures and two answered polls: 5 requests when busy, 11 when cut off. The second
    // answered poll is needed to measure the wait after the recovery.
    ASSERT_TRUE(r.until([&] { return r.count("/v1/pair/poll") >= 3 * per_failure + 2; }, 3000, 0.25));
    r.svc().cancel_flow();
    auto polls = r.fake.requests_to("/v1/pair/poll");
    // From each poll's first send to the next one's: the wait, plus the
    // client's own retry schedule (0.5 s, then 1.5 s) for a cut-off poll.
    std::vector<double> gaps;
    // Steps over the client's own repeats: for cut-off polls the first sends are at indexes 0, 3,
    // 6 and 9, and the pair after the recovery is 9 and 10.
    for (std::size_t g = 0; g < 3; ++g) gaps.push_back(polls[(g + 1) * per_failure].at - polls[g * per_failure].at);
    gaps.push_back(polls[3 * per_failure + 1].at - polls[3 * per_failure].at);
    const double retries = network ? 2.0 : 0.0;
    // From the 2 s interval the wait doubles to 4 and 8, and 16 is cut to 15. With the 2 s of
    // retries a cut-off poll gives 6, 10 and 17, and the first answer brings both cases back to 2.
    expect_gaps(gaps, {4.0 + retries, 8.0 + retries, 15.0 + retries, 2.0});
  }
}

TEST(AccountFlows, AnOfferExpiresAfterItsGrace) {
  Rig r;
  r.start();
  r.fake.set_pairing_offer("abcd1234", "", 10000, std::nullopt);
  const double t0 = r.now();
  loop::AnyTask flow = pair(r);
  finish(r, flow);
  EXPECT_EQ(r.state().status, "pairing");
  ASSERT_TRUE(r.state().pairing);
  EXPECT_TRUE(r.state().pairing->expired);
  EXPECT_EQ(r.state().pairing->code, "ABCD-1234");
  EXPECT_EQ(r.count("/v1/pair/poll"), 30u) << "polled every 10 s up to 300 s, checked at 310 s";
  // Expiry is noticed when a wait between polls ends, so with 10 s steps the flow stops at about
  // 310 s, past the 305 s asked for here.
  EXPECT_GE(r.now() - t0, 305.0);
  // The flow is already over, but its expired record stays in the state until cancel_flow clears
  // it.
  r.svc().cancel_flow();
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_FALSE(r.state().pairing);
}

TEST(AccountFlows, AServerAheadGivesALocalExpiry) {
  Rig r;
  // Set before start, so the service meets the same clock offset from its first answer on.
  r.fake.set_date_offset(60.0);
  r.start();
  loop::AnyTask flow = pair(r);
  // This time is on the server's clock, 60 s ahead; the published expiry must be on the local one,
  // so a server time of 360 would be published as 300.
  const double server_expiry = r.fake.pairings().at(0).expires_at;
  // (The skew is read from a Date header, to the second.)
  EXPECT_NEAR(r.state().pairing->expiresAt, server_expiry - 60.0, 1.0);
  EXPECT_NEAR(r.svc().api_skew(), 60.0, 1.0);
  r.svc().cancel_flow();
}

TEST(AccountFlows, PollRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    bool expired;
    std::string code;
  };
  // The two expired rows keep the pairing record, marked expired, and set no error. The other two
  // drop it and report a code; a 404 without a body is an error and not an expiry.
  const Case cases[] = {
      {"gone", Reply::json(410, ""), true, ""},
      {"expired code", Reply::json(400, R"({"code":"pairing_expired"})"), true, ""},
      {"bodiless 404", Reply::json(404, ""), false, "http_404"},
      {"forbidden", Reply::json(403, R"({"code":"not_yours"})"), false, "not_yours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.start();
    // An approval that carries no session must not sign in or end the flow. The count of 3 polls
    // shows that it was passed over like the pending answer after it.
    Reply approved_without_session = Reply::json(200, R"({"status":"approved"})");
    r.fake.push_reply("POST /v1/pair/poll", approved_without_session);
    r.fake.push_reply("POST /v1/pair/poll", Reply::json(200, R"({"status":"pending"})"));
    r.fake.push_reply("POST /v1/pair/poll", c.reply);
    finish(r, pair(r));
    EXPECT_EQ(r.count("/v1/pair/poll"), 3u);
    if (c.expired) {
      EXPECT_EQ(r.state().status, "pairing");
      EXPECT_TRUE(r.state().pairing->expired);
      EXPECT_EQ(r.state().error, "");
    } else {
      EXPECT_EQ(r.state().status, "signed_out");
      EXPECT_FALSE(r.state().pairing);
      EXPECT_EQ(r.state().error, c.code);
    }
  }
}

// A flow that ends without a new session while an older one is still on
// file leaves the account signed in.
TEST(AccountFlows, CancellingAPairingBegunWhileSignedInStaysSignedIn) {
  Rig r;
  r.sign_in();
  loop::AnyTask flow = pair(r);
  EXPECT_EQ(r.state().status, "pairing");
  // While the pairing runs, signed_in() is false even though the older session is still stored.
  EXPECT_FALSE(r.svc().signed_in());
  r.svc().cancel_flow();
  finish(r, flow);
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_TRUE(r.svc().signed_in());
  EXPECT_FALSE(r.state().pairing);
  // And a refused pairing likewise.
  r.fake.push_reply("POST /v1/pair/poll", Reply::json(403, R"({"code":"not_yours"})"));
  finish(r, pair(r));
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().error, "not_yours");
}

TEST(AccountFlows, ANewPairingReplacesTheRunningOne) {
  Rig r;
  r.start();
  loop::AnyTask first = pair(r);
  // Taken after the first offer is out, so the difference covers the replacement alone. If the
  // cancelled flow announced its own end as well, the count would rise by 2.
  const int seen = r.announcements;
  loop::AnyTask second = r.svc().start_pairing();
  EXPECT_EQ(r.announcements, seen + 1) << "one announcement: the fresh record";
  // Checked before the loop runs again: start_pairing itself swaps the old offer for an empty
  // record, so the replaced code is not shown any longer.
  EXPECT_TRUE(r.state().pairing && r.state().pairing->code.empty());
  finish(r, first);
  EXPECT_TRUE(first.cancelled());
  ASSERT_TRUE(r.until([&] { return r.state().pairing && !r.state().pairing->code.empty(); }));
  EXPECT_EQ(r.fake.pairings().size(), 2u);
  r.svc().cancel_flow();
}

TEST(AccountFlows, SignOutDuringPairingCancelsIt) {
  Rig r;
  r.start();
  loop::AnyTask flow = pair(r);
  r.run(r.svc().sign_out());
  // The sign-out asks the flow to stop; the flow is then run to its end before its result is read.
  finish(r, flow);
  EXPECT_TRUE(flow.cancelled());
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_FALSE(r.state().pairing);
}

// A QR text no symbol holds is not published: the code's own link is.
TEST(AccountFlows, ATooLongQrTextIsReplacedByTheCodesLinkAndPairingGoesOn) {
  // Declared before the rig, so it captures from the service's start and is destroyed after it,
  // when nothing logs through the rig any more.
  testing::LogCapture logs;
  Rig r;
  r.start();
  // One byte over the limit, the smallest text that must be turned down; the log line below gives
  // its length as 2332, so the limit is 2331.
  r.fake.set_pairing_offer("abcd1234", std::string(QR_MAX_BYTES + 1, 'x'), 1000);
  loop::AnyTask flow = pair(r);
  EXPECT_EQ(r.state().pairing->qr, "murvane://pair?code=abcd1234");
  EXPECT_EQ(r.state().pairing->qrSvg.rfind("<svg", 0), 0u);
  EXPECT_NE(logs.all().find("pairing offer's QR text is 2332 bytes, more than a QR code holds"), std::string::npos);
  ASSERT_TRUE(r.until([&] { return r.count("/v1/pair/poll") >= 1; }));
  ASSERT_TRUE(r.fake.approve_pairing());
  finish(r, flow);
  EXPECT_EQ(r.state().status, "signed_in");
}

}  // namespace
}  // namespace zorvik::account
