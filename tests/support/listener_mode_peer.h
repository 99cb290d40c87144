#pragma once
// Test access to the listen mode's inner operations and state, which the
// mode keeps private: tests (and the listen benchmarks) reach them through
// this peer, a friend of the class: `listen_peer(mode)._system_prompt()`.
#include <memory>
#include <utility>

#include "zorvik/modes/listener.h"

namespace zorvik::testing {

class ListenerModePeer {
 public:
  explicit ListenerModePeer(modes::ListenerMode& m) : m(m) {}
  modes::ListenerMode& m;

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
  ZORVIK_PEER_FORWARD(_should_answer)
  ZORVIK_PEER_FORWARD(_note_input)
  ZORVIK_PEER_FORWARD(_gapped)
  ZORVIK_PEER_FORWARD(_muted)
  ZORVIK_PEER_FORWARD(_callbacks)
  ZORVIK_PEER_FORWARD(_load_stt)
  ZORVIK_PEER_FORWARD(_room_chunk)
  ZORVIK_PEER_FORWARD(_gate_frame)
#undef ZORVIK_PEER_FORWARD

  bool fresh() const { return m._fresh; }
  bool restart_set() const { return m._restart_event.is_set(); }
  void use_speaker(modes::ListenSpeakerPort* speaker) { m._speaker = speaker; }
  double last_turn_at() const { return m._last_turn_at; }
  double last_speech_at() const { return m._last_speech_at; }
  double context_since() const { return m._context_since; }
  std::int64_t dropped_utterances() const { return m._dropped_utterances; }
  std::int64_t samples_seen() const { return m._samples_seen.load(); }
  double peak() const { return m._peak.load(); }
  std::size_t cached_clients() const { return m._clients.size(); }
};

inline ListenerModePeer listen_peer(modes::ListenerMode& m) { return ListenerModePeer(m); }

}  // namespace zorvik::testing
