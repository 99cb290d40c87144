#pragma once
// AccountService: the engine's one owner of the user's account. It restores
// the stored device identity and session at start, signs in (phone pairing
// with a QR code, Google in the browser, a configured address in the
// developer profile), keeps short-lived access tokens fresh through signed
// refresh requests, reads the profile with its minute balance and devices,
// removes devices and signs out. Everything the panel shows lives in one
// AccountState record that the service changes in place; every change is
// announced to one listener, synchronously.
//
// Everything runs on the engine loop; only the account file's load and
// saves run on worker threads, one save at a time. `close` must be awaited
// before the service goes: its tasks refer to it, and it returns only once
// every one of them has ended.
//
// Each session this device holds has an epoch of its own: every install of
// a new session and every drop advances it, and an answer that was asked
// for under an older epoch (a refresh, a profile, a sign-in) is refused.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/account/api.h"
#include "zorvik/account/errors.h"
#include "zorvik/account/google_oauth.h"
#include "zorvik/account/identity.h"
#include "zorvik/account/store.h"
#include "zorvik/state/account.h"
#include "zorvik/state/state.h"
#include "zorvik/loop/loop.h"

namespace zorvik::account {

inline constexpr double MIN_TOKEN_VALIDITY_S = 120.0;
inline constexpr std::int64_t DEFAULT_POLL_MS = 2000;
inline constexpr std::int64_t MIN_POLL_MS = 1000;
// Server codes with which a refused refresh ends the stored session.
inline constexpr std::string_view SESSION_GONE[] = {"invalid_refresh", "refresh_reused"};
// The lifetime of a token whose answer gives no usable expiry.
inline constexpr double FALLBACK_TOKEN_S = 840.0;
// The margin the service's own authorised requests ask for.
inline constexpr double AUTHED_MARGIN_S = 30.0;
inline constexpr double LOGOUT_MIN_LEFT_S = 5.0;
inline constexpr double LOGOUT_TIMEOUT_S = 6.0;
// How long `close` lets a refresh, sign-out, removal or profile read in
// flight finish, so that a rotated refresh token is on file before the
// engine ends; what still runs then is cancelled and awaited.
inline constexpr double CLOSE_REFRESH_GRACE_S = 3.0;
inline constexpr double PAIR_LIFETIME_S = 300.0;
inline constexpr double PAIR_GRACE_S = 5.0;
inline constexpr double POLL_BACKOFF_CAP_S = 15.0;
inline constexpr int POLL_FAILURES_CAP = 4;

// A server time: a number of seconds since the epoch, or ISO-8601 text
// (date, or date and time with optional fraction and offset; "Z" is UTC;
// no offset means local time; a date alone its local midnight). 0.0 for
// anything else. Never throws.
double parse_time(const Json& value);

// One number of a version: its decimal digits without leading zeros, so a
// number of any length compares right (by length, then digit by digit).
struct VersionNumber {
  std::string digits;  // "0" for none
  friend bool operator==(const VersionNumber&, const VersionNumber&) = default;
  friend std::strong_ordering operator<=>(const VersionNumber& a, const VersionNumber& b) {
    if (auto c = a.digits.size() <=> b.digits.size(); c != 0) return c;
    return a.digits.compare(b.digits) <=> 0;
  }
};
using VersionTuple = std::vector<VersionNumber>;
// The pieces between dots, each read as the digits it holds (others
// dropped): "2.0-beta3" gives (2, 3), "" gives (0). Compared element by
// element; a prefix is the lower.
VersionTuple version_tuple(std::string_view text);

// The pairing code as shown: upper-cased (full Unicode mapping), letters
// and digits of any script only, and split "ABCD-EFGH" when eight remain.
std::string format_code(std::string_view code);

// The QR code of `text` as SVG, or "" (with a warning logged) when it
// cannot be made.
std::string safe_qr(std::string_view text);

// Builds the browser sign-in (client id, client secret, page language).
using GoogleFactory =
    std::function<std::unique_ptr<GoogleLoopback>(const std::string& client_id, const std::string& client_secret,
                                                  const std::string& lang)>;

struct ServiceOptions {
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> dev_email;
  std::shared_ptr<AccountApi> api;      // none: a client for the API base
  std::shared_ptr<AccountStore> store;  // none: the default store
  std::function<void()> on_change;
  std::function<double()> clock;           // none: loop::wall_clock
  std::function<std::string()> language;   // none: always "en"
  GoogleFactory google_factory;            // none: GoogleLoopback
};

class AccountService final : public state::AccountService, public state::TokenSource {
 public:
  // Does no I/O and starts nothing. std::invalid_argument for an API base
  // the client refuses (only when no client is given).
  AccountService(const std::string& api_base, ServiceOptions options = {});
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;
  ~AccountService() override;

  // --- the controller's interface ------------------------------------------
  std::shared_ptr<state::AccountState> state() override { return state_; }
  bool signed_in() const override;
  // Loads the account file and restores or makes the device identity; runs
  // once. AccountError "storage" when the storage is unusable.
  loop::Task<void> start() override;
  loop::Task<bool> refresh() override;
  void start_pairing() override { (void)begin_pairing(); }
  void cancel_flow(bool notify = true) override;
  void sign_in_google() override { (void)begin_google(); }
  void sign_in_dev() override { (void)begin_dev(); }
  // Ends the session here even when the caller is cancelled during the
  // logout request (the cancellation comes out afterwards). In the storage
  // error of an unreadable file, sets the file aside and starts over; in
  // any other storage error, changes nothing.
  loop::Task<void> sign_out() override;
  loop::Task<void> remove_device(std::string device_id) override;
  loop::Task<void> close() override;
  state::TokenSource* token_source() override { return this; }

  // The same starters, giving the flow's task.
  loop::AnyTask begin_pairing();
  loop::AnyTask begin_google();
  loop::AnyTask begin_dev();
  // The running (or last) flow's task; empty when none.
  loop::AnyTask flow() const { return _flow; }

  // --- the relay's token source --------------------------------------------
  bool ready() override { return signed_in(); }
  loop::Task<std::string> access_token(double min_valid_s = MIN_TOKEN_VALIDITY_S) override;
  void invalidate(const std::string& token) override;

  double api_skew() const noexcept;
  AccountApi& api() noexcept { return *_api; }

 private:
  friend class AccountServicePeer;

  struct Session {
    std::string access_token;
    double expires_at = 0.0;
    std::string refresh_token;
    std::string device_id;
  };
  // One shared refresh: its task never fails (a cancellation aside); the
  // outcome is kept here for every caller to read.
  struct RefreshRun {
    std::uint64_t epoch = 0;  // the session it refreshes
    loop::Task<void> task;
    std::optional<Session> session;
    std::exception_ptr error;
  };

  // Assigns fields of the state, then announces the change once.
  template <class F>
  void _set(F&& assign) {
    assign(*state_);
    _notify();
  }
  void _notify();
  void _spawn(loop::Task<void> work);
  loop::Task<void> _spawned(std::uint64_t id, loop::Task<void> work);
  // Saves a snapshot of the stored account; true when the caller was
  // cancelled while it waited (the save itself always runs to its end).
  loop::Task<bool> _persist();
  loop::Task<void> _save_job();
  void _need_identity() const;
  loop::Loop& _event_loop();
  // Where a flow that ends without a new session leaves the account.
  std::string _resting_status() const;

  loop::Task<void> _startup_checks();
  loop::Task<void> _load_config();

  loop::Task<Session> _refresh_session(double min_valid_s);
  loop::Task<void> _run_refresh(std::shared_ptr<RefreshRun> run);
  loop::Task<Session> _do_refresh(std::uint64_t epoch);
  // Installs the session of a server answer asked for under `epoch`; `flow`
  // is the serial of the sign-in flow that asked, none for a refresh of the
  // running session.
  loop::Task<Session> _accept(Json data, std::uint64_t epoch, std::optional<std::uint64_t> flow);
  void _apply_account(const Json& account);
  loop::Task<void> _drop_session(std::string reason);
  // Runs `work` as a task of its own that `close` waits for; a caller
  // cancelled meanwhile cancels it and waits for its end.
  template <class T>
  loop::Task<T> _operation(const char* name, loop::Task<T> work);
  loop::Task<bool> _read_profile();
  loop::Task<void> _sign_out();
  // A sign-out while the account file is unreadable: the file is set aside
  // and the device starts over with a fresh identity.
  loop::Task<void> _start_over();
  loop::Task<void> _remove_device(std::string device_id);
  loop::Task<Json> _authed(std::function<loop::Task<Json>(std::string)> call);

  loop::AnyTask _begin_flow(std::function<loop::Task<void>(std::uint64_t)> make);
  void _flow_failed(std::exception_ptr err, std::uint64_t flow);
  // Asks for the sign-in answer, accepts it and starts the background
  // refresh; a failure ends the flow in _flow_failed.
  loop::Task<void> _sign_in_flow(std::function<loop::Task<Json>()> ask, std::uint64_t flow);
  loop::Task<Json> _google_answer();
  loop::Task<void> refresh_in_background();
  loop::Task<void> _pair_flow(std::uint64_t flow);
  loop::Task<void> _pair_steps(std::uint64_t flow);
  void _pair_expired();

  std::shared_ptr<AccountApi> _api;
  std::shared_ptr<AccountStore> _store;
  std::function<void()> _on_change;
  std::function<double()> _clock;
  std::function<std::string()> _language;
  std::string _google_id;
  std::string _google_secret;
  GoogleFactory _google_factory;
  std::string _dev_email;
  std::optional<DeviceIdentity> _identity;
  StoredAccount _stored;
  std::optional<Session> _session;
  std::shared_ptr<RefreshRun> _refreshing;
  // Refresh runs of earlier sessions that may still be in flight.
  std::vector<std::shared_ptr<RefreshRun>> _old_runs;
  loop::AnyTask _flow;
  // Advanced whenever the running flow is replaced or cancelled.
  std::uint64_t _flow_serial = 0;
  std::map<std::uint64_t, loop::AnyTask> _ops;
  std::map<std::uint64_t, loop::AnyTask> _tasks;
  std::uint64_t _task_serial = 0;
  loop::Mutex _save_lock;
  std::uint64_t _generation = 0;  // the session's epoch
  bool _started = false;
  bool _unreadable = false;  // the start failed on an unreadable account file
  loop::Loop* _loop = nullptr;
  std::shared_ptr<state::AccountState> state_;
};

// The controller's hooks: the service's factory and the code of an account
// error (nullopt for any other error).
state::AccountServiceFactory account_service_factory();
std::optional<std::string> account_error_code(const std::exception& err);

}  // namespace zorvik::account
