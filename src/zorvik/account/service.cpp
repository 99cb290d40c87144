/*
 * Holds the device's account session, renews its access tokens and mirrors the outcome in the
 * account state that the listener watches. start() comes first: it fixes the loop and loads the
 * identity that sign-ins need. Each sign-in flow passes its answer to _accept, and a session ends
 * in _drop_session; both advance _generation, by which answers to earlier requests are recognised
 * as stale. _flow_serial separately marks the flow that may change the status. _persist saves the
 * stored account and then applies the matching state change, and close() ends the running work
 * before the API client goes.
 */
#include "zorvik/account/service.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zorvik/account/dates.h"
#include "zorvik/account/qr.h"
#include "zorvik/account/service_text.h"
#include "zorvik/app/identity.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::account {
namespace {

const LoggerPtr& service_log() {
  static const LoggerPtr log = get_logger("zorvik.account.service");
  return log;
}

// These codes mean that the server no longer knows the session, so _do_refresh drops it; other API
// errors leave it in place.
bool is_session_gone(const std::string& code) {
  return std::find(std::begin(SESSION_GONE), std::end(SESSION_GONE), code) != std::end(SESSION_GONE);
}

// Waits for a task and ignores how it (or the wait) ended.
loop::Task<void> wait_quietly(loop::AnyTask task) {
  // Swallows a cancellation of the waiter as well, so a caller that must notice its own
  // cancellation needs a CancelWatch beside this.
  try {
    co_await task;
  } catch (...) {
  }
}

// Waits for the tasks in turn; stops early, leaving the rest, when the wait
// itself is cancelled.
loop::Task<void> wait_all(std::vector<loop::AnyTask> tasks) {
  // Taken before the first wait, because wait_quietly hides the cancellation and the watch is then
  // the only sign of it.
  const loop::CancelWatch watch = co_await loop::watch_cancel();
  for (loop::AnyTask& task : tasks) {
    loop::Task<void> waiting = wait_quietly(task);
    co_await std::move(waiting);
    if (watch.asked()) co_return;
  }
}

// Gives the removal call a Json result so that it fits _authed, which expects one. The arguments
// are taken by value because they must live as long as the coroutine.
loop::Task<Json> delete_call(std::shared_ptr<AccountApi> api, std::string token, std::string device_id) {
  loop::Task<void> call = api->delete_device(std::move(token), std::move(device_id));
  co_await std::move(call);
  co_return Json::object();
}

}  // namespace

// --- construction -----------------------------------------------------------

AccountService::AccountService(const std::string& api_base, ServiceOptions options)
    : _api(options.api ? std::move(options.api) : std::make_shared<AccountApi>(api_base)),
      _store(options.store ? std::move(options.store) : std::make_shared<AccountStore>()),
      _on_change(std::move(options.on_change)),
      _clock(options.clock ? std::move(options.clock) : std::function<double()>([] { return loop::wall_clock(); })),
      _language(options.language ? std::move(options.language)
                                 : std::function<std::string()>([] { return std::string("en"); })),
      _google_id(options.google_client_id ? std::string(text::strip(*options.google_client_id)) : std::string()),
      _google_secret(options.google_client_secret ? std::string(text::strip(*options.google_client_secret))
                                                  : std::string()),
      _google_factory(std::move(options.google_factory)),
      _dev_email(options.dev_email ? std::string(text::strip(*options.dev_email)) : std::string()),
      _state(std::make_shared<state::AccountState>()) {
  // These flags follow from the stripped options, so an id or address made only of spaces counts
  // as not configured.
  _state->google = !_google_id.empty();
  _state->dev = !_dev_email.empty();
  _state->devEmail = _dev_email;
}

AccountService::~AccountService() = default;

// --- small operations ----------------------------------------------------------

void AccountService::_notify() {
  // A listener that throws is logged and otherwise ignored, so its failure cannot break off the
  // account operation that reported a change. Only a cancellation is passed on.
  if (!_on_change) return;
  try {
    _on_change();
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    service_log()->error("account listener failed: {}", e.what());
  } catch (...) {
    service_log()->error("account listener failed");
  }
}

void AccountService::_spawn(loop::Task<void> work) {
  const std::uint64_t id = ++_task_serial;
  // The entry is added after the spawn and removed by _spawned as it ends. This relies on spawn
  // returning before the work has run to its end; otherwise the entry would stay behind.
  loop::Task<void> task = _event_loop().spawn("zorvik-account-task", _spawned(id, std::move(work)));
  _tasks.emplace(id, loop::AnyTask(task));
}

loop::Task<void> AccountService::_spawned(std::uint64_t id, loop::Task<void> work) {
  // Leaves the set however the task ends (a cancellation unwinds through
  // this frame too).
  struct Leave {
    // A plain pointer, so the service must outlive its tasks; close() waits for them for that
    // reason.
    AccountService* service;
    std::uint64_t id;
    ~Leave() { service->_tasks.erase(id); }
  } leave{this, id};
  try {
    co_await std::move(work);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Nobody awaits background work for its result, so a failure ends here in the log.
    service_log()->info("background account task failed: {}", e.what());
  }
}

template <class T>
loop::Task<T> AccountService::_operation(const char* name, loop::Task<T> work) {
  // The work runs as a task of its own, listed in _ops, so that close() can find it and give it
  // time to finish. The caller merely waits for it.
  const std::uint64_t id = ++_task_serial;
  loop::Task<T> task = _event_loop().spawn(name, std::move(work));
  _ops.emplace(id, loop::AnyTask(task));
  struct Leave {
    AccountService* service;
    std::uint64_t id;
    ~Leave() { service->_ops.erase(id); }
  } leave{this, id};
  // The watch must exist before the wait starts, since wait_quietly would otherwise lose a
  // cancellation of the caller.
  loop::CancelWatch watch = co_await loop::watch_cancel();
  loop::Task<void> waiting = wait_quietly(loop::AnyTask(task));
  co_await std::move(waiting);
  if (watch.asked()) {
    // The caller was cancelled (also when that came in the turn the work
    // ended): so is the work, which finishes what it must (a sign-out its
    // local part) before it ends.
    task.cancel();
    // Waits for the cancelled work to really end before the entry leaves _ops and the caller
    // learns of its own cancellation.
    loop::Task<loop::Settled> ending = loop::settle(loop::AnyTask(task));
    (void)co_await std::move(ending);
    watch.throw_if_asked();
  }
  // The quiet wait hid how the work ended; its value or its exception comes out here.
  co_return task.result();
}

// The operations the service runs; void is named here for its test peer too.
template loop::Task<void> AccountService::_operation<void>(const char*, loop::Task<void>);

loop::Task<void> AccountService::_persist(std::function<void()> then) {
  // Without a device identity there is nothing of ours to write, and the
  // file may hold what the store refused to read (a newer version's).
  if (!_identity) {
    // The follow-up still runs without a save, because it carries the state change the caller
    // counts on.
    if (then) then();
    co_return;
  }
  // The save keeps the lock until the worker's write has returned, so saves
  // never overlap on the temporary file, and what goes with it is applied
  // before a cancelled caller learns of its cancellation.
  loop::Task<void> step = _save_then(std::move(then));
  // The shield lets the save and its follow-up run to the end when the waiting caller is
  // cancelled.
  co_await loop::shielded("zorvik-account-save", std::move(step));
}

// The follow-up runs also when the write failed, as _save_job only logs that. By then the save
// lock is free again, so another save may have started, and an exception from the follow-up
// reaches whoever awaits _persist.
loop::Task<void> AccountService::_save_then(std::function<void()> then) {
  loop::Task<void> saving = _save_job();
  co_await std::move(saving);
  if (then) then();
}

loop::Task<void> AccountService::_save_job() {
  loop::Mutex::Guard guard = co_await _save_lock.lock();
  // Copied only once the lock is held, so a save that had to queue writes the newest account, not
  // the one from when it was asked for. The worker thread uses this copy and never touches
  // _stored.
  const StoredAccount snapshot = _stored;
  std::shared_ptr<AccountStore> store = _store;
  std::string failure;
  try {
    loop::Task<void> writing = loop::to_thread("zorvik-account-save", [store, snapshot] { store->save(snapshot); });
    co_await std::move(writing);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // A failed write does not end the session; it goes on in memory and the next save tries again.
    failure = e.what();
  }
  if (!failure.empty()) service_log()->warn("account state could not be saved: {}", failure);
}

void AccountService::_need_identity() const {
  // Sign-ins call this before they touch the state, so a refusal leaves the status as it was.
  if (!_identity) throw AccountError("account storage is not ready", "storage");
}

// The status to fall back to when a flow ends without a new session: someone who starts pairing
// while signed in and then cancels is signed in again.
std::string AccountService::_resting_status() const { return _stored.has_session() ? "signed_in" : "signed_out"; }

// Both parts count: during a flow the status is "pairing" or "signing_in", so this is false even
// while an earlier session is still stored.
bool AccountService::signed_in() const { return _state->status == "signed_in" && _stored.has_session(); }

// Seconds to add to our clock to get the server's: with ours at 900 and the server's at 1000 it is
// 100. A value that is not finite counts as 0, since it would spoil every expiry and timestamp
// computed from it.
double AccountService::api_skew() const noexcept {
  const double skew = _api->clock_skew();
  return std::isfinite(skew) ? skew : 0.0;
}

// --- start-up and shutdown -------------------------------------------------------

loop::Loop& AccountService::_event_loop() {
  if (!_loop) _loop = loop::Loop::current();
  return *_loop;
}

// Loads the account, makes a device identity if there is none, publishes the resting status and
// leaves the network checks to a background task. Only the first call does this; a later one
// returns at once, even when the first one threw.
loop::Task<void> AccountService::start() {
  if (_started) co_return;
  _started = true;
  // Everything the service starts later runs on the loop it started on.
  _loop = loop::Loop::current();
  std::exception_ptr failure;
  std::string failure_text;
  bool fresh = false;
  try {
    // The load runs on a worker thread, so it captures only the shared store and no member of the
    // service.
    std::shared_ptr<AccountStore> store = _store;
    std::function<StoredAccount()> load = [store] {
      StoredAccount stored = store->load();
      if (stored.private_key.empty()) return stored;
      // A device key that is not one is an unusable file like any other:
      // set aside, and this device starts over with a fresh identity.
      try {
        (void)DeviceIdentity::from_seed(stored.private_key);
      } catch (const std::invalid_argument&) {
        store->set_aside("bad device key");
        return StoredAccount{};
      }
      return stored;
    };
    loop::Task<StoredAccount> loading = loop::to_thread("zorvik-account-load", std::move(load));
    _stored = co_await std::move(loading);
    if (!_stored.private_key.empty()) {
      _identity = DeviceIdentity::from_seed(_stored.private_key);
    } else {
      // The new seed goes into _stored as well as _identity, and the fresh flag has it saved
      // below, so that the next start finds the same device key.
      DeviceIdentity made = DeviceIdentity::generate();
      _stored.private_key = made.seed_b64();
      _identity = std::move(made);
      fresh = true;
    }
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const AccountFileUnreadable& e) {
    failure = std::current_exception();
    failure_text = e.what();
    // Remembered for _sign_out, which may set such a file aside and start over. After any other
    // storage failure the file is left alone.
    _unreadable = true;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = e.what();
  }
  if (failure) {
    // With no identity, _persist writes nothing and _need_identity refuses sign-ins, so the file
    // that could not be loaded is not overwritten.
    _identity.reset();
    service_log()->error("account storage unavailable: {}", failure_text);
    _set([](state::AccountState& s) {
      s.status = "error";
      s.error = "storage";
    });
    throw AccountError(failure_text, "storage", failure);
  }
  if (fresh) {
    loop::Task<void> saving = _persist();
    co_await std::move(saving);
  }
  // The stored session counts as signed in before the server has been asked; _startup_checks finds
  // out afterwards whether it still holds.
  if (_stored.has_session()) {
    _set([this](state::AccountState& s) {
      s.status = "signed_in";
      s.email = _stored.email;
      s.error.clear();
    });
  } else {
    _set([](state::AccountState& s) { s.status = "signed_out"; });
  }
  _spawn(_startup_checks());
}

loop::Task<void> AccountService::_startup_checks() {
  // A failed config request is only logged inside _load_config, so the profile is read in that
  // case too.
  loop::Task<void> config = _load_config();
  co_await std::move(config);
  if (_stored.has_session()) {
    loop::Task<bool> profile = refresh();
    (void)co_await std::move(profile);
  }
}

loop::Task<void> AccountService::_load_config() {
  Json answer;
  std::string failure;
  bool failed = false;
  try {
    loop::Task<Json> call = _api->config();
    answer = co_await std::move(call);
  } catch (const AccountError& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) {
    service_log()->debug("GET /v1/config failed: {}", failure);
    co_return;
  }
  const Json* minimum = text::member_of(answer, "minAppVersion");
  const Json* wanted = minimum && minimum->is_object() ? text::member_of(*minimum, WIRE_PLATFORM) : nullptr;
  // Without a usable minimum for this platform updateRequired keeps its value; it is not reset to
  // false.
  if (wanted && text::truthy(*wanted)) {
    _state->updateRequired = version_tuple(app::VERSION) < version_tuple(text::text_of(*wanted));
  }
  const Json* support = text::member_of(answer, "supportEmail");
  if (support && support->is_string() && !support->get_ref<const std::string&>().empty())
    _state->supportEmail = support->get<std::string>();
  _notify();
}

loop::Task<void> AccountService::close() {
  // The flow and the background work are asked to stop at once.
  loop::AnyTask flow = _flow;
  if (flow.valid() && !flow.done()) flow.cancel();
  // Copied out of the map first, because each task erases its own entry as it ends and would
  // disturb a loop over _tasks that waits in between.
  std::vector<loop::AnyTask> tasks;
  for (const auto& [id, task] : _tasks) tasks.push_back(task);
  for (auto& task : tasks)
    if (!task.done()) task.cancel();
  // Collected anew for each round: running operations, the current refresh, and refreshes of
  // earlier sessions that have not ended yet.
  auto in_flight = [this] {
    std::vector<loop::AnyTask> out;
    for (const auto& [id, task] : _ops)
      if (!task.done()) out.push_back(task);
    if (_refreshing && !_refreshing->task.done()) out.emplace_back(_refreshing->task);
    for (const auto& run : _old_runs)
      if (!run->task.done()) out.emplace_back(run->task);
    return out;
  };
  // A refresh in flight may already have rotated the refresh token at the
  // server, and a sign-out or removal has its answer to take in: they get a
  // moment, or the next start would present a spent token and be signed
  // out. Then what still runs is cancelled (a sign-out still ends the
  // session here) and awaited, so that nothing of ours runs after close.
  std::vector<loop::AnyTask> pending = in_flight();
  if (!pending.empty()) {
    loop::Task<void> waiting = wait_all(pending);
    loop::Task<void> grace = loop::timeout(CLOSE_REFRESH_GRACE_S, std::move(waiting));
    co_await std::move(grace);
  }
  // Repeats until a round finds nothing, since work that was still ending may have started more.
  for (pending = in_flight(); !pending.empty(); pending = in_flight()) {
    for (auto& task : pending) task.cancel();
    for (auto& task : pending) {
      loop::Task<void> ending = wait_quietly(task);
      co_await std::move(ending);
    }
  }
  // The handle copied at the top is used here, because cancel_flow may have emptied or replaced
  // _flow in the meantime.
  if (flow.valid()) {
    loop::Task<void> ending = wait_quietly(flow);
    co_await std::move(ending);
  }
  // Background work queued after the collection above (by a flow as it
  // ended) is stopped and awaited too.
  for (;;) {
    for (auto& task : tasks) {
      loop::Task<void> ending = wait_quietly(task);
      co_await std::move(ending);
    }
    tasks.clear();
    for (const auto& [id, task] : _tasks) {
      if (!task.done()) tasks.push_back(task);
    }
    if (tasks.empty()) break;
    for (auto& task : tasks) task.cancel();
  }
  {
    // Saves already queued finish before the client goes.
    loop::Mutex::Guard saves = co_await _save_lock.lock();
  }
  // Comes last because the work awaited above may still use the client.
  loop::Task<void> closing = _api->aclose();
  co_await std::move(closing);
}

// --- access tokens ------------------------------------------------------------

loop::Task<std::string> AccountService::access_token(double min_valid_s) {
  // The cached token is used only while more than min_valid_s remains. With an expiry of 1000 and
  // a margin of 30, it is returned at 950 but renewed at 970.
  if (_session && _session->expires_at - _clock() > min_valid_s) co_return _session->access_token;
  loop::Task<Session> renewing = _refresh_session(min_valid_s);
  Session fresh = co_await std::move(renewing);
  co_return fresh.access_token;
}

void AccountService::invalidate(const std::string& token) {
  // Only the token that was refused is marked as expired. When another caller has renewed it
  // already, a late refusal of the old one leaves the new one alone.
  if (_session && _session->access_token == token) _session->expires_at = 0.0;
}

loop::Task<AccountService::Session> AccountService::_refresh_session(double min_valid_s) {
  // Callers share one running refresh, because the server rotates the refresh token and a second
  // request with the same one would present a spent token. The loop goes round again only when the
  // session changed while waiting.
  for (bool again = false;; again = true) {
    // Another session was installed while an earlier run was out: its
    // token, when fresh enough, is the one wanted.
    if (again && _session && _session->expires_at - _clock() > min_valid_s) co_return *_session;
    std::shared_ptr<RefreshRun> run = _refreshing;
    // A run of an earlier session is no use to this one.
    if (!run || run->task.done() || run->epoch != _generation) {
      // A refresh of an earlier session is kept in _old_runs so that close() can still wait for
      // it. Finished runs are cleared out here, which keeps the list from growing.
      if (run && !run->task.done()) {
        std::erase_if(_old_runs, [](const std::shared_ptr<RefreshRun>& old) { return old->task.done(); });
        _old_runs.push_back(run);
      }
      run = std::make_shared<RefreshRun>();
      // Fixes the session this run belongs to, so that _do_refresh and the callers can tell when
      // it is out of date.
      run->epoch = _generation;
      run->task = _event_loop().spawn("zorvik-account-refresh", _run_refresh(run));
      _refreshing = run;
    }
    // Awaiting a spawned task: a cancelled caller stops waiting, the
    // refresh goes on for the others.
    co_await run->task;
    // Checked before the error, since an outdated run usually fails with SignedOut and that must
    // not reach a caller whose newer session is fine. With no session left, the run's own outcome
    // stands.
    if (run->epoch != _generation && _stored.has_session()) continue;
    if (run->error) std::rethrow_exception(run->error);
    co_return *run->session;
  }
}

loop::Task<void> AccountService::_run_refresh(std::shared_ptr<RefreshRun> run) {
  try {
    loop::Task<Session> work = _do_refresh(run->epoch);
    // Result and error are kept in the run so that every waiter can read them, however many there
    // are.
    run->session = co_await std::move(work);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    run->error = std::current_exception();
  }
}

loop::Task<AccountService::Session> AccountService::_do_refresh(std::uint64_t generation) {
  // A copy, because _stored may be replaced while the request is out and both attempts must
  // present the same device and token.
  const StoredAccount stored = _stored;
  if (!stored.has_session() || !_identity) throw SignedOut();
  if (generation != _generation) throw SignedOut("signed out while the request was in flight");
  Json answer;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const double skew = api_skew();
    // The signed time is the server's as far as known: our clock at 900 with a skew of 100 signs
    // 1000.
    const auto ts = static_cast<std::int64_t>(_clock() + skew);
    std::string sig = _identity->refresh_signature(stored.device_id, stored.refresh_token, ts);
    // co_await is not allowed inside a catch handler, so the handlers only record what happened
    // and the steps that wait follow after them.
    bool again = false;
    bool gone = false;
    std::exception_ptr gone_error;
    std::string gone_text;
    try {
      loop::Task<Json> call = _api->auth_refresh(stored.device_id, stored.refresh_token, ts, std::move(sig));
      answer = co_await std::move(call);
    } catch (const ApiError& e) {
      // A second signature makes sense only if the skew has changed since the first; with the same
      // skew it would fail in the same way. A bad signature on the second attempt is handled like
      // any other error.
      if (e.code() == "bad_signature" && attempt == 1 && api_skew() != skew) {
        again = true;
      } else if (is_session_gone(e.code())) {
        gone = true;
        gone_error = std::current_exception();
        gone_text = e.what();
      } else {
        throw;
      }
    }
    if (again) {
      service_log()->info("refresh: clock skew {:.0f} s, signing again", api_skew());
      continue;
    }
    if (gone) {
      service_log()->warn("session rejected by the server: {}", gone_text);
      // If a newer session has been installed meanwhile, the rejection concerns the old one and
      // nothing may be dropped.
      if (generation == _generation) {
        loop::Task<void> dropping = _drop_session("session_expired");
        co_await std::move(dropping);
      }
      throw SignedOut(gone_text, "session_expired", gone_error);
    }
    break;
  }
  // Without a flow number _accept treats this as a renewal: the epoch stays and a missing e-mail
  // address is filled from the stored one.
  loop::Task<Session> accepting = _accept(std::move(answer), generation, std::nullopt);
  co_return co_await std::move(accepting);
}

loop::Task<AccountService::Session> AccountService::_accept(Json data, std::uint64_t generation,
                                                            std::optional<std::uint64_t> flow) {
  // Everything from this check to the new _stored and _session runs without a wait, so no sign-out
  // can slip in between. The answer is also fully validated before anything changes, so a
  // malformed one leaves the current session as it was.
  if (generation != _generation) throw SignedOut("signed out while the request was in flight");
  auto required = [&](const char* key) -> std::string {
    const Json* v = text::member_of(data, key);
    // Numbers are accepted as well and turned into text; a missing, empty or otherwise typed field
    // makes the whole answer unusable.
    if (!v || !(v->is_string() || v->is_number()))
      throw AccountError("malformed session from server", "bad_response");
    std::string text = text::text_of(*v);
    if (text.empty()) throw AccountError("malformed session from server", "bad_response");
    return text;
  };
  Session session;
  session.access_token = required("accessToken");
  session.refresh_token = required("refreshToken");
  session.device_id = required("deviceId");
  const Json* expiry = text::member_of(data, "accessExpiresAt");
  const double server_expiry = expiry ? parse_time(*expiry) : 0.0;
  // No usable expiry is a fixed lifetime from now; the skew only moves a
  // time the server gave onto our clock.
  session.expires_at = server_expiry > 0.0 ? server_expiry - api_skew() : 0.0;
  // With a skew of 100, a server expiry of 10000 is 9900 on our clock. A missing or unreadable one
  // parses to 0 and gets the fallback lifetime here.
  if (session.expires_at <= 0.0) session.expires_at = _clock() + FALLBACK_TOKEN_S;
  const Json* given = text::member_of(data, "account");
  const Json account = given && given->is_object() ? *given : Json::object();
  std::string email = text::member_text(account, "email");
  // A sign-in's account is a new one: the earlier session's address is
  // not carried over.
  if (email.empty() && !flow) email = _stored.email;
  // A new session starts an epoch of its own: what is still out for the
  // one before is refused from here.
  if (flow) ++_generation;
  const std::uint64_t epoch = _generation;
  // The device key is carried over and the rest replaced. Memory changes before the file does, so
  // a caller asking for a token during the save already gets the new one.
  _stored = StoredAccount{_stored.private_key, session.device_id, session.refresh_token, email};
  _session = session;
  // From here the session is ours: memory, file and state are brought in
  // line even when the waiting flow is cancelled meanwhile.
  std::function<void()> settle = [this, account, epoch, flow] {
    // A drop or a newer session has set the state; a flow cancelled
    // meanwhile adds nothing.
    if (epoch != _generation) throw SignedOut("signed out while the session was being saved");
    _apply_account(account);
    // The status and pairing record belong to the running flow: a sign-in
    // replaced meanwhile, or a refresh during a flow, leaves them alone.
    const bool in_flow = _state->status == "pairing" || _state->status == "signing_in";
    // If flow 4 installs its session after flow 5 has begun, the e-mail address is updated but the
    // status and pairing record stay with flow 5.
    const bool owns_status = flow ? *flow == _flow_serial : !in_flow;
    _set([this, owns_status](state::AccountState& s) {
      s.email = _stored.email;
      if (!owns_status) return;
      s.status = "signed_in";
      s.error.clear();
      s.pairing.reset();
    });
  };
  loop::Task<void> saving = _persist(std::move(settle));
  co_await std::move(saving);
  co_return session;
}

void AccountService::_apply_account(const Json& account) {
  // Changes only the state object and notifies nobody; the callers publish it with a later _set.
  // An empty account leaves everything as it was.
  if (!account.is_object() || account.empty()) return;
  const std::string email = text::member_text(account, "email");
  // A missing address keeps the one shown, whereas the display name on the next line is replaced
  // even by an empty text.
  if (!email.empty()) _state->email = email;
  _state->displayName = text::member_text(account, "displayName");
  const Json* balance = text::member_of(account, "balanceMs");
  if (balance && balance->is_number()) {
    // Negative whole numbers from the parser are stored as signed and taken exactly. Unsigned and
    // fractional ones go through double: 1500.9 becomes 1500, and 1e19 becomes 9.0e18, which still
    // fits in 64 bits.
    if (balance->is_number_integer() && !balance->is_number_unsigned()) {
      _state->balanceMs = balance->get<std::int64_t>();
    } else {
      // Beyond the range of whole milliseconds a balance is clamped, not
      // wrapped.
      constexpr double LIMIT = 9.0e18;
      const double ms = std::trunc(balance->get<double>());
      _state->balanceMs = static_cast<std::int64_t>(std::clamp(std::isfinite(ms) ? ms : 0.0, -LIMIT, LIMIT));
    }
    _state->updatedAt = _clock();
  }
}

loop::Task<void> AccountService::_drop_session(std::string reason) {
  // The epoch moves before anything is saved, so answers still on their way are refused from this
  // moment and cannot bring the session back.
  const std::uint64_t epoch = ++_generation;
  _session.reset();
  _stored = _stored.signed_out();
  std::function<void()> settle = [this, epoch, reason] {
    if (epoch != _generation) {
      // A sign-in installed its session meanwhile; its state stands.
      _set([](state::AccountState& s) { s.busy.clear(); });
      return;
    }
    _set([&reason](state::AccountState& s) {
      s.status = "signed_out";
      s.email.clear();
      s.displayName.clear();
      s.balanceMs = 0;
      s.devices.clear();
      // Empty when the user signed out or removed this device, "session_expired" when the server
      // rejected the session.
      s.error = reason;
      s.busy.clear();
      s.pairing.reset();
    });
  };
  loop::Task<void> saving = _persist(std::move(settle));
  co_await std::move(saving);
}

loop::Task<Json> AccountService::_authed(std::function<loop::Task<Json>(std::string)> call) {
  // Makes an authorised call with at most one repeat. The call function may run twice, each time
  // with a different token, so it must not use up what it captured.
  loop::Task<std::string> getting = access_token(AUTHED_MARGIN_S);
  const std::string token = co_await std::move(getting);
  try {
    loop::Task<Json> first = call(token);
    co_return co_await std::move(first);
  } catch (const ApiError& e) {
    // Only a 401 suggests that the token is at fault. Other errors go straight to the caller,
    // since a new token would not help.
    if (e.status() != 401) throw;
  }
  // Without this, access_token could return the same refused token, because by its expiry it may
  // still look valid.
  invalidate(token);
  loop::Task<std::string> regetting = access_token(AUTHED_MARGIN_S);
  const std::string fresh = co_await std::move(regetting);
  loop::Task<Json> second = call(fresh);
  co_return co_await std::move(second);
}

// --- profile and devices ---------------------------------------------------------

loop::Task<bool> AccountService::refresh() {
  if (!_stored.has_session()) co_return false;
  // Run as an operation so that close() waits for it and for any token renewal it sets off.
  loop::Task<bool> reading = _operation("zorvik-account-profile", _read_profile());
  co_return co_await std::move(reading);
}

loop::Task<bool> AccountService::_read_profile() {
  // Checked again because the session may have ended between the request and the moment this task
  // first runs.
  if (!_stored.has_session()) co_return false;
  const std::uint64_t generation = _generation;
  Json reply;
  bool signed_out = false;
  bool failed = false;
  std::string code;
  std::string failure;
  try {
    std::function<loop::Task<Json>(std::string)> me = [api = _api](std::string token) {
      return api->me(std::move(token));
    };
    loop::Task<Json> call = _authed(std::move(me));
    reply = co_await std::move(call);
  } catch (const SignedOut&) {
    signed_out = true;
  } catch (const AccountError& e) {
    failed = true;
    code = e.code();
    failure = e.what();
  }
  // Nothing is written to the state here: whatever ended the session has already published its own
  // outcome.
  if (signed_out) co_return false;
  if (failed) {
    service_log()->info("account refresh failed: {}", failure);
    // During a flow, or once signed out, the error is only logged, so a failed profile read does
    // not show up in the middle of a sign-in.
    if (_state->status == "signed_in") _set([&code](state::AccountState& s) { s.error = code; });
    co_return false;
  }
  // A sign-out, a removal of this device or another user's sign-in while
  // the request was out: this reply belongs to a session that is gone.
  if (!_stored.has_session() || generation != _generation) co_return false;
  const Json* given = text::member_of(reply, "account");
  _apply_account(given && given->is_object() ? *given : Json::object());
  std::vector<state::AccountDevice> rows;
  if (const Json* devices = text::member_of(reply, "devices"); devices && devices->is_array()) {
    for (const Json& d : *devices) {
      // Entries that are not objects are skipped and missing fields become empty text. The list is
      // rebuilt as a whole, so a reply without devices clears it.
      if (!d.is_object()) continue;
      state::AccountDevice row;
      row.id = text::member_text(d, "id");
      row.platform = text::member_text(d, "platform");
      row.name = text::member_text(d, "name");
      row.appVersion = text::member_text(d, "appVersion");
      row.createdAt = text::member_text(d, "createdAt");
      row.lastSeenAt = text::member_text(d, "lastSeenAt");
      const Json* current = text::member_of(d, "current");
      row.current = current && text::truthy(*current);
      rows.push_back(std::move(row));
    }
  }
  _state->devices = std::move(rows);
  std::function<void()> settle = [this] { _set([](state::AccountState& s) { s.error.clear(); }); };
  // The file is written only when the address has changed; an ordinary profile read does not touch
  // the disk.
  if (!_state->email.empty() && _state->email != _stored.email) {
    _stored.email = _state->email;
    loop::Task<void> saving = _persist(std::move(settle));
    co_await std::move(saving);
  } else {
    settle();
  }
  co_return true;
}

loop::Task<void> AccountService::remove_device(std::string device_id) {
  if (text::strip(device_id).empty()) throw AccountError("no device id", "bad_request");
  loop::Task<void> removing = _operation("zorvik-account-removal", _remove_device(std::move(device_id)));
  co_await std::move(removing);
}

loop::Task<void> AccountService::_remove_device(std::string device_id) {
  const std::string id(text::strip(device_id));
  // Decided before the request, while the device list is still the one the user chose from. Either
  // the stored id or the row the server marked as current is enough.
  bool self = _stored.device_id == id;
  for (const auto& row : _state->devices) self = self || (row.id == id && row.current);
  _set([&id](state::AccountState& s) { s.busy = "remove:" + id; });
  std::exception_ptr failure;
  std::string code;
  bool cancelled = false;
  try {
    std::function<loop::Task<Json>(std::string)> removing = [api = _api, id](std::string token) {
      return delete_call(api, std::move(token), id);
    };
    loop::Task<Json> call = _authed(std::move(removing));
    co_await std::move(call);
  } catch (const loop::Cancelled&) {
    // Held back until the busy mark is cleared, or the panel would go on showing a removal that
    // nobody is working on.
    cancelled = true;
  } catch (const AccountError& e) {
    failure = std::current_exception();
    code = e.code();
  }
  if (cancelled) {
    _set([](state::AccountState& s) { s.busy.clear(); });
    throw loop::Cancelled();
  }
  if (failure) {
    _set([&code](state::AccountState& s) {
      s.busy.clear();
      s.error = code;
    });
    std::rethrow_exception(failure);
  }
  // Removing this very device ends its session at the server, so the local one is dropped too and
  // no profile is read afterwards.
  if (self) {
    loop::Task<void> dropping = _drop_session("");
    co_await std::move(dropping);
    co_return;
  }
  _set([](state::AccountState& s) { s.busy.clear(); });
  // Reads the list again to show it without the removed device. The outcome is ignored, as the
  // removal itself has succeeded.
  loop::Task<bool> again = refresh();
  (void)co_await std::move(again);
}

// --- flows ---------------------------------------------------------------------

loop::AnyTask AccountService::_begin_flow(std::function<loop::Task<void>(std::uint64_t)> make) {
  // Cancels quietly because the caller has just published the new flow's status. It has to come
  // before make, since it also advances _flow_serial, and the new flow must be given the new
  // number.
  cancel_flow(false);
  loop::Task<void> task = _event_loop().spawn("zorvik-account-flow", make(_flow_serial));
  _flow = loop::AnyTask(task);
  return _flow;
}

void AccountService::cancel_flow(bool notify) {
  loop::AnyTask task = std::exchange(_flow, loop::AnyTask());
  // Advanced even when no flow is running. A flow that is still unwinding then holds an old
  // number, and neither its failure nor its success can touch the status.
  ++_flow_serial;
  if (task.valid() && !task.done()) task.cancel();
  // Only a status that belongs to a flow is put back, so cancelling while signed in, signed out or
  // in error changes nothing visible.
  if (notify && (_state->status == "pairing" || _state->status == "signing_in")) {
    _set([this](state::AccountState& s) {
      s.status = _resting_status();
      s.pairing.reset();
      s.error.clear();
    });
  }
}

void AccountService::_flow_failed(std::exception_ptr err, std::uint64_t flow) {
  std::string code;
  try {
    std::rethrow_exception(err);
  } catch (const account::Cancelled&) {
    // The account layer's own Cancelled, not the loop's: the user gave up the sign-in, so no error
    // is shown.
    code.clear();
  } catch (const AccountError& e) {
    // An empty code would look like no error at all, so it is replaced by "generic".
    code = e.code().empty() ? "generic" : e.code();
  } catch (const std::exception& e) {
    service_log()->error("sign-in failed: {}", e.what());
    code = "generic";
  } catch (...) {
    service_log()->error("sign-in failed: unknown error");
    code = "generic";
  }
  // A flow replaced meanwhile leaves the state to the newer one.
  if (flow != _flow_serial) return;
  _set([&](state::AccountState& s) {
    s.status = _resting_status();
    s.pairing.reset();
    s.error = code;
  });
}

loop::AnyTask AccountService::sign_in_google() {
  // Both checks throw to the caller before the state changes. Failures after the flow has begun
  // appear in the state's error, not as an exception from the returned task.
  if (_google_id.empty()) throw AccountError("Google sign-in is not configured", "google_unavailable");
  _need_identity();
  _set([](state::AccountState& s) {
    s.status = "signing_in";
    s.pairing.reset();
    s.error.clear();
  });
  std::function<loop::Task<Json>()> ask = [this] { return _google_answer(); };
  std::function<loop::Task<void>(std::uint64_t)> make = [this, ask](std::uint64_t flow) {
    return _sign_in_flow(ask, flow);
  };
  return _begin_flow(std::move(make));
}

loop::AnyTask AccountService::sign_in_dev() {
  if (_dev_email.empty()) throw AccountError("dev sign-in is not configured", "dev_unavailable");
  _need_identity();
  _set([](state::AccountState& s) {
    s.status = "signing_in";
    s.pairing.reset();
    s.error.clear();
  });
  std::function<loop::Task<Json>()> ask = [this, email = _dev_email] {
    // Runs when the flow does; the identity it reads was confirmed by _need_identity before the
    // flow was made.
    return _api->auth_dev(email, _identity->device_info());
  };
  std::function<loop::Task<void>(std::uint64_t)> make = [this, ask](std::uint64_t flow) {
    return _sign_in_flow(ask, flow);
  };
  return _begin_flow(std::move(make));
}

loop::Task<Json> AccountService::_google_answer() {
  // Asked for at each sign-in, so a changed language takes effect without a restart.
  const std::string lang = _language();
  std::unique_ptr<GoogleLoopback> google;
  if (_google_factory) {
    // A factory from the options replaces the built-in browser sign-in completely; the rest of the
    // path is the same for both.
    google = _google_factory(_google_id, _google_secret, lang);
  } else {
    GoogleOptions options;
    options.lang = lang;
    google = std::make_unique<GoogleLoopback>(_google_id, _google_secret, std::move(options));
  }
  loop::Task<std::string> browsing = google->sign_in();
  std::string id_token = co_await std::move(browsing);
  loop::Task<Json> call = _api->auth_google(std::move(id_token), _identity->device_info());
  Json answer = co_await std::move(call);
  co_return answer;
}

loop::Task<void> AccountService::_sign_in_flow(std::function<loop::Task<Json>()> ask, std::uint64_t flow) {
  // The session the answer is accepted into is the one of the flow's start:
  // a sign-out meanwhile makes the answer stale.
  const std::uint64_t generation = _generation;
  std::exception_ptr failure;
  try {
    loop::Task<Json> asking = ask();
    Json answer = co_await std::move(asking);
    loop::Task<Session> accepting = _accept(std::move(answer), generation, flow);
    co_await std::move(accepting);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _flow_failed(failure, flow);
    co_return;
  }
  // The profile is read by a separate task, so the flow ends as soon as the session is in place,
  // and a later cancel_flow does not stop the read.
  _spawn(_refresh_in_background());
}

// Only adapts the result, as _spawn takes work without one. refresh() has already logged or
// published an expected failure.
loop::Task<void> AccountService::_refresh_in_background() {
  loop::Task<bool> profile = refresh();
  (void)co_await std::move(profile);
}

loop::Task<void> AccountService::sign_out() {
  loop::Task<void> leaving = _operation("zorvik-account-sign-out", _sign_out());
  co_await std::move(leaving);
}

loop::Task<void> AccountService::_sign_out() {
  // A sign-in still under way is stopped first, so that it cannot compete with the sign-out for
  // the status.
  cancel_flow(false);
  if (!_identity && _unreadable) {
    // An unreadable file held nothing usable: it is set aside and this
    // device starts over with a fresh identity, signed out.
    loop::Task<void> over = _start_over();
    co_await std::move(over);
    if (_identity) co_return;
  }
  // Without an identity nothing is signed in and nothing is written (the
  // file may be a newer version's); the sign-out still ends signed out.
  // Sign-ins stay refused until the storage is usable.
  _set([](state::AccountState& s) { s.busy = "sign_out"; });
  bool cancelled = false;
  // The server is told only while the access token has enough time left; none is renewed just to
  // sign out.
  if (_session && _session->expires_at > _clock() + LOGOUT_MIN_LEFT_S) {
    std::string failure;
    bool failed = false;
    try {
      loop::Task<void> bounded = loop::timeout(LOGOUT_TIMEOUT_S, _api->logout(_session->access_token));
      co_await std::move(bounded);
    } catch (const loop::Cancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      // A timeout or a server error does not stop the sign-out: the session is dropped here in any
      // case.
      failed = true;
      failure = e.what();
    }
    if (failed) service_log()->info("logout request failed (signing out locally anyway): {}", failure);
  }
  // The user asked to be signed out: the local part finishes even when the
  // engine stops meanwhile.
  loop::Task<void> dropping = _drop_session("");
  co_await std::move(dropping);
  // The cancellation is passed on only now, after the session has been dropped and the save
  // attempted.
  if (cancelled) throw loop::Cancelled();
}

loop::Task<void> AccountService::_start_over() {
  _set([](state::AccountState& s) { s.busy = "sign_out"; });
  std::shared_ptr<AccountStore> store = _store;
  std::function<DeviceIdentity()> fresh = [store] {
    // The file is set aside before a key is made. If that fails, no identity results, _unreadable
    // stays set and a later sign-out can try again.
    store->set_aside("unreadable");
    return DeviceIdentity::generate();
  };
  std::optional<DeviceIdentity> made;
  std::string failure;
  try {
    loop::Task<DeviceIdentity> making = loop::to_thread("zorvik-account-reset", std::move(fresh));
    made.emplace(co_await std::move(making));
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!made) {
    service_log()->error("unreadable account file could not be set aside: {}", failure);
    _set([](state::AccountState& s) { s.busy.clear(); });
    co_return;
  }
  _unreadable = false;
  _stored = StoredAccount{made->seed_b64(), {}, {}, {}};
  // Set before _persist, which writes nothing without an identity. The seed is read on the line
  // above because this move empties made of its key's owner role.
  _identity = std::move(made);
  ++_generation;
  std::function<void()> settle = [this] {
    _set([](state::AccountState& s) {
      s.status = "signed_out";
      s.error.clear();
      s.busy.clear();
    });
  };
  loop::Task<void> saving = _persist(std::move(settle));
  co_await std::move(saving);
}

// --- pairing -----------------------------------------------------------------

loop::AnyTask AccountService::start_pairing() {
  _need_identity();
  _set([](state::AccountState& s) {
    s.status = "pairing";
    // An empty record is published at once, so the panel can show that pairing has begun before
    // the server's offer arrives.
    s.pairing = state::PairingState{};
    s.error.clear();
  });
  std::function<loop::Task<void>(std::uint64_t)> make = [this](std::uint64_t flow) { return _pair_flow(flow); };
  return _begin_flow(std::move(make));
}

loop::Task<void> AccountService::_pair_flow(std::uint64_t flow) {
  std::exception_ptr failure;
  try {
    loop::Task<void> steps = _pair_steps(flow);
    co_await std::move(steps);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) _flow_failed(failure, flow);
}

namespace {

// The server's poll interval in seconds: whole milliseconds, at least the
// minimum; absent, null or zero gives the default.
double poll_interval_s(const Json* v) {
  double ms = 0.0;
  if (!v || v->is_null()) {
    ms = 0.0;
  } else if (v->is_number_integer() || v->is_number_unsigned()) {
    ms = v->get<double>();
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) throw AccountError("pairing offer has a bad poll interval", "bad_response");
    ms = std::trunc(d);
  } else if (v->is_string()) {
    std::string_view s = text::strip(v->get_ref<const std::string&>());
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    // At most twelve digits, which keeps std::stod well inside its range; any other text is
    // refused.
    if (s.empty() || s.size() > 12 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw AccountError("pairing offer has a bad poll interval", "bad_response");
    ms = std::stod(std::string(s)) * (negative ? -1.0 : 1.0);
  } else {
    throw AccountError("pairing offer has a bad poll interval", "bad_response");
  }
  if (ms == 0.0) ms = static_cast<double>(DEFAULT_POLL_MS);
  ms = std::max(ms, static_cast<double>(MIN_POLL_MS));
  // A day between polls is as good as never; it keeps the sums finite.
  ms = std::min(ms, 86'400'000.0);
  return ms / 1000.0;
}

}  // namespace

loop::Task<void> AccountService::_pair_steps(std::uint64_t flow) {
  // Taken before the first request, so an approval that arrives after a sign-out is refused by
  // _accept.
  const std::uint64_t generation = _generation;
  loop::Task<Json> starting = _api->pair_start(_identity->device_info());
  const Json offer = co_await std::move(starting);

  const Json* code_value = text::member_of(offer, "code");
  const std::string raw_code = code_value ? text::text_of(*code_value) : std::string();
  std::string qr_given = text::member_text(offer, "qr");
  if (qr_given.size() > QR_MAX_BYTES) {
    // No symbol holds it, and it would go to the panel with every change.
    service_log()->warn("pairing offer's QR text is {} bytes, more than a QR code holds; the code's link is shown",
                        qr_given.size());
    qr_given.clear();
  }
  // If the server gave no usable QR text, the link is built from the raw code, not from the
  // formatted one shown to the user.
  const std::string qr_text = !qr_given.empty() ? qr_given : app::pair_url(raw_code);
  const Json* expires_value = text::member_of(offer, "expiresAt");
  const double server_expiry = expires_value ? parse_time(*expires_value) : 0.0;
  // Moved onto our clock like a token's expiry: 5000 at the server with a skew of 100 is 4900
  // here. Without a server time the pairing gets PAIR_LIFETIME_S from now.
  const double expiry = server_expiry != 0.0 ? server_expiry - api_skew() : _clock() + PAIR_LIFETIME_S;
  state::PairingState published;
  published.code = format_code(raw_code);
  published.qr = qr_text;
  published.qrSvg = safe_qr(qr_text);
  published.expiresAt = expiry;
  published.expired = false;
  _set([&published](state::AccountState& s) { s.pairing = std::move(published); });

  const double interval = poll_interval_s(text::member_of(offer, "pollIntervalMs"));
  const Json* id_value = text::member_of(offer, "pairingId");
  const Json* secret_value = text::member_of(offer, "pollSecret");
  const std::string pairing_id = id_value ? text::text_of(*id_value) : std::string();
  const std::string poll_secret = secret_value ? text::text_of(*secret_value) : std::string();
  int failures = 0;
  for (;;) {
    // Each failure in a row doubles the wait: an interval of 2 s becomes 4 s, then 8 s, until
    // POLL_BACKOFF_CAP_S is reached.
    const double wait = failures == 0 ? interval : std::min(interval * std::ldexp(1.0, failures), POLL_BACKOFF_CAP_S);
    co_await loop::sleep(wait);
    // Checked after the sleep and before the poll. The grace period allows an approval given just
    // before the expiry to be picked up.
    if (_clock() > expiry + PAIR_GRACE_S) {
      _pair_expired();
      co_return;
    }
    enum class Outcome { answer, expired, transient, refused };
    Outcome outcome = Outcome::answer;
    std::string refusal;
    ApiReply reply;
    try {
      loop::Task<ApiReply> poll = _api->pair_poll(pairing_id, poll_secret);
      reply = co_await std::move(poll);
    } catch (const ApiError& e) {
      // An expired pairing ends the polling, while rate limits, server errors and network failures
      // are worth another try. Any other API error is final and its code is shown.
      if (e.status() == 410 || e.code() == "pairing_expired") {
        outcome = Outcome::expired;
      } else if (e.status() == 429 || e.status() >= 500) {
        outcome = Outcome::transient;
      } else {
        outcome = Outcome::refused;
        refusal = e.code();
      }
    } catch (const NetworkError&) {
      outcome = Outcome::transient;
    }
    if (outcome == Outcome::expired) {
      _pair_expired();
      co_return;
    }
    if (outcome == Outcome::transient) {
      // The cap keeps the exponent used for the wait small, however long the server stays away.
      failures = std::min(failures + 1, POLL_FAILURES_CAP);
      continue;
    }
    if (outcome == Outcome::refused) {
      _set([this, &refusal](state::AccountState& s) {
        s.status = _resting_status();
        s.pairing.reset();
        s.error = refusal;
      });
      co_return;
    }
    // Any proper reply ends the run of failures, so polling returns to the normal interval even if
    // nothing is approved yet.
    failures = 0;
    const Json* status = text::member_of(reply.data, "status");
    const Json* session = text::member_of(reply.data, "session");
    // Only status 200 with "approved" and a session that is not empty ends the wait; any other
    // reply means to poll again.
    const bool approved = reply.status == 200 && status && status->is_string() && *status == "approved";
    if (!approved || !session || !text::truthy(*session)) continue;
    loop::Task<Session> accepting = _accept(*session, generation, flow);
    co_await std::move(accepting);
    _spawn(_refresh_in_background());
    co_return;
  }
}

void AccountService::_pair_expired() {
  // The code and QR code are kept and only marked as expired. The status stays "pairing", so the
  // panel can offer a new code in the same place.
  state::PairingState p = _state->pairing.value_or(state::PairingState{});
  p.expired = true;
  _set([&p](state::AccountState& s) { s.pairing = std::move(p); });
}

// --- the controller's hooks -------------------------------------------------------

state::AccountServiceFactory account_service_factory() {
  return [](state::AccountServiceArgs args) -> std::shared_ptr<state::AccountService> {
    // The options not filled in here take the constructor's defaults, among them the API client
    // for api_base, a new store and the loop's wall clock.
    ServiceOptions options;
    options.google_client_id = std::move(args.google_client_id);
    options.google_client_secret = std::move(args.google_client_secret);
    options.dev_email = std::move(args.dev_email);
    options.on_change = std::move(args.on_change);
    options.language = std::move(args.language);
    return std::make_shared<AccountService>(args.api_base, std::move(options));
  };
}

std::optional<std::string> account_error_code(const std::exception& err) {
  // Finds the code from a plain std::exception, so the caller need not know the account error
  // types. Other exceptions give nullopt, which differs from an account error with an empty code.
  if (const auto* account = dynamic_cast<const AccountError*>(&err)) return account->code();
  return std::nullopt;
}

}  // namespace zorvik::account
