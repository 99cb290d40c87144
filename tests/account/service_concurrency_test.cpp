// The account service's work off the loop under the thread sanitizer: the
// account file's load and saves run on worker threads, one save at a time,
// each on its own snapshot, while the loop goes on changing the stored
// account and talking to the fake account service.
#include <gtest/gtest.h>

#include "account/service_rig.h"

namespace zorvik::account {
namespace {

using testing::Peer;
using testing::Rig;

TEST(AccountServiceThreads, SavesQueueBehindAHeldWriteAndTheLastStateWins) {
  Rig r;
  r.sign_in();
  r.files->close_gate();
  r.run([](Rig& rig) -> loop::Task<void> {
    loop::Task<void> first = loop::spawn("first", Peer::persist(rig.svc()));
    while (rig.files->waiting() == 0) co_await Rig::turn();
    first.cancel();
    // A sign-out while the first write is held: its save queues behind.
    loop::Task<void> leaving = loop::spawn("leaving", rig.svc().sign_out());
    for (int i = 0; i < 5; ++i) co_await Rig::turn();
    EXPECT_EQ(rig.files->waiting(), 1);
    rig.files->open_gate();
    loop::Task<void> saved = Rig::wait(loop::AnyTask(first));
    co_await std::move(saved);
    co_await leaving;
  }(r));
  EXPECT_EQ(r.files->most_at_once(), 1);
  EXPECT_FALSE(r.on_file().has_session()) << "the sign-out's write came last";
  EXPECT_FALSE(r.on_file().private_key.empty());
}

TEST(AccountServiceThreads, ARestartReadsWhatTheLastRunWrote) {
  std::string device;
  Rig r;
  r.sign_in();
  device = Peer::stored(r.svc()).device_id;
  Peer::set_expires_at(r.svc(), 0.0);
  EXPECT_FALSE(r.run(r.svc().access_token()).empty());
  r.close();
  r.service = r.make_service("dev@example.com");
  r.start();
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(Peer::stored(r.svc()).device_id, device);
  EXPECT_EQ(Peer::stored(r.svc()).refresh_token, r.fake.devices().at(0).refresh_token);
}

}  // namespace
}  // namespace zorvik::account

namespace zorvik::account {
namespace {

using fake_account::Reply;
using testing::outcome;

// The fake's record of the session on file.
fake_account::DeviceRecord device_on_file(Rig& r) {
  const std::string id = r.on_file().device_id;
  for (const auto& d : r.fake.devices())
    if (d.device_id == id) return d;
  ADD_FAILURE() << "no session " << id << " at the fake";
  return {};
}

Reply held_answer() {
  Reply held;
  held.hold = true;
  return held;
}

// The old account's refresh answer arrives after a pairing approval has
// installed another account: the file and the state keep the new
// account's own tokens, and the waiting caller gets the new session's.
TEST(AccountServiceThreads, ARefreshHeldAcrossAPairingApprovalLeavesTheNewAccountsTokens) {
  Rig r;
  r.sign_in();
  r.fake.push_served("POST /v1/auth/refresh", held_answer());
  Peer::set_expires_at(r.svc(), 0.0);
  const std::string token = r.run([](Rig& rig) -> loop::Task<std::string> {
    loop::Task<std::string> asking = loop::spawn("asking", rig.svc().access_token());
    while (rig.count("/v1/auth/refresh") == 0) co_await loop::sleep(0.001);
    loop::AnyTask flow = rig.svc().start_pairing();
    // (Steps of half a second: while the refresh is held, each jump of
    // the clock waits for the rig's grace.)
    for (int i = 0; i < 20 && rig.count("/v1/pair/poll") == 0; ++i) co_await loop::sleep(0.5);
    EXPECT_TRUE(rig.fake.approve_pairing());
    loop::Task<void> paired = Rig::wait(flow);
    co_await std::move(paired);
    while (Peer::background_tasks(rig.svc()) != 0) co_await loop::sleep(0.001);
    rig.fake.release();
    co_return co_await asking;
  }(r));
  const auto phone = device_on_file(r);
  EXPECT_EQ(phone.email, "phone.user@example.com");
  EXPECT_FALSE(phone.revoked);
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().email, "phone.user@example.com");
  EXPECT_EQ(r.on_file().refresh_token, phone.refresh_token);
  EXPECT_EQ(r.on_file().email, "phone.user@example.com");
  EXPECT_EQ(Peer::stored(r.svc()), r.on_file());
  EXPECT_EQ(token, phone.access_token) << "the caller gets the new session's token";
  EXPECT_EQ(r.count("/v1/auth/refresh"), 1u) << "the new session's token was fresh";
}

// A sign-out whose logout request is out when the engine stops (its caller
// cancelled, or the service closed) still ends the session here.
TEST(AccountServiceThreads, ASignOutStoppedDuringItsLogoutStillSignsOut) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close);
    Rig r;
    r.sign_in();
    r.fake.push_served("POST /v1/auth/logout", held_answer());
    r.run([](Rig& rig, bool close) -> loop::Task<void> {
      loop::Task<void> leaving = loop::spawn("leaving", rig.svc().sign_out());
      while (rig.count("/v1/auth/logout") == 0) co_await loop::sleep(0.001);
      if (close) {
        loop::Task<void> closing = rig.svc().close();
        co_await std::move(closing);
        EXPECT_TRUE(leaving.done()) << "close waits for the sign-out";
      } else {
        leaving.cancel();
      }
      loop::Task<void> left = Rig::wait(loop::AnyTask(leaving));
      co_await std::move(left);
    }(r, by_close));
    r.fake.release();
    EXPECT_EQ(r.state().status, "signed_out");
    EXPECT_EQ(r.state().busy, "");
    EXPECT_EQ(r.state().email, "");
    EXPECT_FALSE(Peer::has_session(r.svc()));
    EXPECT_FALSE(r.on_file().has_session());
    EXPECT_FALSE(r.on_file().private_key.empty());
    if (by_close) r.service.reset();
  }
}

// After a sign-out and a new sign-in, a token request does not join the
// old session's refresh that is still held: a refresh of its own is sent
// and succeeds.
TEST(AccountServiceThreads, ATokenRequestOfANewSessionDoesNotJoinTheOldRefresh) {
  Rig r;
  r.sign_in();
  r.fake.push_served("POST /v1/auth/refresh", held_answer());
  Peer::set_expires_at(r.svc(), 0.0);
  auto [code, text] = r.run([](Rig& rig) -> loop::Task<std::pair<std::string, std::string>> {
    loop::Task<std::pair<std::string, std::string>> old = loop::spawn("old", outcome(rig.svc().access_token()));
    while (rig.count("/v1/auth/refresh") == 0) co_await loop::sleep(0.001);
    loop::Task<void> leaving = rig.svc().sign_out();
    co_await std::move(leaving);
    loop::Task<void> again = Rig::wait(rig.svc().sign_in_dev());
    co_await std::move(again);
    EXPECT_EQ(rig.state().status, "signed_in");
    while (Peer::background_tasks(rig.svc()) != 0) co_await loop::sleep(0.001);
    Peer::set_expires_at(rig.svc(), 0.0);
    loop::Task<std::pair<std::string, std::string>> asking = outcome(rig.svc().access_token());
    auto result = co_await std::move(asking);
    rig.fake.release();
    loop::Task<void> ended = Rig::wait(loop::AnyTask(old));
    co_await std::move(ended);
    co_return result;
  }(r));
  EXPECT_EQ(code, "") << text;
  EXPECT_EQ(r.count("/v1/auth/refresh"), 2u);
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.on_file().refresh_token, device_on_file(r).refresh_token);
  EXPECT_FALSE(device_on_file(r).revoked);
}

// A refresh whose save is held past close's grace: close cancels it and
// waits for it, so the service can go as soon as close returns (the rig's
// own close destroys it then).
TEST(AccountServiceThreads, CloseWaitsForARefreshWhoseSaveOutlastsTheGrace) {
  Rig r;
  r.sign_in();
  Peer::set_expires_at(r.svc(), 0.0);
  r.files->close_gate();
  loop::Task<std::string> asking;
  r.run([](Rig& rig, loop::Task<std::string>& out) -> loop::Task<void> {
    out = loop::spawn("asking", rig.svc().access_token());
    while (rig.files->waiting() == 0) co_await Rig::turn();
  }(r, asking));
  // Opens the gate once close's grace has passed with the save still held.
  loop::Task<void> opener = r.lp.spawn("opener", [](Rig& rig) -> loop::Task<void> {
    co_await loop::sleep(CLOSE_REFRESH_GRACE_S + 1.0);
    EXPECT_EQ(rig.files->waiting(), 1);
    rig.files->open_gate();
  }(r));
  r.close();
  EXPECT_TRUE(opener.done());
  r.run([](loop::Task<std::string>& asked) -> loop::Task<void> {
    for (int i = 0; i < 5; ++i) co_await Rig::turn();
    loop::Task<void> ended = Rig::wait(loop::AnyTask(asked));
    co_await std::move(ended);
  }(asking));
  EXPECT_EQ(r.on_file().refresh_token, device_on_file(r).refresh_token);
}

}  // namespace
}  // namespace zorvik::account
