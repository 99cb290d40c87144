#pragma once
// A real account service signed in at the fake account service, whose relay
// front pipes the upgrades it accepts to a fake live server: relay sessions
// then carry access tokens the fake issued, and what the service asked is
// in the fake's records. Also the in-process developer sign-in into an
// engine's account file, so that the engine starts signed in at the fake.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "support/temp_dir.h"
#include "zorvik/account/api.h"
#include "zorvik/account/service.h"
#include "zorvik/account/store.h"
#include "zorvik/control/controller_parts.h"
#include "zorvik/loop/loop.h"

namespace zorvik::testing {

inline constexpr const char* RELAY_EMAIL = "player@example.com";

// The account file in `dir`, protected with a key beside it.
inline std::shared_ptr<account::AccountStore> account_store_in(const TempDir& dir) {
  account::StoreOptions o;
  o.directory = dir / "account";
  o.protect = account::default_protect(dir / "protect.key");
  o.unprotect = account::default_unprotect(dir / "protect.key");
  return std::make_shared<account::AccountStore>(std::move(o));
}

class RelayAccount {
 public:
  // `live_port`: the fake live server the relay front leads to.
  explicit RelayAccount(int live_port) {
    fake.set_relay_target(live_port);
    fake.set_dev_emails({RELAY_EMAIL});
  }

  // The service for the controller's factory: the production options
  // (listener, language, developer address) with this account file and an
  // API client for the fake. The last one made is `service`.
  state::AccountServiceFactory factory() {
    return [this](state::AccountServiceArgs args) -> std::shared_ptr<state::AccountService> {
      account::ServiceOptions o;
      o.dev_email = std::move(args.dev_email);
      o.on_change = std::move(args.on_change);
      o.language = std::move(args.language);
      o.api = std::make_shared<account::AccountApi>(args.api_base);
      o.store = account_store_in(dir);
      service = std::make_shared<account::AccountService>(args.api_base, std::move(o));
      return service;
    };
  }

  // Makes the service alone (no controller), for a mode that takes the
  // token source directly.
  account::AccountService& make() {
    state::AccountServiceArgs args;
    args.api_base = fake.base_url();
    args.dev_email = RELAY_EMAIL;
    (void)factory()(std::move(args));
    return *service;
  }

  // On the loop that runs the service: loads the account file and signs in
  // with the developer address.
  loop::Task<void> sign_in() {
    loop::Task<void> starting = service->start();
    co_await std::move(starting);
    loop::AnyTask flow = service->begin_dev();
    co_await flow;
  }
  loop::Task<void> close() {
    loop::Task<void> closing = service->close();
    co_await std::move(closing);
  }

  fake_account::FakeAccountServer fake;
  TempDir dir;
  std::shared_ptr<account::AccountService> service;
};

// The engine's account store: the folder and key it finds by itself under
// its data folder.
inline std::shared_ptr<account::AccountStore> engine_store(const TempDir& tmp) {
  account::StoreOptions o;
  o.directory = tmp / "data" / "account";
  o.protect = account::default_protect(tmp / "data" / "protect.key");
  o.unprotect = account::default_unprotect(tmp / "data" / "protect.key");
  return std::make_shared<account::AccountStore>(std::move(o));
}

inline loop::Task<void> sign_in_and_close(account::AccountService& service) {
  loop::Task<void> starting = service.start();
  co_await std::move(starting);
  loop::AnyTask flow = service.begin_dev();
  co_await flow;
  loop::Task<void> closing = service.close();
  co_await std::move(closing);
}

// Signs in with the developer address `email`, in this process, into the
// engine's account file.
inline void sign_in_beforehand(const TempDir& tmp, const std::string& api_base,
                               const std::string& email = "player@example.com") {
  loop::Loop lp;
  account::ServiceOptions o;
  o.dev_email = email;
  o.api = std::make_shared<account::AccountApi>(api_base);
  o.store = engine_store(tmp);
  account::AccountService service(api_base, std::move(o));
  lp.run(sign_in_and_close(service));
  ASSERT_EQ(service.state()->status, "signed_in");
}

}  // namespace zorvik::testing
