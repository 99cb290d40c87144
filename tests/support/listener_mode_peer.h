/*
 * Wraps a reference to a ListenerMode and reaches into it by two routes: generated templates pass
 * calls on to its operations, and short accessors read or overwrite its fields. The peer keeps no
 * copy of the mode's state, so every peer made for one mode sees and changes the same object,
 * which must outlive them. Fields held as atomics go through load and store; the others are
 * touched directly, without a lock, so a test must not read or set those while another thread may
 * be writing them. The setters store a value and run none of the mode's logic, except where one
 * calls a method of the mode.
 */
#pragma once
// Test access to the listen mode's inner operations and state, which the
// mode keeps private: tests (and the listen benchmarks) reach them through
// this peer, a friend of the class: `listen_peer(mode)._system_prompt()`.
#include <memory>
#include <utility>

#include "zorvik/state/events.h"
#include "zorvik/modes/listener.h"

namespace zorvik::vrchat {
// A declaration is enough here, since set_osc only passes a pointer on.
class VrchatOsc;
}

namespace zorvik::testing {

class ListenerModePeer {
 public:
  explicit ListenerModePeer(modes::ListenerMode& m) : m(m) {}
  modes::ListenerMode& m;

// The return type is decltype(auto) so that a reference returned by the mode stays a reference;
// plain auto would copy the value. Arguments keep their value category, so a move-only one can be
// passed through. A bare braced list can't be deduced for Args, so callers have to name its type.
#define ZORVIK_PEER_FORWARD(name)               \
  template <class... Args>                      \
  decltype(auto) name(Args&&... args) {         \
    return m.name(std::forward<Args>(args)...); \
  }
  ZORVIK_PEER_FORWARD(_streaming)
  ZORVIK_PEER_FORWARD(_needs_my_voice)
  ZORVIK_PEER_FORWARD(_budget)
  ZORVIK_PEER_FORWARD(_has_isolated_room_channel)
  ZORVIK_PEER_FORWARD(_session_clients)
  ZORVIK_PEER_FORWARD(_client)
  ZORVIK_PEER_FORWARD(_translate_session)
  ZORVIK_PEER_FORWARD(_dialog_session)
  ZORVIK_PEER_FORWARD(_system_prompt)
  ZORVIK_PEER_FORWARD(_speaker_plan)
  ZORVIK_PEER_FORWARD(_offer_utterance)
  ZORVIK_PEER_FORWARD(_report_session_error)
  ZORVIK_PEER_FORWARD(_should_answer)
  ZORVIK_PEER_FORWARD(_note_input)
  ZORVIK_PEER_FORWARD(_gapped)
  ZORVIK_PEER_FORWARD(_muted)
  ZORVIK_PEER_FORWARD(_callbacks)
  ZORVIK_PEER_FORWARD(_load_stt)
  ZORVIK_PEER_FORWARD(_room_chunk)
  ZORVIK_PEER_FORWARD(_gate_frame)
  ZORVIK_PEER_FORWARD(_on_heard)
  ZORVIK_PEER_FORWARD(_on_reply)
  ZORVIK_PEER_FORWARD(_shown_reply)
  ZORVIK_PEER_FORWARD(_on_activity)
  ZORVIK_PEER_FORWARD(_on_usage)
  ZORVIK_PEER_FORWARD(_on_interrupted)
  ZORVIK_PEER_FORWARD(_on_turn_end)
  ZORVIK_PEER_FORWARD(_on_audio)
  ZORVIK_PEER_FORWARD(_gate_decide)
  ZORVIK_PEER_FORWARD(_gate_audio)
  ZORVIK_PEER_FORWARD(_answer_playing)
  ZORVIK_PEER_FORWARD(_reply_muted)
  ZORVIK_PEER_FORWARD(_flush_turn)
  ZORVIK_PEER_FORWARD(_fragment_heard)
  ZORVIK_PEER_FORWARD(_flusher)
  ZORVIK_PEER_FORWARD(_flusher_tick)
  ZORVIK_PEER_FORWARD(_watch_room)
  ZORVIK_PEER_FORWARD(_watch_tick)
  ZORVIK_PEER_FORWARD(_force_turn_gap)
  ZORVIK_PEER_FORWARD(_quiet_reset_due)
  ZORVIK_PEER_FORWARD(_context_age_due)
  ZORVIK_PEER_FORWARD(_called)
  ZORVIK_PEER_FORWARD(_sleep_requested)
  ZORVIK_PEER_FORWARD(_go_to_sleep)
  ZORVIK_PEER_FORWARD(_hold_awake)
  ZORVIK_PEER_FORWARD(_follow_up_s)
  ZORVIK_PEER_FORWARD(_conversation_live)
  ZORVIK_PEER_FORWARD(_awake_end)
  ZORVIK_PEER_FORWARD(_note_topic)
  ZORVIK_PEER_FORWARD(_context_fresh)
  ZORVIK_PEER_FORWARD(_banner)
  ZORVIK_PEER_FORWARD(_heartbeat)
  ZORVIK_PEER_FORWARD(_heartbeat_tick)
  ZORVIK_PEER_FORWARD(_close_meter)
  ZORVIK_PEER_FORWARD(_publish_settings)
#undef ZORVIK_PEER_FORWARD

  // Turn state, read and set by the tests.
  std::string& heard() { return m._heard; }
  // Writing through this reference changes the string alone: the flag behind pub_reply() is a
  // separate atomic and keeps its value.
  std::string& reply() { return m._reply; }
  bool gate_open() const { return m._gate_open.load(); }
  // Sets the flag alone; blocks already in the held queue stay there.
  void set_gate_open(bool v) { m._gate_open.store(v); }
  std::size_t held_blocks() const { return m._held.size(); }
  // A tally kept beside the queue, not summed from it here, so a test can compare it with the
  // sizes of the blocks in held().
  std::int64_t held_bytes() const { return m._held_bytes; }
  // The live queue, not a snapshot: iterators into it don't survive the mode adding a block.
  const std::deque<std::string>& held() const { return m._held; }
  double answer_until() const { return m._answer_until.load(); }
  void set_answer_until(double v) { m._answer_until.store(v); }
  double last_output_at() const { return m._last_output_at.load(); }
  void set_last_output_at(double v) { m._last_output_at.store(v); }
  double last_audio_at() const { return m._last_audio_at; }
  void set_last_audio_at(double v) { m._last_audio_at = v; }
  double last_text_at() const { return m._last_text_at; }
  double muted_since() const { return m._muted_since.load(); }
  std::int64_t audio_out_bytes() const { return m._audio_out_bytes; }
  void set_audio_out_bytes(std::int64_t v) { m._audio_out_bytes = v; }
  std::int64_t turn_audio_bytes() const { return m._turn_audio_bytes.load(); }
  // A mutable reference to the optional, so that a test can assign a time or reset it to none.
  std::optional<double>& turn_started_at() { return m._turn_started_at; }
  std::optional<double>& turn_first_audio() { return m._turn_first_audio; }
  std::optional<double>& activity_since() { return m._activity_since; }
  bool interrupted() const { return m._interrupted; }
  bool hearing_shown() const { return m._hearing_shown; }
  bool asleep() const { return m._asleep.load(); }
  void set_asleep(bool v) { m._asleep.store(v); }
  std::optional<std::string>& awake_source() { return m._awake_source; }
  // Goes through the mode's own setter, because the end is given together with its source;
  // assigning to awake_source() changes the source alone.
  void set_awake_end(std::string_view source, double v) { m._set_awake_end(source, v); }
  double gap_until() const { return m._gap_until.load(); }
  void set_last_speech_at(double v) { m._last_speech_at = v; }
  void set_last_turn_at(double v) { m._last_turn_at = v; }
  void set_context_since(double v) { m._context_since = v; }
  bool context_used() const { return m._context_used; }
  void set_context_used(bool v) { m._context_used = v; }
  std::int64_t context_tokens() const { return m._context_tokens; }
  double last_pulse_at() const { return m._last_pulse_at; }
  void set_peak(double v) { m._peak.store(v); }
  // Two separate stores, not one atomic step: a thread reading in between sees the new seen count
  // with the old muted one.
  void set_samples(std::int64_t seen, std::int64_t muted) {
    m._samples_seen.store(seen);
    m._muted_samples.store(muted);
  }
  std::int64_t muted_samples() const { return m._muted_samples.load(); }
  bool has_topic() const { return m._topic.has_value(); }
  // The counters in the heartbeat's order, then the topic cuts' tracker count.
  struct Counters {
    // The order of these members matters, as counters() fills them by position.
    int forced, topic_cuts, tail, ungated, fragments, sleeps;
    std::int64_t dropped;
  };
  Counters counters() const {
    // Filled by position: two int entries swapped here would still compile and report each other's
    // count.
    return {m._forced_turns, m._topic_cuts,  m._tail_interrupts, m._ungated_turns,
            m._fragment_turns, m._sleeps, m._dropped_utterances};
  }
  // Overwrites all seven counters. Passing {.forced = 3} sets the other six to zero, so to change
  // one alone, take counters(), edit that member and pass the result back.
  void set_counters(const Counters& c) {
    m._forced_turns = c.forced;
    m._topic_cuts = c.topic_cuts;
    m._tail_interrupts = c.tail;
    m._ungated_turns = c.ungated;
    m._fragment_turns = c.fragments;
    m._sleeps = c.sleeps;
    m._dropped_utterances = c.dropped;
  }
  void set_context_tokens(std::int64_t v) { m._context_tokens = v; }
  // Takes a bare pointer and no ownership: the test keeps the object alive for as long as the mode
  // may use it.
  void set_osc(vrchat::VrchatOsc* osc) { m._osc = osc; }
  // What the reader threads read of the turn texts.
  bool pub_reply() const { return m._pub_reply.load(); }
  bool pub_fragment() const { return m._pub_fragment.load(); }
  bool pub_called() const { return m._pub_called.load(); }
  // Needs the mode's _partial to be in place already, since it is dereferenced without a check.
  void flush_partial() { m._partial->flush(); }

  bool fresh() const { return m._fresh; }
  void set_fresh(bool v) { m._fresh = v; }
  bool restart_set() const { return m._restart_event.is_set(); }
  // As with set_osc, the speaker stays the test's own and has to live as long as the mode may use
  // it.
  void use_speaker(modes::ListenSpeakerPort* speaker) { m._speaker = speaker; }
  double last_turn_at() const { return m._last_turn_at; }
  double last_speech_at() const { return m._last_speech_at; }
  double context_since() const { return m._context_since; }
  std::int64_t dropped_utterances() const { return m._dropped_utterances; }
  std::int64_t samples_seen() const { return m._samples_seen.load(); }
  double peak() const { return m._peak.load(); }
  std::size_t cached_clients() const { return m._clients.size(); }
};

// Returns a peer by value, cheap because it holds just the reference. A reference obtained through
// the temporary, as in listen_peer(mode).heard(), stays valid after the peer is gone, because it
// refers to the mode's own field.
inline ListenerModePeer listen_peer(modes::ListenerMode& m) { return ListenerModePeer(m); }

}  // namespace zorvik::testing
