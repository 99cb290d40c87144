// The controller with the real account service, aimed at the fake account
// service: the panel's account commands go through Controller::handle and
// reach the fake, a refusal keeps the account's code, and a sign-out stops
// the relayed slot.
#include <gtest/gtest.h>

#include "controller/rig.h"
#include "fake_account/fake_account_server.h"
#include "support/account_service_peer.h"
#include "support/temp_dir.h"
#include "zorvik/account/service.h"

namespace zorvik::account {
namespace {

using control::CommandError;
using control::testing::peer;

// Joins the controller's rig to a real AccountService that talks to the fake over its base URL and
// keeps its files under tmp. The service pointer is borrowed: it stays null until
// build_with_service has run, and the shared_ptr handed to the controller owns the object.
struct ServiceRig : control::testing::Rig {
  fake_account::FakeAccountServer fake;
  zorvik::testing::TempDir tmp;
  AccountService* service = nullptr;

  ServiceRig() {
    // The config has to be complete before build_with_service, which constructs the controller
    // from it.
    cfg.relay.enabled = true;
    cfg.relay.api_base = fake.base_url();
    cfg.account.dev_email = "dev@example.com";
  }

  control::Controller& build_with_service() {
    control::ControllerParts p = parts();
    // The controller calls this factory while it is being built, which is why the tests can use
    // service as soon as build_with_service returns.
    p.account_service = [this](state::AccountServiceArgs args) -> std::shared_ptr<state::AccountService> {
      ServiceOptions o;
      o.dev_email = args.dev_email;
      o.on_change = args.on_change;
      o.language = args.language;
      StoreOptions so;
      so.directory = tmp / "account";
      // Both directions use the same key file, since data protected under one key is refused under
      // another.
      so.protect = default_protect(tmp / "protect.key");
      so.unprotect = default_unprotect(tmp / "protect.key");
      o.store = std::make_shared<AccountStore>(std::move(so));
      auto made = std::make_shared<AccountService>(args.api_base, std::move(o));
      service = made.get();
      return made;
    };
    // Turns an account exception into the code that a CommandError then carries, so command() can
    // return "device_not_found".
    p.account_error_code = [](const std::exception& err) { return account_error_code(err); };
    ctl = std::make_unique<control::Controller>(cfg, std::move(p));
    // Settings updates are collected in saved instead of going through the controller's own
    // persist.
    peer(*ctl).persist = [this](const nlohmann::json& updates) { saved.push_back(updates.dump()); };
    ctl->on_state([this](const state::State& s) { pushes.push_back(s); });
    return *ctl;
  }

  // The code of a refused command, "" when it was accepted.
  std::string command(nlohmann::json msg) {
    msg["type"] = "account";
    try {
      run(ctl->handle(msg));
    } catch (const CommandError& err) {
      return err.code();
    }
    return "";
  }

  // Steps the loop by 5 ms, at most 2000 times, so it gives up after 10 s of loop time. The
  // predicate is read once more at the end, so a change in the last step still counts.
  bool until(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) loop.run_for(0.005);
    return pred();
  }
};

TEST(AccountServiceInController, AccountCommandsReachTheService) {
  ServiceRig rig;
  auto& ctl = rig.build_with_service();
  ASSERT_NE(rig.service, nullptr);
  EXPECT_EQ(ctl.state.account.get(), rig.service->state().get()) << "the panel shows the service's own record";
  rig.run(peer(ctl).start_account());
  EXPECT_EQ(ctl.state.account->status, "signed_out");
  EXPECT_EQ(rig.command({{"action", "dev"}}), "");
  ASSERT_TRUE(rig.until([&] { return ctl.state.account->status == "signed_in"; }));
  EXPECT_EQ(rig.fake.requests_to("/v1/auth/dev").size(), 1u);
  // The status turns signed_in before the background work is over; the balance and the request
  // counts are read once that work has ended.
  ASSERT_TRUE(rig.until([&] { return AccountServicePeer::background_tasks(*rig.service) == 0; }));
  EXPECT_EQ(ctl.state.account->balanceMs, 600000);

  // Cleared so that the check below sees only states pushed from the refresh onwards.
  rig.pushes.clear();
  // (The controller's own balance reads may add to the count.)
  const std::size_t reads = rig.fake.requests_to("/v1/me").size();
  EXPECT_EQ(rig.command({{"action", "refresh"}}), "");
  EXPECT_GT(rig.fake.requests_to("/v1/me").size(), reads);
  EXPECT_FALSE(rig.pushes.empty());
  ASSERT_EQ(ctl.state.account->devices.size(), 1u);
  EXPECT_TRUE(ctl.state.account->devices[0].current);

  // The account's refusal arrives with the account's code.
  EXPECT_EQ(rig.command({{"action", "remove_device"}, {"device_id", "nope"}}), "device_not_found");
  EXPECT_EQ(ctl.state.account->error, "device_not_found");

  EXPECT_EQ(rig.command({{"action", "pair_start"}}), "");
  // The command is accepted before the offer has arrived, so the test waits for a code and then
  // cancels a pairing that is really running.
  ASSERT_TRUE(rig.until([&] { return ctl.state.account->pairing && !ctl.state.account->pairing->code.empty(); }));
  EXPECT_EQ(rig.command({{"action", "cancel"}}), "");
  EXPECT_EQ(ctl.state.account->status, "signed_in") << "cancelling a pairing keeps the stored session";

  EXPECT_EQ(rig.command({{"action", "sign_out"}}), "");
  EXPECT_EQ(ctl.state.account->status, "signed_out");
  EXPECT_EQ(rig.fake.requests_to("/v1/auth/logout").size(), 1u);
  EXPECT_EQ(rig.command({{"action", "google"}}), "google_unavailable");
  // Closed explicitly while the loop and the fake are still there to serve it.
  rig.run(rig.service->close());
}

TEST(AccountServiceInController, SignOutStopsTheRelayedSlot) {
  ServiceRig rig;
  auto& ctl = rig.build_with_service();
  rig.run(peer(ctl).start_account());
  EXPECT_EQ(rig.command({{"action", "dev"}}), "");
  ASSERT_TRUE(rig.until([&] { return ctl.state.account->status == "signed_in"; }));
  // Translate is turned on only after the sign-in, so there is a running slot for the sign-out to
  // stop.
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  EXPECT_EQ(ctl.state.speak.mode, "translate");
  EXPECT_EQ(rig.command({{"action", "sign_out"}}), "");
  // The slot is stopped in reaction to the sign-out, so the loop gets time to settle before the
  // mode is read.
  rig.settle();
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(ctl.state.account->remainingMs, 0);
  rig.run(rig.service->close());
}

}  // namespace
}  // namespace zorvik::account
