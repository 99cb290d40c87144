/*
 * Binds references to a Controller's private members and forwards calls to its member functions,
 * so a test can inspect, change and drive it from outside. The fields are not copies: a write
 * through one lands in the controller at once, and a forwarded call runs the controller's own code
 * on that same state. The controller therefore has to outlive the peer. Forwarding adds no locking
 * or checks, so whatever an inner operation expects of its caller is up to the test.
 */
#pragma once
// Test access to the controller's inner operations and state. The
// controller keeps them private so that no other module can, say, stop a
// slot without the slot lock; tests reach them through this peer, a
// friend of the class: `peer(ctl)._stop_slot("speak")`,
// `peer(ctl).state.speak.mode = "translate"`.
#include <utility>

#include "zorvik/control/controller.h"

namespace zorvik::testing {

// Holds nothing but references, so making or copying a peer leaves the controller untouched, and
// two peers of one controller see each other's changes. References can't be rebound, so a peer
// can't be assigned to point at another controller.
class ControllerPeer {
 public:
  // The parameter hides the member of the same name, so each initialiser reads the caller's
  // controller directly. Fields carry the controller's own names except state, which is state_
  // there. A reference field added below needs an entry here as well, or the constructor doesn't
  // compile.
  explicit ControllerPeer(control::Controller& c)
      : c(c),
        parts(c.parts),
        console(c.console),
        emotes(c.emotes),
        account(c.account),
        state(c.state_),
        _billed_since_fetch(c._billed_since_fetch),
        _balance_seen_at(c._balance_seen_at),
        _account_tasks(c._account_tasks),
        _balance_timer(c._balance_timer),
        router(c.router),
        mic_route(c.mic_route),
        _tasks(c._tasks),
        _modes(c._modes),
        _mode_cfgs(c._mode_cfgs),
        _usage(c._usage),
        _billed_baseline(c._billed_baseline),
        _lock(c._lock),
        _quit(c._quit),
        persist(c.persist),
        save_key(c.save_key),
        _settings_writer(c._settings_writer),
        voices_api(c.voices_api),
        _closing(c._closing) {}

  control::Controller& c;
  control::ControllerParts& parts;
  // A reference to the shared_ptr itself, not to what it points at: assigning to it replaces the
  // object the controller holds, and binding it adds no owner. The same goes for emotes and
  // account.
  std::shared_ptr<modes::Console>& console;
  std::shared_ptr<control::EmoteRuntime>& emotes;
  std::shared_ptr<state::AccountService>& account;
  state::State& state;
  double& _billed_since_fetch;
  double& _balance_seen_at;
  std::map<std::uint64_t, loop::AnyTask>& _account_tasks;
  loop::Timer& _balance_timer;
  // Ownership stays with the controller. Resetting or moving from this pointer through the peer
  // takes the route away from the controller itself.
  std::unique_ptr<control::RoomRoute>& router;
  std::unique_ptr<control::Route>& mic_route;
  // The maps themselves are referenced, not their entries, so a peer made earlier still sees
  // entries added or erased later.
  std::map<std::string, loop::AnyTask>& _tasks;
  std::map<std::string, std::shared_ptr<modes::Mode>>& _modes;
  std::map<std::string, std::shared_ptr<config::Config>>& _mode_cfgs;
  std::map<std::string, std::array<double, 4>>& _usage;
  std::map<std::string, double>& _billed_baseline;
  loop::Mutex& _lock;
  loop::Event& _quit;
  // Assigning a new function here replaces the callback the controller holds, which lets a test
  // capture what would be saved.
  std::function<void(const nlohmann::json&)>& persist;
  std::function<void(std::string_view, std::string_view)>& save_key;
  std::unique_ptr<config::LocalWriter>& _settings_writer;
  control::VoicesClientFactory& voices_api;
  bool& _closing;

// decltype(auto) hands back just what the controller's function returns, so a reference stays a
// reference and a task is passed on by value. Arguments are forwarded, so move-only ones get
// through, and trailing ones may be left out where the controller has defaults. A braced list has
// no type to deduce, which is why such calls need a function written out by hand.
#define ZORVIK_PEER_FORWARD(name)                             \
  template <class... Args>                                    \
  decltype(auto) name(Args&&... args) {                       \
    return c.name(std::forward<Args>(args)...);               \
  }
  // Snapshots, routes, emotes.
  ZORVIK_PEER_FORWARD(_build_account)
  ZORVIK_PEER_FORWARD(_key_state)
  ZORVIK_PEER_FORWARD(_audio_state)
  ZORVIK_PEER_FORWARD(_voice_state)
  ZORVIK_PEER_FORWARD(_build_emotes)
  ZORVIK_PEER_FORWARD(_emote_state)
  ZORVIK_PEER_FORWARD(_on_emotes_changed)
  ZORVIK_PEER_FORWARD(_build_router)
  ZORVIK_PEER_FORWARD(_build_mic_route)
  ZORVIK_PEER_FORWARD(_on_router)
  ZORVIK_PEER_FORWARD(_on_mic_route)
  ZORVIK_PEER_FORWARD(_sync_mic_route)
  ZORVIK_PEER_FORWARD(_restart_mic_route)
  ZORVIK_PEER_FORWARD(_restart_router)
  ZORVIK_PEER_FORWARD(_start_router)
  ZORVIK_PEER_FORWARD(_start_emotes)
  ZORVIK_PEER_FORWARD(shutdown)
  ZORVIK_PEER_FORWARD(_broadcast)
  // Commands and settings operations.
  ZORVIK_PEER_FORWARD(_check_can_start)
  ZORVIK_PEER_FORWARD(set_speak)
  ZORVIK_PEER_FORWARD(set_listen)
  ZORVIK_PEER_FORWARD(set_target)
  ZORVIK_PEER_FORWARD(set_source)
  ZORVIK_PEER_FORWARD(set_my_language)
  ZORVIK_PEER_FORWARD(set_backend)
  ZORVIK_PEER_FORWARD(set_dialog_model)
  ZORVIK_PEER_FORWARD(set_wake_gate)
  ZORVIK_PEER_FORWARD(set_llm_model)
  ZORVIK_PEER_FORWARD(set_tier)
  ZORVIK_PEER_FORWARD(set_keys)
  ZORVIK_PEER_FORWARD(reset_listen)
  ZORVIK_PEER_FORWARD(set_voice)
  ZORVIK_PEER_FORWARD(set_emotes)
  ZORVIK_PEER_FORWARD(set_emote_intensity)
  ZORVIK_PEER_FORWARD(refresh_emotes)
  ZORVIK_PEER_FORWARD(test_emote)
  ZORVIK_PEER_FORWARD(set_emote_map)
  ZORVIK_PEER_FORWARD(set_headphones)
  ZORVIK_PEER_FORWARD(set_room_device)
  ZORVIK_PEER_FORWARD(set_room_volume)
  ZORVIK_PEER_FORWARD(set_monitor)
  ZORVIK_PEER_FORWARD(set_monitor_volume)
  ZORVIK_PEER_FORWARD(set_input_device)
  ZORVIK_PEER_FORWARD(set_output_device)
  ZORVIK_PEER_FORWARD(set_hear_audio)
  ZORVIK_PEER_FORWARD(set_hear_volume)
  ZORVIK_PEER_FORWARD(set_ui_language)
  ZORVIK_PEER_FORWARD(set_ui_theme)
  ZORVIK_PEER_FORWARD(set_ui_favorites)
  ZORVIK_PEER_FORWARD(_save)
  ZORVIK_PEER_FORWARD(_write_settings)
  ZORVIK_PEER_FORWARD(_apply_hear)
  ZORVIK_PEER_FORWARD(_apply_monitor)
  ZORVIK_PEER_FORWARD(_voices_client)
  ZORVIK_PEER_FORWARD(_elevenlabs_error)
  // Account and relay minutes.
  ZORVIK_PEER_FORWARD(start_account)
  loop::Task<void> account_action(nlohmann::json msg) { return c.account_action(std::move(msg)); }
  ZORVIK_PEER_FORWARD(refresh_account)
  ZORVIK_PEER_FORWARD(_resume_out_of_minutes)
  ZORVIK_PEER_FORWARD(_on_account_changed)
  ZORVIK_PEER_FORWARD(_update_remaining)
  ZORVIK_PEER_FORWARD(_relay_slot)
  ZORVIK_PEER_FORWARD(_relay_slots_running)
  ZORVIK_PEER_FORWARD(_stop_relay_slots)
  ZORVIK_PEER_FORWARD(_spawn_account)
  ZORVIK_PEER_FORWARD(_schedule_balance_refresh)
  ZORVIK_PEER_FORWARD(_balance_loop)
  // Slots.
  ZORVIK_PEER_FORWARD(_build_speak)
  ZORVIK_PEER_FORWARD(_build_listen)
  ZORVIK_PEER_FORWARD(_relay_clients)
  ZORVIK_PEER_FORWARD(_start_slot)
  ZORVIK_PEER_FORWARD(_run_slot)
  ZORVIK_PEER_FORWARD(_stop_slot)
  ZORVIK_PEER_FORWARD(_restart_listen)
  ZORVIK_PEER_FORWARD(_restart_slot)
  ZORVIK_PEER_FORWARD(_start_or_reset)
  // Spelled out: the tests pass events as braced lists.
  void _on_mode_event(const state::Event& event) { c._on_mode_event(event); }
  ZORVIK_PEER_FORWARD(slot_state)
  ZORVIK_PEER_FORWARD(account_state)
#undef ZORVIK_PEER_FORWARD
};

// Returned by value for use within one expression. A reference taken from one of its fields stays
// good after the temporary is gone, because it names the controller's member.
inline ControllerPeer peer(control::Controller& c) { return ControllerPeer(c); }

}  // namespace zorvik::testing
