#pragma once
// Reaches the account service's private state for tests.
#include <cstdint>
#include <string>
#include <utility>

#include "zorvik/account/service.h"

namespace zorvik::account {

class AccountServicePeer {
 public:
  static const StoredAccount& stored(const AccountService& s) { return s._stored; }
  static bool has_session(const AccountService& s) { return s._session.has_value(); }
  static std::string access_token(const AccountService& s) { return s._session ? s._session->access_token : ""; }
  static double expires_at(const AccountService& s) { return s._session ? s._session->expires_at : -1.0; }
  static void set_expires_at(AccountService& s, double t) {
    if (s._session) s._session->expires_at = t;
  }
  static std::uint64_t generation(const AccountService& s) { return s._generation; }
  static std::size_t background_tasks(const AccountService& s) { return s._tasks.size(); }
  static bool refresh_running(const AccountService& s) { return s._refreshing && !s._refreshing->task.done(); }
  static bool has_identity(const AccountService& s) { return s._identity.has_value(); }
  // One change of the state, announced as every change is.
  static void set_busy(AccountService& s, const std::string& busy) {
    s._set([&busy](state::AccountState& st) { st.busy = busy; });
  }
  // One save of the stored account as it is now; a caller cancelled
  // meanwhile comes out cancelled once the save has ended.
  static loop::Task<void> persist(AccountService& s) { return s._persist(); }
  // Runs `work` as one of the service's operations, as sign-out and device
  // removal run.
  static loop::Task<void> operation(AccountService& s, loop::Task<void> work) {
    return s._operation("zorvik-account-test", std::move(work));
  }
};

}  // namespace zorvik::account
