// The account service against the fake account service over loopback, in
// virtual time: start-up from the account file, access tokens and the
// signed refresh, sign-out, profile and devices, saves and shutdown.
#include <gtest/gtest.h>

#include "account/log_capture.h"
#include "account/service_rig.h"
#include "zorvik/account/dpapi.h"
#include "zorvik/platform/protected_data.h"

namespace zorvik::account {
namespace {

using fake_account::Reply;
using testing::outcome;
using testing::Peer;
using testing::Rig;

// --- start-up ----------------------------------------------------------------

TEST(AccountService, BuiltItOffersWhatItWasGivenAndDoesNothing) {
  Rig r("  dev@example.com  ");
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_TRUE(r.state().dev);
  EXPECT_EQ(r.state().devEmail, "dev@example.com");
  EXPECT_FALSE(r.state().google);
  EXPECT_FALSE(r.svc().signed_in());
  EXPECT_FALSE(r.svc().ready());
  EXPECT_EQ(r.announcements, 0);
  EXPECT_EQ(r.fake.request_count(), 0u);
  auto blank = r.make_service("", {}, std::string("   "));
  EXPECT_FALSE(blank->state()->google);
  EXPECT_FALSE(blank->state()->dev);
  // Nothing can begin before the identity is loaded.
  try {
    r.svc().sign_in_dev();
    ADD_FAILURE() << "a sign-in began before start";
  } catch (const AccountError& e) {
    EXPECT_EQ(e.code(), "storage");
  }
  EXPECT_EQ(r.state().status, "signed_out");
}

TEST(AccountService, AStoredSessionIsSignedInBeforeAnyRequest) {
  std::string email;
  Rig r;
  r.sign_in();
  r.close();
  const std::size_t before = r.fake.request_count();
  r.service = r.make_service("dev@example.com");
  std::size_t requests_at_first_change = 0;
  std::string status_at_first_change;
  r.on_change = [&] {
    if (!status_at_first_change.empty()) return;
    status_at_first_change = r.state().status;
    requests_at_first_change = r.fake.request_count();
  };
  r.start();
  EXPECT_EQ(status_at_first_change, "signed_in");
  EXPECT_EQ(requests_at_first_change, before);
  EXPECT_EQ(r.state().email, "dev@example.com");
  // The checks in the background: the configuration, then the profile
  // (which needs a token first).
  ASSERT_TRUE(r.until([&] { return r.count("/v1/me") == 2; }));
  EXPECT_EQ(r.state().supportEmail, "help@example.com");
  EXPECT_EQ(r.state().devices.size(), 1u);
  EXPECT_TRUE(r.state().devices[0].current);
}

TEST(AccountService, NoFileMakesAndSavesAnIdentityAndFetchesNoProfile) {
  Rig r;
  r.start();
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_FALSE(r.on_file().private_key.empty());
  EXPECT_EQ(r.on_file().private_key, Peer::stored(r.svc()).private_key);
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  EXPECT_EQ(r.count("/v1/config"), 1u);
  EXPECT_EQ(r.count("/v1/me"), 0u);
  // A second start does nothing at all.
  const int seen = r.announcements;
  r.start();
  EXPECT_EQ(r.announcements, seen);
  EXPECT_EQ(r.count("/v1/config"), 1u);
}

// A first save that fails (the account folder cannot be made) is logged
// with its reason; the start ends normally and sign-in works for the run.
TEST(AccountService, AStartWhoseFirstSaveFailsStillStarts) {
  testing::LogCapture logs;
  Rig r;
  std::filesystem::create_directories(r.dir.parent_path());
  r.files->real->write_synced(r.dir, "not a folder");
  r.start();
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().error, "");
  EXPECT_TRUE(Peer::has_identity(r.svc()));
  EXPECT_NE(logs.all().find("account state could not be saved: cannot create the account folder: not a folder"),
            std::string::npos)
      << logs.all();
  loop::AnyTask flow = r.svc().sign_in_dev();
  r.run(Rig::wait(flow));
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_TRUE(r.svc().signed_in());
}

// A file the store refuses (a newer format) is an error at start, nothing
// is asked of the server, and nothing the service does later overwrites the
// file: sign-out in that state signs out and leaves its bytes alone.
TEST(AccountService, UnusableStorageIsAnErrorAndTheFileSurvivesASignOut) {
  struct Case {
    const char* name;
    std::string plaintext;
  };
  const Case cases[] = {
      {"newer version", R"({"version":99,"privateKey":"x","deviceId":"d","refreshToken":"r","email":"e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::filesystem::create_directories(r.dir);
    std::filesystem::create_directories(r.key.parent_path());
    r.files->real->write_synced(r.dir / FILE_NAME, platform::protect_data(c.plaintext, ENTROPY, r.key));
    const std::string bytes = r.file_bytes();
    auto [code, text] = r.run(outcome(r.svc().start()));
    EXPECT_EQ(code, "storage");
    EXPECT_EQ(r.state().status, "error");
    EXPECT_EQ(r.state().error, "storage");
    EXPECT_EQ(r.fake.request_count(), 0u);
    EXPECT_EQ(Peer::background_tasks(r.svc()), 0u);
    try {
      r.svc().start_pairing();
      ADD_FAILURE() << "pairing started without an identity";
    } catch (const AccountError& e) {
      EXPECT_EQ(e.code(), "storage");
      EXPECT_STREQ(e.what(), "account storage is not ready");
    }
    r.run(r.svc().sign_out());
    EXPECT_EQ(r.file_bytes(), bytes) << "the refused file was overwritten";
    EXPECT_EQ(r.state().status, "signed_out");
    EXPECT_EQ(r.state().error, "");
    EXPECT_EQ(r.state().busy, "");
    EXPECT_THROW(r.svc().sign_in_dev(), AccountError) << "sign-ins are still refused";
  }
}

// A damaged protection key names its file; the account file it sealed can
// never be read again, so a sign-out sets it aside and the device starts
// over (the error shows until then).
TEST(AccountService, ADamagedProtectionKeyNamesItsFileAndASignOutStartsOver) {
  Rig r;
  std::filesystem::create_directories(r.dir);
  std::filesystem::create_directories(r.key.parent_path());
  const std::string plaintext = R"({"version":1,"privateKey":"x","deviceId":"d","refreshToken":"r","email":"e"})";
  r.files->real->write_synced(r.dir / FILE_NAME, platform::protect_data(plaintext, ENTROPY, r.key));
  const std::string bytes = r.file_bytes();
  r.files->real->write_synced(r.key, "short");
  auto [code, text] = r.run(outcome(r.svc().start()));
  EXPECT_EQ(code, "storage");
  EXPECT_EQ(text, "account file unreadable: protection key file " + r.key.string() +
                      " is damaged: protection key unavailable");
  EXPECT_EQ(r.state().status, "error");
  EXPECT_EQ(r.state().error, "storage");
  r.run(r.svc().sign_out());
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().error, "");
  EXPECT_EQ(r.state().busy, "");
  EXPECT_EQ(zorvik::testing::read_file(r.dir / (std::string(FILE_NAME) + ".bad")), bytes);
  loop::AnyTask flow = r.svc().sign_in_dev();
  r.run(Rig::wait(flow));
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().email, "dev@example.com");
}

// A file that opens but holds no usable device key is set aside like any
// other unusable file: the device starts over, signed out, with a fresh
// identity on file.
TEST(AccountService, ABadDeviceKeyIsSetAsideAndTheDeviceStartsOver) {
  for (const char* seed : {"not a seed!", "c2hvcnQ"}) {
    SCOPED_TRACE(seed);
    testing::LogCapture logs;
    Rig r;
    std::filesystem::create_directories(r.dir);
    std::filesystem::create_directories(r.key.parent_path());
    const std::string plaintext = std::string(R"({"version":1,"privateKey":")") + seed +
                                  R"(","deviceId":"d","refreshToken":"r","email":"e"})";
    r.files->real->write_synced(r.dir / FILE_NAME, platform::protect_data(plaintext, ENTROPY, r.key));
    const std::string bytes = r.file_bytes();
    r.start();
    EXPECT_EQ(r.state().status, "signed_out");
    EXPECT_EQ(r.state().error, "");
    EXPECT_EQ(zorvik::testing::read_file(r.dir / (std::string(FILE_NAME) + ".bad")), bytes);
    EXPECT_NE(logs.all().find("account file unusable (bad device key); moved to account.bin.bad"), std::string::npos);
    const StoredAccount now = r.on_file();
    EXPECT_FALSE(now.has_session());
    EXPECT_EQ(now.private_key, Peer::stored(r.svc()).private_key);
    EXPECT_NO_THROW(DeviceIdentity::from_seed(now.private_key));
    loop::AnyTask flow = r.svc().sign_in_dev();
    r.run(Rig::wait(flow));
    EXPECT_EQ(r.state().status, "signed_in");
  }
}

// --- access tokens ------------------------------------------------------------

loop::Task<std::vector<std::string>> five_callers(AccountService& s) {
  std::vector<loop::Task<std::string>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(loop::spawn("caller", s.access_token()));
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(co_await c);
  co_return out;
}

TEST(AccountService, FiveCallersShareOneRefresh) {
  Rig r;
  r.sign_in();
  Peer::set_expires_at(r.svc(), 0.0);
  const std::size_t before = r.count("/v1/auth/refresh");
  const auto tokens = r.run(five_callers(r.svc()));
  EXPECT_EQ(r.count("/v1/auth/refresh"), before + 1);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_EQ(Peer::access_token(r.svc()), tokens[0]);
  // A live token is handed out without a request.
  EXPECT_EQ(r.run(r.svc().access_token()), tokens[0]);
  EXPECT_EQ(r.count("/v1/auth/refresh"), before + 1);
  EXPECT_TRUE(r.fake.refresh_checks().back().ok) << "the fake verified the signature";
}

TEST(AccountService, ACancelledWaiterLeavesTheRefreshRunning) {
  Rig r;
  r.sign_in();
  Peer::set_expires_at(r.svc(), 0.0);
  Reply slow;
  slow.delay_s = 0.3;
  r.fake.push_served("POST /v1/auth/refresh", slow);
  const std::string token = r.run([](AccountService& s, Rig& rig) -> loop::Task<std::string> {
    loop::Task<std::string> first = loop::spawn("first", s.access_token());
    loop::Task<std::string> second = loop::spawn("second", s.access_token());
    co_await loop::sleep(0.001);
    first.cancel();
    std::string got = co_await second;
    EXPECT_TRUE(first.done());
    (void)rig;
    co_return got;
  }(r.svc(), r));
  EXPECT_EQ(token, Peer::access_token(r.svc()));
  EXPECT_EQ(r.run(r.svc().access_token()), token);
  EXPECT_EQ(r.count("/v1/auth/refresh"), 1u);
}

TEST(AccountService, InvalidateMakesTheNextCallRefreshOnce) {
  Rig r;
  r.sign_in();
  const std::string first = r.run(r.svc().access_token());
  r.svc().invalidate("some other token");
  EXPECT_EQ(r.run(r.svc().access_token()), first);
  EXPECT_EQ(r.count("/v1/auth/refresh"), 0u);
  r.svc().invalidate(first);
  const std::string second = r.run(r.svc().access_token());
  EXPECT_NE(second, first);
  EXPECT_EQ(r.count("/v1/auth/refresh"), 1u);
}

TEST(AccountService, AMarginOfExactlyTheLifetimeLeftRefreshes) {
  Rig r;
  r.sign_in();
  const double left = Peer::expires_at(r.svc()) - r.now();
  ASSERT_GT(left, 200.0);
  r.run(r.svc().access_token(left - 1.0));
  EXPECT_EQ(r.count("/v1/auth/refresh"), 0u);
  r.run(r.svc().access_token(left));
  EXPECT_EQ(r.count("/v1/auth/refresh"), 1u);
}

// With no expiry in the answer the token lives 840 s from now, whatever the
// server's clock says: a server a minute behind must not date it in 1970.
TEST(AccountService, NoExpiryGivesTheFallbackLifetimeEvenWithASkew) {
  for (double offset : {0.0, -60.0}) {
    SCOPED_TRACE(offset);
    Rig r;
    r.fake.set_date_offset(offset);
    r.fake.set_access_lifetime(900.0, /*send_expiry=*/false);
    r.sign_in();
    EXPECT_NEAR(r.svc().api_skew(), offset, 1.0);
    EXPECT_NEAR(Peer::expires_at(r.svc()) - r.now(), FALLBACK_TOKEN_S, 1.0);
    r.run(r.svc().access_token());
    r.run(r.svc().access_token());
    EXPECT_EQ(r.count("/v1/auth/refresh"), 0u);
  }
}

TEST(AccountService, AServerExpiryIsBroughtOntoTheLocalClock) {
  Rig r;
  r.fake.set_date_offset(90.0);
  r.sign_in();
  EXPECT_NEAR(r.svc().api_skew(), 90.0, 1.0);
  EXPECT_NEAR(Peer::expires_at(r.svc()) - r.now(), 900.0, 1.5);
}

// The refresh signs a time stamp on the server's clock; only when the
// refusal's own Date moved the skew is a second signature worth sending.
TEST(AccountService, BadSignatureSignsAgainOnlyWhenTheSkewMoved) {
  {
    Rig r;
    r.sign_in();
    r.fake.set_ts_window(20.0);
    r.fake.set_date_offset(120.0);  // the server's clock jumps ahead
    Peer::set_expires_at(r.svc(), 0.0);
    const std::string token = r.run(r.svc().access_token());
    EXPECT_EQ(token, Peer::access_token(r.svc()));
    const auto checks = r.fake.refresh_checks();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].why, "stale_ts");
    EXPECT_TRUE(checks[1].ok);
  }
  {
    Rig r;
    r.sign_in();
    r.fake.push_reply("POST /v1/auth/refresh", Reply::json(401, R"({"code":"bad_signature","message":"no"})"));
    Peer::set_expires_at(r.svc(), 0.0);
    auto [code, text] = r.run(outcome(r.svc().access_token()));
    EXPECT_EQ(code, "bad_signature");
    EXPECT_EQ(r.count("/v1/auth/refresh"), 1u);
    EXPECT_EQ(r.state().status, "signed_in") << "a refusal that is not final keeps the session";
    // Nothing remembered: the next call tries again.
    EXPECT_FALSE(r.run(r.svc().access_token()).empty());
    EXPECT_EQ(r.count("/v1/auth/refresh"), 2u);
  }
}

TEST(AccountService, ARejectedSessionIsDroppedOnce) {
  Rig r;
  r.sign_in();
  const std::string key = Peer::stored(r.svc()).private_key;
  r.fake.push_reply("POST /v1/auth/refresh", Reply::json(401, R"({"code":"invalid_refresh","message":"gone"})"));
  Peer::set_expires_at(r.svc(), 0.0);
  const std::uint64_t epoch = Peer::generation(r.svc());
  auto [code, text] = r.run(outcome(r.svc().access_token()));
  EXPECT_EQ(code, "session_expired");
  EXPECT_EQ(text, "401 invalid_refresh: gone");
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().error, "session_expired");
  EXPECT_EQ(r.state().balanceMs, 0);
  EXPECT_TRUE(r.state().devices.empty());
  EXPECT_EQ(Peer::generation(r.svc()), epoch + 1) << "one drop";
  EXPECT_EQ(r.on_file(), (StoredAccount{key, "", "", ""}));
  auto [again, again_text] = r.run(outcome(r.svc().access_token()));
  EXPECT_EQ(again, "signed_out");
  EXPECT_EQ(r.count("/v1/auth/refresh"), 1u);
}

// The refresh answer is lost on the way (cut off midway) after the server
// rotated the tokens; the client sends the same request once more. A server
// that answers an identical replay again keeps the user signed in; one that
// counts it as reuse ends the session.
TEST(AccountService, ALostRefreshAnswerAndItsReplay) {
  for (bool replay_answers : {true, false}) {
    SCOPED_TRACE(replay_answers);
    Rig r;
    r.fake.set_replay_answers(replay_answers);
    r.sign_in();
    Reply cut;
    cut.drop_mid_answer = true;
    r.fake.push_served("POST /v1/auth/refresh", cut);
    Peer::set_expires_at(r.svc(), 0.0);
    auto [code, text] = r.run(outcome(r.svc().access_token()));
    EXPECT_EQ(r.count("/v1/auth/refresh"), 2u);
    if (replay_answers) {
      EXPECT_EQ(code, "");
      EXPECT_EQ(r.state().status, "signed_in");
      EXPECT_EQ(r.fake.refresh_checks().back().why, "replayed");
      EXPECT_EQ(r.on_file().refresh_token, r.fake.devices().at(0).refresh_token);
    } else {
      EXPECT_EQ(code, "session_expired");
      EXPECT_EQ(r.state().status, "signed_out");
      EXPECT_EQ(r.fake.refresh_checks().back().why, "refresh_reused");
    }
  }
}

TEST(AccountService, SignOutDuringAHeldRefreshWins) {
  Rig r;
  r.sign_in();
  Reply held;
  held.hold = true;
  r.fake.push_served("POST /v1/auth/refresh", held);
  Peer::set_expires_at(r.svc(), 0.0);
  const std::uint64_t epoch = Peer::generation(r.svc());
  auto result = r.run([](Rig& rig) -> loop::Task<std::pair<std::string, std::string>> {
    loop::Task<std::pair<std::string, std::string>> asking =
        loop::spawn("asking", outcome(rig.svc().access_token()));
    while (rig.count("/v1/auth/refresh") == 0) co_await loop::sleep(0.001);
    loop::Task<void> leaving = rig.svc().sign_out();
    co_await std::move(leaving);
    rig.fake.release();
    co_return co_await asking;
  }(r));
  EXPECT_EQ(result.first, "signed_out");
  EXPECT_EQ(result.second, "signed out while the request was in flight");
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().error, "");
  EXPECT_EQ(Peer::generation(r.svc()), epoch + 1) << "one drop";
  EXPECT_FALSE(r.on_file().has_session());
  EXPECT_EQ(r.count("/v1/auth/logout"), 0u) << "a token already spent is not sent";
}

// --- saves --------------------------------------------------------------------

// A save whose caller is cancelled still holds the save lock until its
// write has returned: the next save never writes the same temporary file
// at the same time.
TEST(AccountService, ACancelledSaveStillKeepsTheNextOneWaiting) {
  Rig r;
  r.start();
  const int before = r.files->writes();
  r.files->close_gate();
  r.run([](Rig& rig) -> loop::Task<void> {
    loop::Task<void> first = loop::spawn("first", Peer::persist(rig.svc()));
    while (rig.files->waiting() == 0) co_await Rig::turn();
    first.cancel();
    loop::Task<void> second = loop::spawn("second", Peer::persist(rig.svc()));
    // Give the second save every chance to start writing.
    for (int i = 0; i < 10; ++i) co_await Rig::turn();
    EXPECT_EQ(rig.files->waiting(), 1);
    EXPECT_FALSE(first.done()) << "the cancelled caller returns once its save has";
    rig.files->open_gate();
    loop::Task<void> first_end = Rig::wait(loop::AnyTask(first));
    co_await std::move(first_end);
    EXPECT_TRUE(first.cancelled());
    loop::Task<void> second_end = Rig::wait(loop::AnyTask(second));
    co_await std::move(second_end);
    EXPECT_FALSE(second.cancelled());
  }(r));
  EXPECT_EQ(r.files->writes(), before + 2);
  EXPECT_EQ(r.files->most_at_once(), 1);
}

// A flow cancelled while its new session is being written still finishes
// installing it: state, memory and file agree afterwards.
TEST(AccountService, CancellingASignInDuringItsSaveStillInstallsTheSession) {
  Rig r;
  r.start();
  r.files->close_gate();
  r.run([](Rig& rig) -> loop::Task<void> {
    loop::AnyTask flow = rig.svc().sign_in_dev();
    while (rig.files->waiting() == 0) co_await Rig::turn();
    rig.svc().cancel_flow();
    rig.files->open_gate();
    loop::Task<void> ending = Rig::wait(flow);
    co_await std::move(ending);
  }(r));
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_TRUE(r.svc().signed_in());
  EXPECT_TRUE(Peer::has_session(r.svc()));
  EXPECT_EQ(r.on_file(), Peer::stored(r.svc()));
  EXPECT_TRUE(r.on_file().has_session());
}

// A sign-out while a new session is being written wins: the flow's answer
// is refused and the file ends without a session.
TEST(AccountService, ASignOutDuringASessionSaveWins) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  r.files->close_gate();
  r.run([](Rig& rig) -> loop::Task<void> {
    loop::AnyTask flow = rig.svc().sign_in_dev();
    while (rig.files->waiting() == 0) co_await Rig::turn();
    loop::Task<void> leaving = loop::spawn("leaving", rig.svc().sign_out());
    for (int i = 0; i < 5; ++i) co_await Rig::turn();
    rig.files->open_gate();
    co_await leaving;
    loop::Task<void> ending = Rig::wait(flow);
    co_await std::move(ending);
  }(r));
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().error, "") << "the sign-out cancelled the flow, which adds nothing";
  EXPECT_FALSE(r.svc().signed_in());
  EXPECT_FALSE(Peer::has_session(r.svc()));
  EXPECT_FALSE(r.on_file().has_session());
  EXPECT_EQ(r.files->most_at_once(), 1);
}

// --- profile and devices ---------------------------------------------------------

TEST(AccountService, ProfileRowsAndTheirTextForms) {
  Rig r;
  r.sign_in();
  r.fake.push_reply("GET /v1/me", Reply::json(200, R"({"devices":["x",3,null,
      {"id":42,"appVersion":null,"createdAt":"2026-01-01T10:00:00Z","current":"yes"},
      {"id":"b","name":"PC","current":false}]})"));
  const std::string email = r.state().email;
  const int seen = r.announcements;
  EXPECT_TRUE(r.run(r.svc().refresh()));
  EXPECT_EQ(r.announcements, seen + 1);
  ASSERT_EQ(r.state().devices.size(), 2u);
  EXPECT_EQ(r.state().devices[0].id, "42");
  EXPECT_EQ(r.state().devices[0].appVersion, "");
  EXPECT_EQ(r.state().devices[0].createdAt, "2026-01-01T10:00:00Z");
  EXPECT_TRUE(r.state().devices[0].current);
  EXPECT_EQ(r.state().devices[1].name, "PC");
  EXPECT_FALSE(r.state().devices[1].current);
  EXPECT_EQ(r.state().email, email) << "no account object keeps the profile";
}

TEST(AccountService, RefreshFailuresShowOnlyWhileSignedIn) {
  Rig r;
  r.sign_in();
  r.fake.push_reply("GET /v1/me", Reply::json(503, R"({"code":"busy","message":"later"})"));
  EXPECT_FALSE(r.run(r.svc().refresh()));
  EXPECT_EQ(r.state().error, "busy");
  EXPECT_TRUE(r.run(r.svc().refresh()));
  EXPECT_EQ(r.state().error, "");
  r.run(r.svc().sign_out());
  const int seen = r.announcements;
  EXPECT_FALSE(r.run(r.svc().refresh()));
  EXPECT_EQ(r.announcements, seen);
}

// A profile answer that arrives after the user signed out and someone else
// signed in belongs to the old session and is dropped.
TEST(AccountService, AProfileOfAnEarlierSessionIsDiscarded) {
  Rig r;
  r.sign_in();
  Reply held = Reply::json(200, R"({"account":{"email":"old@example.com","balanceMs":5},"devices":[{"id":"old"}]})");
  held.hold = true;
  r.fake.push_reply("GET /v1/me", held);
  const bool applied = r.run([](Rig& rig) -> loop::Task<bool> {
    loop::Task<bool> profile = loop::spawn("profile", rig.svc().refresh());
    while (rig.count("/v1/me") == 0) co_await loop::sleep(0.001);
    loop::Task<void> leaving = rig.svc().sign_out();
    co_await std::move(leaving);
    loop::AnyTask flow = rig.svc().start_pairing();
    while (rig.fake.pairings().empty()) co_await loop::sleep(0.001);
    rig.fake.approve_pairing("new@example.com");
    loop::Task<void> pairing = Rig::wait(flow);
    co_await std::move(pairing);
    EXPECT_EQ(rig.svc().state()->email, "new@example.com");
    rig.fake.release();
    co_return co_await profile;
  }(r));
  EXPECT_FALSE(applied);
  EXPECT_EQ(r.state().email, "new@example.com");
  EXPECT_NE(r.state().balanceMs, 5);
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  for (const auto& d : r.state().devices) EXPECT_NE(d.id, "old");
}

TEST(AccountService, RemovingDevices) {
  Rig r;
  r.sign_in();
  EXPECT_THROW(r.run(r.svc().remove_device("   ")), AccountError);
  auto [code, text] = r.run(outcome(r.svc().remove_device("nope")));
  EXPECT_EQ(code, "device_not_found");
  EXPECT_EQ(r.state().busy, "");
  EXPECT_EQ(r.state().error, "device_not_found");
  const std::string self = Peer::stored(r.svc()).device_id;
  const std::size_t me_before = r.count("/v1/me");
  r.run(r.svc().remove_device("  " + self + " "));
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().busy, "");
  EXPECT_EQ(r.state().error, "");
  EXPECT_EQ(r.count("/v1/me"), me_before);
  EXPECT_FALSE(r.on_file().private_key.empty());
  EXPECT_FALSE(r.on_file().has_session());
  EXPECT_TRUE(r.fake.devices().at(0).revoked);
}

// Removing another device of the account: this session stays, and the
// profile is read again.
TEST(AccountService, RemovingAnotherDeviceKeepsThisSession) {
  Rig r;
  r.sign_in();
  const std::string other = r.run([](Rig& rig) -> loop::Task<std::string> {
    AccountApi api(rig.fake.base_url());
    loop::Task<Json> signing = api.auth_dev("dev@example.com", DeviceIdentity::generate().device_info());
    const Json session = co_await std::move(signing);
    loop::Task<void> closing = api.aclose();
    co_await std::move(closing);
    co_return session.value("deviceId", "");
  }(r));
  ASSERT_FALSE(other.empty());
  const std::size_t me_before = r.count("/v1/me");
  r.run(r.svc().remove_device(other));
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().busy, "");
  EXPECT_EQ(r.state().error, "");
  EXPECT_EQ(r.count("/v1/me"), me_before + 1);
  EXPECT_TRUE(r.on_file().has_session());
  EXPECT_EQ(r.on_file(), Peer::stored(r.svc()));
  for (const auto& d : r.fake.devices()) EXPECT_EQ(d.revoked, d.device_id == other) << d.device_id;
  ASSERT_EQ(r.fake.requests_to("/v1/devices/" + other).size(), 1u);
  EXPECT_EQ(r.fake.requests_to("/v1/devices/" + other)[0].method, "DELETE");
}

// The service's own requests: a 401 costs one refresh and one repeat, a
// 403 is raised at once, a 401 on the repeat is raised.
TEST(AccountService, AuthorisedRequestsTable) {
  struct Row {
    const char* name;
    std::vector<Reply> answers;  // of GET /v1/me, before the fake's own
    bool fetched;
    std::string error;
    std::size_t refreshes, reads;
  };
  const Reply unauthorised = Reply::json(401, R"({"code":"bad_token"})");
  const Reply forbidden = Reply::json(403, R"({"code":"account_locked"})");
  const Row rows[] = {
      {"401 then the answer", {unauthorised}, true, "", 1, 2},
      {"403", {forbidden}, false, "account_locked", 0, 1},
      {"401 twice", {unauthorised, unauthorised}, false, "bad_token", 1, 2},
      {"401 then 403", {unauthorised, forbidden}, false, "account_locked", 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.sign_in();
    const std::size_t refreshes = r.count("/v1/auth/refresh");
    const std::size_t reads = r.count("/v1/me");
    for (const Reply& a : row.answers) r.fake.push_reply("GET /v1/me", a);
    EXPECT_EQ(r.run(r.svc().refresh()), row.fetched);
    EXPECT_EQ(r.state().error, row.error);
    EXPECT_EQ(r.state().status, "signed_in");
    EXPECT_EQ(r.count("/v1/auth/refresh") - refreshes, row.refreshes);
    EXPECT_EQ(r.count("/v1/me") - reads, row.reads);
  }
}

// --- sign-out and shutdown ----------------------------------------------------------

TEST(AccountService, SignOutEndsTheSessionAtTheServer) {
  Rig r;
  r.sign_in();
  const std::string token = Peer::access_token(r.svc());
  std::vector<std::string> busy_seen;
  r.on_change = [&] { busy_seen.push_back(r.state().busy); };
  r.run(r.svc().sign_out());
  EXPECT_EQ(busy_seen, (std::vector<std::string>{"sign_out", ""}));
  ASSERT_EQ(r.count("/v1/auth/logout"), 1u);
  EXPECT_EQ(r.fake.requests_to("/v1/auth/logout")[0].header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(r.fake.devices().at(0).revoked);
  EXPECT_EQ(r.state().status, "signed_out");
  // A token about to expire is not worth a request.
  Rig q;
  q.sign_in();
  Peer::set_expires_at(q.svc(), q.now() + 4.0);
  q.run(q.svc().sign_out());
  EXPECT_EQ(q.count("/v1/auth/logout"), 0u);
  EXPECT_EQ(q.state().status, "signed_out");
}

// A logout the server never answers gives up after its time-out; the user
// is signed out locally all the same.
TEST(AccountService, AnUnansweredLogoutStillSignsOut) {
  testing::LogCapture logs;
  Rig r;
  r.sign_in();
  Reply held;
  held.hold = true;
  r.fake.push_served("POST /v1/auth/logout", held);
  const double t0 = r.lp.time();
  r.run(r.svc().sign_out());
  EXPECT_NEAR(r.lp.time() - t0, LOGOUT_TIMEOUT_S, 0.5);
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_EQ(r.state().busy, "");
  EXPECT_FALSE(r.on_file().has_session());
  EXPECT_NE(logs.all().find("logout request failed (signing out locally anyway)"), std::string::npos);
  r.fake.release();
}

// Shutdown lets a refresh in flight finish: the rotated refresh token is on
// file, so the next start is still signed in.
TEST(AccountService, CloseLetsARefreshInFlightLandAndTheNextStartStaysSignedIn) {
  Rig r;
  r.sign_in();
  Reply slow;
  slow.delay_s = 0.3;
  r.fake.push_served("POST /v1/auth/refresh", slow);
  Peer::set_expires_at(r.svc(), 0.0);
  r.run([](Rig& rig) -> loop::Task<void> {
    loop::Task<std::pair<std::string, std::string>> asking =
        loop::spawn("asking", outcome(rig.svc().access_token()));
    while (rig.count("/v1/auth/refresh") == 0) co_await loop::sleep(0.001);
    loop::Task<void> closing = rig.svc().close();
    co_await std::move(closing);
    loop::Task<void> asked = Rig::wait(loop::AnyTask(asking));
    co_await std::move(asked);
  }(r));
  r.service.reset();
  EXPECT_EQ(r.on_file().refresh_token, r.fake.devices().at(0).refresh_token);
  r.service = r.make_service("dev@example.com");
  r.start();
  Peer::set_expires_at(r.svc(), 0.0);
  auto [code, text] = r.run(outcome(r.svc().access_token()));
  EXPECT_EQ(code, "") << text;
  EXPECT_EQ(r.state().status, "signed_in");
}

TEST(AccountService, CloseCancelsTheStartupChecks) {
  Rig r;
  Reply held = Reply::json(200, "{}");
  held.hold = true;
  r.fake.push_reply("GET /v1/config", held);
  r.start();
  EXPECT_EQ(Peer::background_tasks(r.svc()), 1u);
  r.close();
  r.fake.release();
}

}  // namespace
}  // namespace zorvik::account

namespace zorvik::account {
namespace {

// The configuration's minimum version for this platform and the support
// address; anything missing or empty leaves what is shown; one
// announcement either way.
TEST(AccountServiceConfig, MinimumVersionAndSupportAddress) {
  struct Case {
    const char* body;
    bool update_required;
    const char* support;
  };
  const Case cases[] = {
      {R"({"minAppVersion":{"windows":"1.0.0"},"supportEmail":"a@b.c"})", false, "a@b.c"},
      {R"({"minAppVersion":{"windows":"1.0"}})", false, ""},
      {R"({"minAppVersion":{"windows":"1.0.1"}})", true, ""},
      {R"({"minAppVersion":{"windows":2}})", true, ""},
      {R"({"minAppVersion":{"windows":""},"supportEmail":""})", false, ""},
      {R"({"minAppVersion":null,"supportEmail":7})", false, ""},
      {R"([1,2])", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Rig r;
    r.fake.set_reply("GET /v1/config", Reply::json(200, c.body));
    r.start();
    const int after_start = r.announcements;
    ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
    EXPECT_EQ(r.announcements, after_start + 1);
    EXPECT_EQ(r.state().updateRequired, c.update_required);
    EXPECT_EQ(r.state().supportEmail, c.support);
  }
  // A failed fetch changes and announces nothing.
  Rig r;
  r.fake.set_reply("GET /v1/config", Reply::json(500, ""));
  r.start();
  const int after_start = r.announcements;
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  EXPECT_EQ(r.announcements, after_start);
}

TEST(AccountServiceConfig, AFailingListenerIsLoggedAndTheChangeStands) {
  testing::LogCapture logs;
  Rig r;
  r.on_change = [] { throw std::runtime_error("listener broke"); };
  r.start();
  EXPECT_EQ(r.state().status, "signed_out");
  EXPECT_NE(logs.all().find("account listener failed"), std::string::npos);
  const int seen = r.announcements;
  Peer::set_busy(r.svc(), "x");
  EXPECT_EQ(r.announcements, seen + 1) << "the listener is still called";
  EXPECT_EQ(r.state().busy, "x");
}

}  // namespace
}  // namespace zorvik::account
