#pragma once
// Test access to the speak mode's inner operations and state, which the
// mode keeps private: the tests (and the capture benchmark) drive its
// session loop, send loop, capture loop and transcript handlers one by one
// through this peer, a friend of the class: `peer(mode)._one_session(...)`.
#include <memory>
#include <utility>

#include "zorvik/modes/live_translator.h"

namespace zorvik::testing {

class SpeakModePeer {
 public:
  explicit SpeakModePeer(modes::LiveTranslatorMode& m)
      : m(m), cfg(m.cfg), target(m.target), source(m.source), meter(m.meter), guard(m.guard) {}

  modes::LiveTranslatorMode& m;
  config::Config& cfg;
  std::string& target;
  std::optional<std::string>& source;
  gemini::UsageMeter& meter;
  gemini::SessionGuard& guard;

#define ZORVIK_PEER_FORWARD(name)               \
  template <class... Args>                      \
  decltype(auto) name(Args&&... args) {         \
    return m.name(std::forward<Args>(args)...); \
  }
  ZORVIK_PEER_FORWARD(_one_session)
  ZORVIK_PEER_FORWARD(_send_loop)
  ZORVIK_PEER_FORWARD(_capture_loop)
  ZORVIK_PEER_FORWARD(_build_gate)
  ZORVIK_PEER_FORWARD(_report_gate)
  ZORVIK_PEER_FORWARD(_close_meter)
  ZORVIK_PEER_FORWARD(_banner)
  ZORVIK_PEER_FORWARD(_on_audio)
  ZORVIK_PEER_FORWARD(_on_heard)
  ZORVIK_PEER_FORWARD(_on_translated)
  ZORVIK_PEER_FORWARD(_on_turn_end)
  ZORVIK_PEER_FORWARD(_flush_stale)
  ZORVIK_PEER_FORWARD(_on_usage)
  ZORVIK_PEER_FORWARD(_print_turn)
#undef ZORVIK_PEER_FORWARD

  bool idle() const { return m._idle; }
  const std::optional<std::string>& handle() const { return m._handle; }
  const std::optional<std::string>& switch_to() const { return m._switch_to; }
  bool fresh() const { return m._fresh; }
  bool speech_event_set() const { return m._speech_event.is_set(); }
  void set_speech_event() { m._speech_event.set(); }
  void use_gate(std::unique_ptr<modes::GatePort> gate) { m._gate = std::move(gate); }
  void use_speaker(modes::SpeakerPort* speaker) { m._speaker = speaker; }
  void use_osc(vrchat::VrchatOsc* osc) { m._osc = osc; }
};

inline SpeakModePeer peer(modes::LiveTranslatorMode& m) { return SpeakModePeer(m); }

}  // namespace zorvik::testing
