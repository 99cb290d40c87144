#pragma once
// The account as the rest of the engine sees it: the service the controller
// drives and the access-token source the relay's clients draw on. The
// account module implements them; the live-session code and the controller
// use them without depending on the account client.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorvik/loop/loop.h"

namespace zorvik::state {

struct AccountState;

// A source of relay access tokens (the account service).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Whether tokens can be had at all (an account is signed in).
  virtual bool ready() = 0;
  // A token valid for at least `min_valid_s` more seconds, renewed first
  // where needed. Fails with the account's errors (a signed-out one when no
  // session is stored).
  virtual loop::Task<std::string> access_token(double min_valid_s = 120.0) = 0;
  // The relay rejected `token`; it must not be handed out again.
  virtual void invalidate(const std::string& token) = 0;
};

// The account service, as the controller uses it.
class AccountService {
 public:
  virtual ~AccountService() = default;
  // The account record that the service changes in place and announces
  // through its change callback; `State.account` shows this very record.
  virtual std::shared_ptr<AccountState> state() = 0;
  virtual bool signed_in() const = 0;
  virtual loop::Task<void> start() = 0;
  // True when the profile and balance were fetched and applied; never
  // throws an account error.
  virtual loop::Task<bool> refresh() = 0;
  virtual void start_pairing() = 0;
  virtual void cancel_flow(bool notify = true) = 0;
  virtual void sign_in_google() = 0;
  virtual void sign_in_dev() = 0;
  virtual loop::Task<void> sign_out() = 0;
  virtual loop::Task<void> remove_device(std::string device_id) = 0;
  virtual loop::Task<void> close() = 0;
  // The service as the relay's access-token source (null: none).
  virtual TokenSource* token_source() { return nullptr; }
};

struct AccountServiceArgs {
  std::string api_base;
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> dev_email;
  std::function<void()> on_change;
  std::function<std::string()> language;
};

using AccountServiceFactory = std::function<std::shared_ptr<AccountService>(AccountServiceArgs args)>;

}  // namespace zorvik::state
