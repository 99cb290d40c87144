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
    loop::Task<bool> first = loop::spawn("first", Peer::persist(rig.svc()));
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
