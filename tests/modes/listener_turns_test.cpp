// The listen slot's turns on fakes, without the runners: callbacks, ticks
// and the reader-side operations are called directly on a manual clock, the
// speaker is a fake port, events are read off a real bus, and the real
// PartialFeed, SessionGuard and UsageMeter stand behind the mode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/listener_fakes.h"
#include "support/listener_mode_peer.h"
#include "support/speak_peers.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/listener.h"
#include "zorvik/text/text.h"
#include "zorvik/vrchat/osc.h"
#include "zorvik/wake/wake.h"

namespace zorvik::modes {
namespace {

using ::zorvik::testing::listen_peer;
using ::zorvik::testing::ListenerModePeer;
using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

// 16-bit little-endian PCM of `n` samples at `value`.
std::string pcm(int n, std::int16_t value) {
  std::string out;
  // Two bytes per sample, so `n` samples take 2n bytes. The audio sizes in these tests count 48000
  // bytes as one second: 4800 bytes are 0.1 s.
  out.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    // The low byte goes first. The value 4000 is 0x0FA0 and becomes A0 0F; the negative value -164
    // is 0xFF5C and becomes 5C FF, as masking after the shift keeps the two's complement bits.
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  return out;
}
// `bytes` bytes of audible speech (a peak well above the silence level).
std::string loud(int bytes) { return pcm(bytes / 2, 4000); }
// Value 10 lies far under the level at which `_has_sound` starts to report sound (164, see
// HasSound), so these blocks count as silence. An odd `bytes` rounds down to whole samples.
std::string quiet(int bytes) { return pcm(bytes / 2, 10); }

// A fixture on the manual clock with a fake speaker in place.
struct Turns : Fixture {
  // Owned here, while the mode is handed just the raw pointer through `use_speaker`. The speaker
  // therefore has to be detached before this member is destroyed.
  std::unique_ptr<FakeSpeaker> fake_speaker;
  explicit Turns(const std::string& behavior, const std::string& gate = "whisper", bool with_speaker = true) {
    // Clock and gate are set before `build`, which makes the mode from them. Tests that change a
    // setting afterwards write to `cfg`; the mute limit also needs `_publish_settings` before the
    // reader side goes by it.
    manual_clock = true;
    cfg.listener.wake_gate = gate;
    build(behavior);
    if (with_speaker) {
      fake_speaker = std::make_unique<FakeSpeaker>(journal);
      peer().use_speaker(fake_speaker.get());
    }
  }
  ~Turns() {
    // Members of Turns are destroyed before the Fixture base that holds the mode, so without this
    // the mode would outlive the speaker it points to. The check covers a fixture with no mode,
    // which `peer()` would dereference.
    if (mode) peer().use_speaker(nullptr);
  }
  // Makes a new handle on each call, but every handle reaches the same mode, so state set through
  // one is seen through the others. Needs a built mode.
  ListenerModePeer peer() { return listen_peer(*mode); }
  // Printed lines carry the time of day from the wall clock, not from `now`. Build the expected
  // text before the clock moves on, or the seconds will differ.
  std::string hms() const { return clock_hms(wall.load()); }
  // Moves the lines out and leaves an empty list behind, so a later check sees just what was
  // printed after this call.
  std::vector<std::string> take_lines() { return std::exchange(lines, {}); }
};

// --- callbacks ----------------------------------------------------------------------------

TEST(ListenerCallbacks, HeardFragmentsActivityAndPlaceholder) {
  Turns t("understand");
  auto p = t.peer();
  // Activity with no text yet does two things: it notes the start time and shows the placeholder,
  // which goes out as one partial event with an empty answer text.
  p._on_activity(true);
  EXPECT_EQ(p.activity_since(), t.now.load());
  EXPECT_TRUE(p.hearing_shown());
  auto partials = t.of_type("partial");
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials[0]["heard"], "konuşuluyor…");
  EXPECT_EQ(partials[0]["text"], "");
  // The one-second step tells two clocks apart: `activity_since` keeps the time of the voice
  // activity, while `turn_started_at` takes the time of the first heard text.
  t.advance(1.0);
  p._on_heard(" Mer");
  p._on_heard("haba ");
  // Fragments are joined exactly as they come, outer spaces included, because a word may be split
  // between them (" Mer" + "haba "). The spaces are stripped for the partial event, not in the
  // stored text.
  EXPECT_EQ(p.heard(), " Merhaba ");
  // The activity start stays where it was.
  EXPECT_EQ(p.activity_since(), t.now.load() - 1.0);
  EXPECT_EQ(p.turn_started_at(), t.now.load());
  // Pushes out the partial that belongs to the fragments, so the test can read the event without
  // waiting for the feed.
  p.flush_partial();
  partials = t.of_type("partial");
  EXPECT_EQ(partials.back()["heard"], "Merhaba");
  // Activity after text shows no placeholder.
  const auto shown = t.of_type("partial").size();
  p._on_activity(true);
  EXPECT_EQ(t.of_type("partial").size(), shown);
  p._on_activity(false);
  EXPECT_FALSE(p.activity_since());
  // Heard text while the turn's answer audio flows does not start activity.
  p._on_audio(loud(4800));
  p._on_heard(" nasilsin");
  EXPECT_FALSE(p.activity_since());

  // Each report is a total and replaces the one before: 100 followed by 250 leaves 250, not 350.
  p._on_usage(100);
  p._on_usage(250);
  EXPECT_EQ(p.context_tokens(), 250);
  EXPECT_TRUE(p.context_used());
}

TEST(ListenerCallbacks, TheRecordBindsEveryReport) {
  Turns t("understand");
  auto p = t.peer();
  // The callback record handed to a live session. Each field has to end in the same state change
  // as the direct call of the matching method, which is what the checks below follow one by one.
  gemini::LiveCallbacks cb = p._callbacks();
  cb.on_activity(true);
  EXPECT_TRUE(p.hearing_shown());
  cb.on_heard("Hello");
  cb.on_translated("Merhaba");
  EXPECT_EQ(p.heard(), "Hello");
  EXPECT_EQ(p.reply(), "Merhaba");
  cb.on_audio(loud(4800));
  EXPECT_EQ(t.fake_speaker->writes, 1);
  cb.on_usage(77);
  EXPECT_EQ(p.context_tokens(), 77);
  cb.on_interrupted();  // the answer window is open: a real interruption
  EXPECT_TRUE(p.interrupted());
  // The reports count up within the turn, so 50 and then 75 mean 75 in all. At 25 response audio
  // tokens per second that is 3.0 s; adding both reports would give 125 tokens, or 5.0 s.
  cb.on_billed({.prompt = 0, .response = 0, .prompt_audio = 0, .response_audio = 50});
  cb.on_billed({.prompt = 0, .response = 0, .prompt_audio = 0, .response_audio = 75});
  // Running totals: the meter is handed what each report adds.
  EXPECT_DOUBLE_EQ(t.mode->meter.snapshot().billed_s(), 3.0);
  cb.on_turn_end();
  EXPECT_EQ(t.of_type("turn").size(), 1u);
  EXPECT_EQ(p.heard(), "");
}

TEST(ListenerCallbacks, InterruptionWhilePlayingAndNot) {
  Turns t("understand");
  auto p = t.peer();
  // No answer window is open, so the report is counted as a tail cut: the turn isn't marked as
  // interrupted and the speaker isn't stopped.
  p._on_interrupted();
  EXPECT_EQ(p.counters().tail, 1);
  EXPECT_FALSE(p.interrupted());
  EXPECT_EQ(t.fake_speaker->stops.load(), 0);
  // With the window open for two more seconds the same call is a real interruption. It marks the
  // turn and stops the speaker once, and the tail count stays at 1.
  p.set_answer_until(t.now.load() + 2.0);
  p._on_interrupted();
  EXPECT_TRUE(p.interrupted());
  EXPECT_EQ(t.fake_speaker->stops.load(), 1);
  EXPECT_EQ(p.counters().tail, 1);
}

// --- answer gate ------------------------------------------------------------------------------

TEST(ListenerGate, DecisionPerBehaviour) {
  struct Case {
    std::string behavior;
    std::string gate;
    std::string heard;
    // Three outcomes: true plays the audio, false drops it, and no value means the text doesn't
    // settle it yet, so the audio is held.
    std::optional<bool> decision;
    // Whether the decision also left `gate_open` set for the rest of the turn. Behaviours that
    // need no call in the streamed text get true without setting it.
    bool latched;
  } cases[] = {
      {"understand", "gemini", "", true, false},
      {"understand", "whisper", "bugun hava guzel", true, false},
      {"assistant", "whisper", "bugun hava guzel", true, false},
      {"assistant", "gemini", "", std::nullopt, false},
      {"assistant", "gemini", " a ", std::nullopt, false},
      {"assistant", "gemini", "42 17", std::nullopt, false},
      {"assistant", "gemini", "bugun hava guzel", false, false},
      {"assistant", "gemini", "Asistan, saat kac?", true, true},
      {"assistant", "gemini", "zorvik", true, true},
      {"autonomous", "whisper", "a", std::nullopt, false},
      {"autonomous", "gemini", "hello there", true, true},
  };
  // A new mode for every row, because an opened gate stays open and would decide the next row too.
  for (const auto& c : cases) {
    Turns t(c.behavior, c.gate);
    auto p = t.peer();
    // Written straight into the turn's text instead of through `_on_heard`, so whatever changes
    // below comes from `_gate_decide` alone.
    p.heard() = c.heard;
    // With the gemini gate an assistant stays undecided on empty text, a single letter or bare
    // numbers ("42 17"). Whole words without a call give false, and a wake word anywhere gives
    // true. The autonomous mode also waits on a fragment, even with the whisper gate.
    EXPECT_EQ(p._gate_decide(), c.decision) << c.behavior << "/" << c.gate << " '" << c.heard << "'";
    EXPECT_EQ(p.gate_open(), c.latched) << c.behavior << "/" << c.gate << " '" << c.heard << "'";
  }
}

TEST(ListenerGate, HoldCapSilentBlocksAndRelease) {
  Turns t("assistant", "gemini");
  auto p = t.peer();
  // Each block is 20000 bytes. With the third one the hold would reach 60000 bytes, so the oldest
  // block is given up and `b` and `c` stay with 40000 bytes.
  const std::string a = pcm(10000, 1000), b = pcm(10000, 2000), c = pcm(10000, 3000);
  p._on_audio(a);
  p._on_audio(b);
  p._on_audio(c);
  ASSERT_EQ(p.held_blocks(), 2u);
  EXPECT_EQ(p.held_bytes(), 40000);
  EXPECT_EQ(p.held()[0], b);
  // A silent block is dropped, not held, but still metered.
  const double streamed = t.mode->meter.snapshot().streamed_s;
  // 4800 bytes are 2400 samples, or 0.1 s at 24000 Hz. The meter counts them though they are
  // neither held nor played.
  p._on_audio(quiet(4800));
  EXPECT_EQ(p.held_blocks(), 2u);
  EXPECT_NEAR(t.mode->meter.snapshot().streamed_s - streamed, 0.1, 1e-9);
  EXPECT_EQ(t.fake_speaker->writes, 0);
  // A call: the next block plays with everything held, oldest first.
  p._on_heard("asistan bir sey sor");
  const std::string d = pcm(2400, 4000);
  // The heard text alone releases nothing; the gate is looked at again when the next block
  // arrives. That is why the speaker gets one single write with the held blocks joined in front of
  // `d`.
  p._on_audio(d);
  ASSERT_EQ(t.fake_speaker->blocks.size(), 1u);
  EXPECT_EQ(t.fake_speaker->blocks[0], b + c + d);
  EXPECT_EQ(p.held_blocks(), 0u);
  // Counts what was released, 20000 + 20000 + 4800 = 44800 bytes. The block given up by the hold
  // isn't part of it.
  EXPECT_EQ(p.audio_out_bytes(), static_cast<std::int64_t>((b + c + d).size()));
  // Every block was metered once, as it arrived.
  EXPECT_NEAR(t.mode->meter.snapshot().streamed_s - streamed, 0.1 + 0.1 + 10000.0 * 0 / 24000, 0.11);

  Turns big("assistant", "gemini");
  big.peer()._on_audio(pcm(25000, 3000));
  // A lone block of 50000 bytes is held whole; it is neither split nor thrown out for its size.
  EXPECT_EQ(big.peer().held_bytes(), 50000);
  EXPECT_EQ(big.peer().held_blocks(), 1u);
}

TEST(ListenerGate, ClosedDropsAndDiscards) {
  Turns t("assistant", "gemini");
  auto p = t.peer();
  // Nothing has been heard, so the gate is undecided and the block waits in the hold.
  p._on_audio(loud(4800));
  ASSERT_EQ(p.held_blocks(), 1u);
  // Whole words without a call close the gate. The next block is dropped and takes the held one
  // with it, so a later call can't bring back speech from before the decision.
  p._on_heard("bugun hava guzel");
  p._on_audio(loud(4800));
  EXPECT_EQ(p.held_blocks(), 0u);
  EXPECT_EQ(t.fake_speaker->writes, 0);
  // A later call in the same turn opens the gate.
  p._on_heard(" asistan");
  p._on_audio(loud(4800));
  // One write, from the block after the call. The fragments are judged as one text, so "asistan"
  // at the end is enough to reopen the gate within the turn.
  EXPECT_EQ(t.fake_speaker->writes, 1);
}

TEST(ListenerGate, ReleasedSilentBlockPlaysButMovesNothing) {
  Turns t("assistant", "gemini");
  auto p = t.peer();
  // Two seconds of queued output would push the answer window forward if the released audio
  // counted, so the zero checked below is meaningful.
  t.fake_speaker->pending.store(2.0);
  p._on_audio(loud(4800));
  p._on_heard("asistan merhaba");
  p._on_audio(quiet(4800));
  ASSERT_EQ(t.fake_speaker->blocks.size(), 1u);
  // 4800 held bytes plus the 4800 silent ones that triggered the release. Whether a write counts
  // as speech is judged by the arriving block, so the loud held part isn't counted here either.
  EXPECT_EQ(t.fake_speaker->blocks[0].size(), 9600u);
  EXPECT_EQ(p.answer_until(), 0.0);
  EXPECT_EQ(p.audio_out_bytes(), 0);
  EXPECT_EQ(p.turn_audio_bytes(), 0);
  // The last output time does move, since something was written to the speaker; the feedback mute
  // counts its guard time from it.
  EXPECT_EQ(p.last_output_at(), t.now.load());
}

TEST(ListenerGate, UnderstandPlaysAtOnce) {
  Turns t("understand");
  auto p = t.peer();
  // Without a gate to wait for, even a silent block is written at once instead of being dropped as
  // it is in the hold. The gate flag stays unset because nothing had to open it.
  p._on_audio(quiet(480));
  p._on_audio(loud(4800));
  EXPECT_EQ(t.fake_speaker->writes, 2);
  EXPECT_EQ(p.held_blocks(), 0u);
  EXPECT_FALSE(p.gate_open());
}

TEST(ListenerGate, AnswerWindow) {
  struct Case {
    double queued;
    double max_mute;
    // The window ends at now + queued output + 1.5 s, with the queued part cut to `max_mute_s`.
    // From 100: 2.5 queued gives 104.0, and 10 queued under a limit of 6 gives 107.5. A limit of
    // zero or less means no cut, so 10 queued gives 111.5.
    double until;
  } cases[] = {{2.5, 6.0, 104.0}, {10.0, 6.0, 107.5}, {10.0, 0.0, 111.5}, {10.0, -1.0, 111.5}};
  for (const auto& c : cases) {
    Turns t("understand");
    t.cfg.listener.max_mute_s = c.max_mute;
    t.now.store(100.0);
    t.fake_speaker->pending.store(c.queued);
    t.peer()._on_audio(loud(4800));
    EXPECT_DOUBLE_EQ(t.peer().answer_until(), c.until) << c.queued << " / " << c.max_mute;
    // It only grows.
    t.fake_speaker->pending.store(0.0);
    // The queue is empty now, which would put the end at 101.5. The later end already set wins.
    t.peer()._on_audio(loud(4800));
    EXPECT_DOUBLE_EQ(t.peer().answer_until(), c.until);
  }
  Turns none("understand", "whisper", false);
  // With no speaker the bytes are still counted as output, but there is no playback to wait for
  // and so no answer window.
  none.peer()._on_audio(loud(4800));
  EXPECT_EQ(none.peer().audio_out_bytes(), 4800);
  EXPECT_EQ(none.peer().answer_until(), 0.0);
}

TEST(ListenerGate, HasSound) {
  struct Case {
    std::string pcm;
    bool sound;
  } cases[] = {
      {pcm(10, 163), false},
      {pcm(10, 164), true},
      {pcm(10, -164), true},
      {pcm(1, -32768), true},
      {"", false},
      {pcm(10, 163) + std::string(1, '\x7f'), false},  // the odd byte is no sample
      {pcm(3, 164) + std::string(1, '\x7f'), true},
      {std::string(1, '\xff'), false},
  };
  // The rows put the level between 163 and 164, in either direction. -32768 is there because its
  // magnitude doesn't fit into 16 bits, and the single-byte and odd-length rows because a trailing
  // byte must not be read as a sample.
  for (const auto& c : cases) EXPECT_EQ(listener::_has_sound(c.pcm), c.sound) << c.pcm.size();
  // The hold count goes by whole samples.
  Turns t("assistant", "gemini");
  // 201 bytes hold 100 whole samples, so the count is 200.
  t.peer()._on_audio(pcm(100, 3000) + std::string(1, '\x01'));
  EXPECT_EQ(t.peer().held_bytes(), 200);
}

TEST(ListenerGate, AnswerPlayingAndPublishedAnswers) {
  Turns t("assistant", "gemini");
  auto p = t.peer();
  p.reply() = "";
  p._on_heard("asistan");  // called: the reply is shown
  p._on_reply("Merhaba");
  EXPECT_TRUE(p._answer_playing());
  EXPECT_EQ(p._shown_reply(), "Merhaba");
  p._flush_turn();
  // The call opened the stream's window for 8 s; past it, an uncalled turn.
  t.advance(8.0);
  // Eight seconds on, the window has just closed, as an end equal to now no longer counts as open.
  // Plain words are then an uncalled turn whose answer is kept back.
  p._on_heard("bugun hava guzel");
  p._on_reply("Cevap");
  EXPECT_TRUE(p._reply_muted());
  EXPECT_FALSE(p._answer_playing());
  EXPECT_EQ(p._shown_reply(), "");

  // What the readers read, against the rules evaluated on the texts.
  struct Case {
    std::string behavior, heard, reply;
    // State besides the texts: `gate` and `asleep` are set on the mode directly, and `window`
    // opens the stream's awake window for one more second.
    bool gate, asleep, window;
  } cases[] = {
      {"assistant", "", "x", false, false, false},
      {"assistant", "a", "x", false, false, true},
      {"assistant", "asistan", "x", false, false, false},
      {"assistant", "bugun hava", "x", false, false, true},
      {"assistant", "bugun hava", "x", false, false, false},
      {"assistant", "bugun hava", "", true, false, false},
      {"assistant", "asistan nasilsin", "x", false, true, false},
      {"assistant", " 7 ", "", false, false, false},
      {"autonomous", "a", "x", false, false, false},
      {"autonomous", "hello there", "x", false, false, false},
      {"understand", "a", "x", false, false, false},
  };
  for (const auto& c : cases) {
    Turns u(c.behavior, "gemini");
    auto q = u.peer();
    if (c.window) q.set_awake_end("stream", u.now.load() + 1.0);
    q._on_heard(c.heard);
    if (!c.reply.empty()) q._on_reply(c.reply);
    // Gate and sleep are set after the text has come in, so `_reply_muted` has to take them as
    // they are at the time of the call.
    q.set_gate_open(c.gate);
    q.set_asleep(c.asleep);
    const std::string heard(text::strip(c.heard));
    // The expected value, worked out from the plain rules in order of rank. The order matters: an
    // open gate beats a fragment, a fragment beats an open window ("a" with the window open is
    // muted), and sleep beats a wake word ("asistan nasilsin" while asleep is muted).
    bool muted;
    if (c.behavior == "understand") {
      muted = false;
    } else if (c.gate) {
      muted = false;
    } else if (q._fragment_heard(heard)) {
      muted = true;
    } else if (c.behavior == "autonomous") {
      muted = false;
    } else if (c.asleep) {
      muted = true;
    } else {
      // `_called` is true for a wake word and also for an open window. That is the difference
      // between the two "bugun hava" rows with the gate shut: muted without the window, heard with
      // it.
      muted = !q._called(heard, "stream");
    }
    EXPECT_EQ(q._reply_muted(), muted) << c.behavior << " '" << c.heard << "'";
    EXPECT_EQ(q.pub_reply(), !c.reply.empty());
    if (c.behavior != "understand") {
      EXPECT_EQ(q.pub_fragment(), q._fragment_heard(heard)) << c.heard;
      // The published flag stands for the wake word match alone. With an open window "bugun hava"
      // leaves it false, yet the reply isn't muted, so the reader side has to look at the window
      // separately.
      EXPECT_EQ(q.pub_called(), wake::match(heard, u.cfg.listener.wake_words).has_value()) << c.heard;
    }
    EXPECT_EQ(q._answer_playing(), !c.reply.empty() && !muted) << c.behavior << " '" << c.heard << "'";
  }
}

// --- feedback mute ---------------------------------------------------------------------------

TEST(ListenerMute, NoSpeakerAndOpenMode) {
  Turns none("understand", "whisper", false);
  EXPECT_FALSE(none.peer()._muted());
  // NaN stands for "no mute running", as opposed to the time at which a mute began.
  EXPECT_TRUE(std::isnan(none.peer().muted_since()));

  // In open mode a draining speaker doesn't mute by itself. Just "auto" mutes, and just while the
  // answer window is open; "on" and "off" leave the input open even then.
  struct Case {
    std::string interruption;
    bool playing;
    bool muted;
  } cases[] = {{"auto", true, true}, {"auto", false, false}, {"on", true, false},
               {"off", true, false}, {"on", false, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.manual_clock = true;
    // A separate room device is what makes the mode choose "open" here; the assertion below makes
    // sure of it, as the rows mean nothing in mute mode.
    f.cfg.audio.room_device = "Room Cable";
    f.cfg.listener.allow_interruption = c.interruption;
    ListenerMode& m = f.build("understand");
    ASSERT_EQ(m.feedback_mode(), "open");
    FakeSpeaker speaker(f.journal);
    speaker.draining.store(true);
    auto p = listen_peer(m);
    p.use_speaker(&speaker);
    if (c.playing) p.set_answer_until(f.now.load() + 1.0);
    EXPECT_EQ(p._muted(), c.muted) << c.interruption << " " << c.playing;
    // Still NaN in the row that is muted: this mute follows the answer window and doesn't start
    // the clock that the stall limit uses.
    EXPECT_TRUE(std::isnan(p.muted_since()));
    // The speaker is declared after the fixture and destroyed before it, so the mode must let go
    // of it first.
    p.use_speaker(nullptr);
  }
}

TEST(ListenerMute, GuardTimeAfterTheLastOutput) {
  // The guard time is 0.4 s after the last output. The rows sit just beside it (0.39 and 0.41),
  // where rounding of the clock can't decide the result.
  struct Case {
    double ago;
    bool muted;
  } cases[] = {{0.3, true}, {0.5, false}, {0.39, true}, {0.41, false}};
  for (const auto& c : cases) {
    Turns t("understand");
    ASSERT_EQ(t.mode->feedback_mode(), "mute");
    t.peer().set_last_output_at(t.now.load() - c.ago);
    EXPECT_EQ(t.peer()._muted(), c.muted) << c.ago;
    EXPECT_EQ(std::isnan(t.peer().muted_since()), !c.muted);
  }
}

TEST(ListenerMute, DrainingKeepsTheMuteAndTheGuardCountsFromPlaybackEnd) {
  Turns t("understand");
  auto p = t.peer();
  t.fake_speaker->draining.store(true);
  // 100 blocks of 0.1 s run well past the 6 s at which a stalled speaker is cut off. This one is
  // draining without being stalled, so the mute holds and `stops` stays 0.
  for (int i = 0; i < 100; ++i) {  // a 10 s answer that plays normally
    EXPECT_TRUE(p._muted()) << i;
    // `_muted` itself moves the last output time forward while the speaker drains. This makes the
    // guard start at the end of playback, not at the last block written.
    EXPECT_EQ(p.last_output_at(), t.now.load());
    t.advance(0.1);
  }
  t.fake_speaker->draining.store(false);
  t.advance(0.2);
  EXPECT_TRUE(p._muted());  // 0.3 s after the last draining block
  t.advance(0.2);
  // 0.5 s after the last draining block, past the 0.4 s guard.
  EXPECT_FALSE(p._muted());
  EXPECT_EQ(t.fake_speaker->stops.load(), 0);
}

TEST(ListenerMute, StalledSpeakerIsForcedOpenAfterSixSeconds) {
  Turns t("understand");
  auto p = t.peer();
  t.fake_speaker->draining.store(true);
  t.fake_speaker->stalled.store(true);
  // This first muted block starts the mute clock, so it has to come before the clock is moved.
  ASSERT_TRUE(p._muted());
  t.advance(6.0);
  EXPECT_TRUE(p._muted());  // exactly 6 s: not more than the limit
  t.advance(0.1);
  EXPECT_FALSE(p._muted());
  EXPECT_EQ(t.fake_speaker->stops.load(), 1);
  // The last output time is cleared along with the stop, so the guard time isn't counted from the
  // stalled answer.
  EXPECT_EQ(p.last_output_at(), 0.0);
  EXPECT_FALSE(p._muted());  // the next block too

  Turns never("understand");
  never.cfg.listener.max_mute_s = 0.0;
  // The limit was changed after the mode was built; this hands the new value to the reader-side
  // operations.
  never.peer()._publish_settings();
  never.fake_speaker->draining.store(true);
  never.fake_speaker->stalled.store(true);
  // Five blocks spread over 40 s stay muted, far beyond the usual 6 s: a limit of 0 turns the
  // forced opening off.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(never.peer()._muted());
    never.advance(10.0);
  }
  EXPECT_EQ(never.fake_speaker->stops.load(), 0);
}

TEST(ListenerMute, NoteInputCountsAndLevels) {
  Turns t("understand");
  auto p = t.peer();
  const float loud_block[4] = {0.1f, -0.6f, 0.2f, 0.0f};
  const float soft_block[2] = {0.05f, -0.05f};
  // The peak is taken from magnitudes, so -0.6 gives 0.6. The softer block that follows doesn't
  // lower it again.
  p._note_input(std::span<const float>(loud_block, 4), true);
  p._note_input(std::span<const float>(soft_block, 2), false);
  // An empty block adds no samples but still sends a level event, so the readings keep coming.
  p._note_input(std::span<const float>(), false);
  EXPECT_EQ(p.samples_seen(), 6);
  EXPECT_EQ(p.muted_samples(), 4);
  EXPECT_NEAR(p.peak(), 0.6, 1e-6);  // a muted block still raises the peak
  auto levels = t.of_type("level");
  ASSERT_EQ(levels.size(), 3u);
  // A muted block reports level 0 although it raised the peak; the 0.05 of the open block goes
  // through.
  EXPECT_EQ(levels[0]["value"].get<double>(), 0.0);
  EXPECT_NEAR(levels[1]["value"].get<double>(), 0.05, 1e-6);
  EXPECT_EQ(levels[2]["value"].get<double>(), 0.0);
}

// --- turn closing ----------------------------------------------------------------------------

struct Scripted {
  std::string behavior;
  std::string gate;
  std::string heard;
  std::string reply;
  int audio_bytes;  // released model speech of the turn
  // Seconds from the heard text to the first answer audio. Left empty with audio present, the turn
  // has speech but no measured latency.
  std::optional<double> latency;
  bool interrupted;
  bool asleep;
};

// Plays one turn into a fresh mode and closes it.
void play(Turns& t, const Scripted& s) {
  auto p = t.peer();
  // Heard text goes in first, then the reply, then the audio, so the gate judges the audio on the
  // turn's full text.
  if (!s.heard.empty()) p._on_heard(s.heard);
  if (!s.reply.empty()) p._on_reply(s.reply);
  if (s.audio_bytes > 0) {
    t.advance(s.latency.value_or(0.0));
    p._on_audio(loud(s.audio_bytes));
    // Takes away the first-audio time that `_on_audio` has just noted. The byte count stays, which
    // gives a turn with speech and no latency.
    if (!s.latency) p.turn_first_audio().reset();
  }
  if (s.interrupted) {
    // Without an open window the call would be counted as a tail cut and the turn would not be
    // marked as interrupted.
    p.set_answer_until(t.now.load() + 5.0);
    p._on_interrupted();
  }
  if (s.asleep) p.set_asleep(true);
  // Throws away whatever was printed on the way, so the caller sees just the lines of the close.
  t.take_lines();
  p._on_turn_end();
}

TEST(ListenerFlush, KindsLinesEventsAndCounters) {
  struct Case {
    // Some rows sit on limits. 2400 bytes (0.05 s) still count as no sound and give "SES YOK",
    // while 2402 bytes print as 0.1 s. 24000 bytes are 0.5 s. A latency of 1.25 prints as 1.2,
    // because the exact tie rounds to the even digit.
    Scripted turn;
    std::vector<std::string> lines;  // "@T@" is replaced by the time of day
    int turn_events;
    // Empty when the reply is just punctuation ("..." or "。") or when the gate kept the answer
    // back.
    std::string event_text;
    // A turn is ungated when an answer was held back for want of a call, even if no text was heard
    // at all. Fragments are counted apart, print one dim line and send no turn event.
    int ungated, fragments;
    // A turn with neither heard text nor reply leaves the last turn time alone; every other row
    // moves it.
    bool last_turn_moves;
  } cases[] = {
      {{"understand", "whisper", "Hello there", "Merhaba", 24000, 0.8, false, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]  [dim](ilk ses 0.8s, 0.5 sn ses)[/dim]", "  [dim]>[/dim] Hello there",
        "  [green]<[/green] Merhaba", ""},
       1, "Merhaba", 0, 0, true},
      {{"understand", "whisper", "Hello", "...", 0, std::nullopt, false, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]", "  [dim]>[/dim] Hello", ""}, 1, "", 0, 0, true},
      {{"understand", "whisper", "Hello", "。", 0, std::nullopt, false, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]", "  [dim]>[/dim] Hello", ""}, 1, "", 0, 0, true},
      {{"understand", "whisper", "Hello", "Merhaba", 2400, std::nullopt, false, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]  [yellow](SES YOK)[/yellow]", "  [dim]>[/dim] Hello",
        "  [green]<[/green] Merhaba", ""},
       1, "Merhaba", 0, 0, true},
      {{"understand", "whisper", "Hello", "Merhaba", 2402, 0.0, false, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]  [dim](0.1 sn ses)[/dim]", "  [dim]>[/dim] Hello",
        "  [green]<[/green] Merhaba", ""},
       1, "Merhaba", 0, 0, true},
      {{"understand", "whisper", "Hello", "Merhaba", 48000, 1.25, true, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]  [dim](ilk ses 1.2s, 1.0 sn ses, kesildi)[/dim]",
        "  [dim]>[/dim] Hello", "  [green]<[/green] Merhaba", ""},
       1, "Merhaba", 0, 0, true},
      {{"understand", "whisper", "Hello", "", 0, std::nullopt, true, false},
       {"[dim]@T@[/dim]  [bold]understand[/bold]  [yellow](kesildi - biri araya girdi)[/yellow]",
        "  [dim]>[/dim] Hello", ""},
       1, "", 0, 0, true},
      {{"assistant", "gemini", "a", "", 0, std::nullopt, false, false},
       {"[dim]  @T@  (parca, cevap bastirildi) a[/dim]"}, 0, "", 0, 1, true},
      {{"assistant", "gemini", "bugun hava guzel", "Evet", 0, std::nullopt, false, false},
       {"[dim]  @T@  (duydum, cagrilmadim) bugun hava guzel[/dim]"}, 1, "", 1, 0, true},
      {{"assistant", "gemini", "bugun hava guzel", "", 0, std::nullopt, false, true},
       {"[dim]  @T@  (uyku, cevap cikmadi) bugun hava guzel[/dim]"}, 1, "", 1, 0, true},
      {{"assistant", "gemini", "", "Cevap", 0, std::nullopt, false, false}, {}, 0, "", 1, 0, true},
      {{"assistant", "gemini", "", "", 0, std::nullopt, false, false}, {}, 0, "", 0, 0, false},
      {{"autonomous", "gemini", "7", "", 0, std::nullopt, false, false},
       {"[dim]  @T@  (parca, cevap bastirildi) 7[/dim]"}, 0, "", 0, 1, true},
      {{"assistant", "gemini", "[red]asistan[/red]", "", 0, std::nullopt, false, false},
       {"[dim]@T@[/dim]  [bold]assistant[/bold]", "  [dim]>[/dim] \\[red]asistan\\[/red]", ""}, 1, "", 0, 0, true},
  };
  for (const auto& c : cases) {
    Turns t(c.turn.behavior, c.turn.gate);
    const double before = listen_peer(*t.mode).last_turn_at();
    // Moves the clock away from the starting value, so a last turn time that was renewed can be
    // told from one that was not.
    t.advance(3.0);
    play(t, c.turn);
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // Filled in after `play`, since the latency step inside it moves the clock that the printed
      // time comes from.
      if (auto at = l.find("@T@"); at != std::string::npos) l.replace(at, 3, t.hms());
      want.push_back(l);
    }
    EXPECT_EQ(t.lines, want) << c.turn.behavior << " '" << c.turn.heard << "' / '" << c.turn.reply << "'";
    auto turns = t.of_type("turn");
    ASSERT_EQ(static_cast<int>(turns.size()), c.turn_events) << c.turn.heard;
    if (!turns.empty()) {
      // The event carries the stripped text without escapes. Brackets are escaped for the console
      // lines alone, as the "[red]asistan[/red]" row shows.
      EXPECT_EQ(turns[0]["heard"], std::string(text::strip(c.turn.heard)));
      EXPECT_EQ(turns[0]["text"], c.event_text);
    }
    auto p = t.peer();
    EXPECT_EQ(p.counters().ungated, c.ungated) << c.turn.heard;
    EXPECT_EQ(p.counters().fragments, c.fragments) << c.turn.heard;
    EXPECT_EQ(p.last_turn_at() != before, c.last_turn_moves) << c.turn.heard;
    // Every turn field is back at its start.
    EXPECT_EQ(p.heard(), "");
    EXPECT_EQ(p.reply(), "");
    EXPECT_FALSE(p.turn_started_at() || p.turn_first_audio() || p.activity_since());
    EXPECT_EQ(p.turn_audio_bytes(), 0);
    EXPECT_FALSE(p.interrupted() || p.gate_open() || p.asleep() || p.hearing_shown());
  }
}

TEST(ListenerFlush, EventFieldsTargetAndLatency) {
  Turns u("understand");
  play(u, {"understand", "whisper", "Hello", "Merhaba", 4800, 0.5, false, false});
  auto ev = u.of_type("turn").at(0);
  EXPECT_EQ(ev["target"], "tr");
  EXPECT_DOUBLE_EQ(ev["latency"].get<double>(), 0.5);
  EXPECT_EQ(ev["interrupted"], false);

  Turns a("autonomous", "gemini");
  play(a, {"autonomous", "gemini", "hello there", "hi", 4800, std::nullopt, false, false});
  ev = a.of_type("turn").at(0);
  // Both a missing key and a null are accepted as "no target". The autonomous mode translates
  // nothing, so it has no target language, unlike the "tr" above.
  EXPECT_TRUE(!ev.contains("target") || ev["target"].is_null()) << ev.dump();
  EXPECT_TRUE(!ev.contains("latency") || ev["latency"].is_null()) << ev.dump();
}

TEST(ListenerFlush, InstalledBuildShowsNoTranscripts) {
  Fixture f;
  f.manual_clock = true;
  // With this set, the close prints its heading and the empty line but leaves out the heard and
  // answered text. "SES YOK" still shows because there was a reply and no audio.
  f.frozen = true;
  f.build("understand");
  auto p = listen_peer(*f.mode);
  p._on_heard("Hello");
  p._on_reply("Merhaba");
  f.lines.clear();
  p._flush_turn();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "[dim]" + clock_hms(f.wall.load()) + "[/dim]  [bold]understand[/bold]  [yellow](SES YOK)[/yellow]");
  EXPECT_EQ(f.lines[1], "");
  // The gated lines still carry the heard text.
  Fixture g;
  g.manual_clock = true;
  g.frozen = true;
  g.cfg.listener.wake_gate = "gemini";
  g.build("assistant");
  listen_peer(*g.mode)._on_heard("bugun hava guzel");
  g.lines.clear();
  listen_peer(*g.mode)._flush_turn();
  ASSERT_EQ(g.lines.size(), 1u);
  EXPECT_NE(g.lines[0].find("(duydum, cagrilmadim) bugun hava guzel"), std::string::npos);
}

TEST(ListenerFlush, EmptyTurnSendsAPartialOnlyWhenOneWasShown) {
  Turns t("understand");
  auto p = t.peer();
  // Nothing was shown for this turn, so closing it has nothing to take back and sends no event.
  p._flush_turn();
  EXPECT_TRUE(t.of_type("partial").empty());
  // The placeholder is the first partial. The close then sends a second, empty one to clear it,
  // but no line and no turn event, as no words came in.
  p._on_activity(true);
  p._flush_turn();
  auto partials = t.of_type("partial");
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[1]["heard"], "");
  EXPECT_TRUE(t.lines.empty());
  EXPECT_TRUE(t.of_type("turn").empty());
}

TEST(ListenerFlush, EscapedTranscriptPrintsAsWritten) {
  Turns t("understand");
  play(t, {"understand", "whisper", "[red]alarm[/red]", "[bold]x", 4800, 0.5, false, false});
  std::string rendered;
  // Rendering turns the escaped brackets back into plain ones, so text that looks like markup
  // reaches the screen as it was spoken and changes no style.
  for (const auto& l : t.lines) rendered += Console::render(l, false) + "\n";
  EXPECT_NE(rendered.find("> [red]alarm[/red]"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("< [bold]x"), std::string::npos) << rendered;
}

TEST(ListenerFlush, SleepConsumedAtTheCloseLeavesNoWindow) {
  Turns t("assistant", "gemini");
  auto p = t.peer();
  // Wake word and sleep word in one text: the call makes the sleep word count, so the mode goes to
  // sleep.
  p._on_heard("asistan, görüşürüz");
  EXPECT_TRUE(p.asleep());
  // Answer audio of the same turn reopens nothing.
  t.fake_speaker->pending.store(1.0);
  // The gate is forced open and one second is queued so that the audio really plays. An answer
  // that plays would normally keep the window open, and the sleep has to win over that until the
  // turn is closed.
  p.set_gate_open(true);
  p._on_audio(loud(4800));
  EXPECT_EQ(p._awake_end("stream"), 0.0);
  p._flush_turn();
  EXPECT_FALSE(p.asleep());
  EXPECT_FALSE(p.awake_source());
  // A wake word opens a window again; the next sleep is announced again.
  p._on_heard("asistan naber");
  (void)p._gate_decide();
  EXPECT_GT(p._awake_end("stream"), t.now.load());
  // No wake word in this fragment, but the gate and window are open, so the sleep word counts. The
  // flag was used up by the close, which is why this makes a second sleep.
  p._on_heard(" görüşürüz");
  EXPECT_EQ(p.counters().sleeps, 2);
}

TEST(ListenerFlush, ChatboxGetsTheAnswerWhenEnabled) {
  testing::ChatboxReceiver receiver;
  Turns t("understand");
  // With a minimum interval of 0 the second answer isn't held back for coming right after the
  // first.
  vrchat::VrchatOsc osc("127.0.0.1", receiver.port(),
                        {.enabled = true, .min_interval = 0.0, .notify_sound = false, .clock = nullptr});
  osc.enter();
  t.peer().set_osc(&osc);
  // The setting is read when a turn closes, so it can be switched between two turns of the same
  // mode.
  t.cfg.listener.chatbox = false;
  play(t, {"understand", "whisper", "Hello", "birinci", 4800, 0.5, false, false});
  t.cfg.listener.chatbox = true;
  play(t, {"understand", "whisper", "Hello", "ikinci", 4800, 0.5, false, false});
  // The text arrives over a real socket and not on the manual clock, so this polls in real time,
  // for 30 s at most.
  for (int i = 0; i < 3000 && receiver.texts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the exit, which clears the chatbox with an empty text.
  const std::vector<std::string> texts = receiver.texts();
  // The mode lets go of the sender before it is shut down.
  t.peer().set_osc(nullptr);
  osc.exit();
  // The first answer, sent before the second if at all, never arrived.
  EXPECT_EQ(texts, std::vector<std::string>{"ikinci"});
}

TEST(ListenerFlusher, IdleLimits) {
  struct Case {
    // A turn with answer audio closes after 1.5 s of quiet. One that has text but no audio gets
    // 4.5 s, which leaves time for late speech. Each limit is reached when the quiet equals it.
    bool with_audio;
    double quiet;
    bool flushed;
  } cases[] = {{true, 1.4, false}, {true, 1.5, true}, {true, 1.6, true},
               {false, 1.6, false}, {false, 4.4, false}, {false, 4.5, true}};
  for (const auto& c : cases) {
    Turns t("understand");
    auto p = t.peer();
    p._on_heard("Hello");
    p._on_reply("Merhaba");
    if (c.with_audio) p._on_audio(loud(4800));
    // The tick takes the time as an argument, so the quiet can be set without moving the fixture's
    // clock.
    p._flusher_tick(1.5, t.now.load() + c.quiet);
    EXPECT_EQ(p.reply().empty(), c.flushed) << c.with_audio << " " << c.quiet;
  }
  // Audio alone keeps a turn open: quiet counts from the later of both.
  Turns t("understand");
  auto p = t.peer();
  p._on_heard("Hello");
  t.advance(1.0);
  p._on_audio(loud(4800));
  // Two seconds after the text but one second after the audio: under the limit, so the turn stays
  // open.
  p._flusher_tick(1.5, t.now.load() + 1.0);
  EXPECT_EQ(p.heard(), "Hello");
  // A shown placeholder goes once nothing was heard for the idle time.
  Turns h("understand");
  auto hp = h.peer();
  hp._on_activity(true);
  hp._on_activity(false);
  hp._flusher_tick(1.5, h.now.load() + 1.4);
  EXPECT_TRUE(hp.hearing_shown());
  hp._flusher_tick(1.5, h.now.load() + 1.5);
  EXPECT_FALSE(hp.hearing_shown());
  EXPECT_EQ(h.of_type("partial").back()["heard"], "");
}

TEST(ListenerFlusher, TheLoopClosesAnIdleTurnOnVirtualTime) {
  Fixture f;
  ListenerMode& m = f.build("understand");
  // On virtual time the sleeps cost no real time. The clock is not set to manual here, so the
  // ticks run on the loop's own time.
  Loop loop({.virtual_time = true});
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto p = listen_peer(m);
    auto flusher = loop::spawn("zorvik-listen-flusher", p._flusher(1.5));
    p._on_heard("Hello");
    p._on_reply("Merhaba");
    p._on_audio(loud(4800));
    // One second is under the 1.5 s limit and two seconds are past it. The tick that closes the
    // turn falls somewhere between the two checks.
    co_await loop::sleep(1.0);
    EXPECT_TRUE(f.of_type("turn").empty());
    co_await loop::sleep(1.0);
    EXPECT_EQ(f.of_type("turn").size(), 1u);
    flusher.cancel();
    // The task is awaited after the cancel so that it has ended before the mode goes away. The
    // exception is how a cancelled task reports back, not a failure.
    try {
      co_await flusher;
    } catch (const loop::Cancelled&) {
    }
  }(f, m));
}

// --- room watcher --------------------------------------------------------------------------------

TEST(ListenerWatcher, ForcedGap) {
  Turns t("autonomous", "gemini");
  auto p = t.peer();
  const double t0 = t.now.load();
  p.activity_since() = t0;
  // 0.1 s short of the 12 s limit for uninterrupted speech.
  EXPECT_FALSE(p._watch_tick(1, t0 + 11.9));
  EXPECT_TRUE(t.lines.empty());
  t.advance(12.0);
  EXPECT_FALSE(p._watch_tick(2, t0 + 12.0));
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0], "[dim]  " + t.hms() + "  konusma 12 sn'yi asti, tur kapatildi[/dim]");
  EXPECT_EQ(p.counters().forced, 1);
  // The gap lasts 0.8 s from the tick, so it ends at 12.8.
  EXPECT_DOUBLE_EQ(p.gap_until(), t0 + 12.8);
  // `_gapped` reads the fixture's clock and takes no time argument, so the clock has to move: at
  // 12.7 the input is still gapped, at 12.8 it is open again.
  t.advance(0.7);
  EXPECT_TRUE(p._gapped());
  t.advance(0.1);
  EXPECT_FALSE(p._gapped());
  // The next gap needs a new activity.
  EXPECT_FALSE(p._force_turn_gap(t0 + 30.0));

  // The model spoke half a second ago: no gap, and the clock is dropped.
  Turns s("autonomous", "gemini");
  auto q = s.peer();
  q.activity_since() = s.now.load();
  // The last answer audio came 0.5 s before the check. Speech by the model means the turn isn't
  // stuck, so no gap is made, and the activity start is dropped so the 12 s begin anew with the
  // next activity.
  q.set_last_audio_at(s.now.load() + 11.5);
  EXPECT_FALSE(q._force_turn_gap(s.now.load() + 12.0));
  EXPECT_FALSE(q.activity_since());
  EXPECT_EQ(q.counters().forced, 0);

  // Zero or a negative limit turns the forced gap off, even for activity that began a million
  // seconds ago.
  for (double off : {0.0, -1.0}) {
    Turns o("autonomous", "gemini");
    o.cfg.listener.max_turn_s = off;
    o.peer().activity_since() = 0.0;
    EXPECT_FALSE(o.peer()._force_turn_gap(1e6));
  }
}

TEST(ListenerWatcher, QuotaPauseAnnouncedOnceEachWay) {
  Turns t("understand");
  auto p = t.peer();
  auto g = t.mode->guard();
  g->last_reason = "dakikalik sinir";
  const double t0 = t.now.load();
  // The printed line rounds the rest to 23 s, while the status event carries the end as a wall
  // clock time, now + 23.4, because the guard's own clock means nothing to a listener on the bus.
  g->cooldown_until.store(t0 + 23.4);
  p._watch_tick(1, t0);
  // The second tick of the same pause prints and sends nothing more.
  p._watch_tick(2, t0 + 0.25);
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0], "[yellow]  kota korumasi: dakikalik sinir; giris 23 sn susturuluyor[/yellow]");
  auto statuses = t.of_type("status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], "live");
  EXPECT_EQ(statuses[0]["detail"], "quota_guard");
  EXPECT_NEAR(statuses[0]["until"].get<double>(), t.wall.load() + 23.4, 1e-6);
  // 0.1 s past the end. The first tick after the pause sends one "live" status without the detail,
  // and the next one stays quiet.
  p._watch_tick(3, t0 + 23.5);
  p._watch_tick(4, t0 + 23.75);
  statuses = t.of_type("status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["status"], "live");
  EXPECT_TRUE(!statuses[1].contains("detail") || statuses[1]["detail"] == "") << statuses[1].dump();
}

TEST(ListenerWatcher, UsageEveryEighthTickQuotaOnlyWithABudget) {
  for (int budget : {0, 20000}) {
    Turns t("understand");
    t.mode->guard()->budget = budget;
    // Ticks come every 0.25 s and usage goes out on each eighth, so ticks 8 and 16 give two
    // events. Quota events follow the same beat but need a budget above zero.
    for (int tick = 1; tick <= 16; ++tick) t.peer()._watch_tick(tick, t.now.load() + tick * 0.25);
    EXPECT_EQ(t.of_type("usage").size(), 2u) << budget;
    EXPECT_EQ(t.of_type("quota").size(), budget ? 2u : 0u) << budget;
  }
}

TEST(ListenerWatcher, QuietAndAgeResets) {
  // An unused context is not reset, however long the quiet. Translation resets at 45 s of quiet;
  // the assistant does not at 45 s but does at 600 s. The age reset applies to the autonomous mode
  // alone and needs both an age of 90 s and 1.5 s of quiet. When both are due, the quiet reset
  // wins and prints the one line.
  struct Case {
    std::string behavior;
    bool used;
    double quiet;  // seconds since the last speech and audio
    double age;    // of the context
    std::string line;  // empty: no reset
  } cases[] = {
      {"understand", true, 44.9, 0, ""},
      {"understand", true, 45.0, 0, "45 sn sessizlik, sohbet baglami sifirlandi"},
      {"understand", false, 1000.0, 1000.0, ""},
      {"assistant", true, 45.0, 1000.0, ""},
      {"assistant", true, 600.0, 0, "45 sn sessizlik, sohbet baglami sifirlandi"},
      {"autonomous", true, 1.5, 90.0, "sohbet baglami 90 sn'yi asti, taze basliyor (eski konu unutuldu)"},
      {"autonomous", true, 1.4, 90.0, ""},
      {"autonomous", true, 1.5, 89.9, ""},
      {"understand", true, 1.5, 90.0, ""},
      {"autonomous", true, 45.0, 90.0, "45 sn sessizlik, sohbet baglami sifirlandi"},  // both due
  };
  for (const auto& c : cases) {
    Turns t(c.behavior, "gemini");
    auto p = t.peer();
    // Placed far ahead so that even a time 1000 s back falls after the start of the fixture.
    const double now = t.now.load() + 2000.0;
    p.set_context_used(c.used);
    p.set_last_speech_at(now - c.quiet);
    p.set_last_audio_at(now - c.quiet);
    p.set_context_since(now - c.age);
    // True tells the watcher's loop to end, so that the session starts over with a fresh context.
    const bool ended = p._watch_tick(1, now);
    EXPECT_EQ(ended, !c.line.empty()) << c.behavior << " " << c.quiet << " " << c.age;
    EXPECT_EQ(p.fresh(), !c.line.empty());
    if (c.line.empty()) {
      EXPECT_TRUE(t.lines.empty());
      continue;
    }
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], "[dim]  " + t.hms() + "  " + c.line + "[/dim]");
    const bool age = c.line.find("taze") != std::string::npos;
    auto logs = t.of_type("log");
    EXPECT_EQ(logs.size(), age ? 1u : 0u);
    if (age) {
      EXPECT_EQ(logs[0]["text"], "Sohbet bağlamı tazelendi (eski konu unutuldu)");
    } else {
      // The quiet reset counts as speech for the clock; otherwise the same quiet would be due
      // again on the next tick.
      EXPECT_EQ(p.last_speech_at(), now);
    }
  }
}

TEST(ListenerWatcher, AgeResetWaitsForALiveConversationAndANegativeGapIsZero) {
  Turns t("autonomous", "gemini");
  auto p = t.peer();
  const double now = t.now.load() + 500.0;
  p.set_context_used(true);
  p.set_context_since(now - 100.0);
  p.set_last_speech_at(now);
  p.set_last_audio_at(now);
  // The last speech is exactly at `now`, so the quiet is 0. A negative gap setting must act like
  // zero and let that pass.
  t.cfg.listener.context_age_gap_s = -5.0;
  p.set_answer_until(now - 10.0);  // the follow-up window (20 s) is open
  EXPECT_FALSE(p._context_age_due(now));
  // The answer ended 20 s ago, which is the end of the follow-up window. The conversation is over,
  // so the age of 100 s may take effect.
  p.set_answer_until(now - 20.0);
  EXPECT_TRUE(p._context_age_due(now));
}

TEST(ListenerWatcher, TheLoopReturnsAfterAReset) {
  Fixture f;
  ListenerMode& m = f.build("understand");
  Loop loop({.virtual_time = true});
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto p = listen_peer(m);
    // A closed turn marks the context as used; without it the quiet reset would never come due and
    // the watcher would not return.
    p._on_heard("Hello");
    p._flush_turn();
    co_await p._watch_room();  // returns by itself after 45 s of quiet
    EXPECT_TRUE(p.fresh());
    // One usage event every 8 ticks of 0.25 s, so 45 s hold 22 full steps of 2 s.
    EXPECT_EQ(f.of_type("usage").size(), 22u);  // every 2 s up to 45 s
  }(f, m));
}

// --- wake and sleep windows ---------------------------------------------------------------------

TEST(ListenerWindows, PerSourceEndsAndRenewals) {
  Turns t("assistant");
  auto p = t.peer();
  const double t0 = t.now.load();
  // The wake word opens a window for the source it came from. The microphone has its own window,
  // still closed, so the same sort of text is not answered there.
  EXPECT_TRUE(p._should_answer("asistan naber", "room"));
  EXPECT_FALSE(p._should_answer("nasilsin", "mic"));
  t.advance(5.0);
  EXPECT_TRUE(p._should_answer("nasilsin", "room"));
  // Answered at t0 + 5 and set to 8 s from then, so 13. Adding 8 s to the old end would give 16.
  EXPECT_DOUBLE_EQ(p._awake_end("room"), t0 + 13.0);  // assigned, not extended
  t.now.store(t0 + 13.0);
  EXPECT_FALSE(p._called("nasilsin", "room"));  // an end equal to now is closed
  EXPECT_FALSE(p._conversation_live(t0 + 13.0));
  EXPECT_TRUE(p._conversation_live(t0 + 12.9));
}

TEST(ListenerWindows, SleepWords) {
  Turns t("assistant");
  auto p = t.peer();
  // A sleep word that calls no one does nothing.
  EXPECT_FALSE(p._should_answer("görüşürüz", "room"));
  EXPECT_FALSE(p.asleep());
  EXPECT_TRUE(t.lines.empty());
  // Wake and sleep in one text: not answered, one announcement.
  p._should_answer("asistan naber", "mic");
  EXPECT_FALSE(p._should_answer("asistan, görüşürüz", "room"));
  // Already asleep: the second sleep text is refused like the first but is neither counted nor
  // announced.
  EXPECT_FALSE(p._should_answer("asistan, konuşmayı bitirelim", "room"));
  EXPECT_TRUE(p.asleep());
  EXPECT_EQ(p._awake_end("mic"), 0.0);
  EXPECT_EQ(p.counters().sleeps, 1);
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0], "[dim]  " + t.hms() + "  uyku sozu: pencere kapandi, konusmak icin tekrar cagir[/dim]");
  auto logs = t.of_type("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["text"], "Asistan uyudu; konuşmak için tekrar çağır");
  // A sleep word inside an open window, without a wake word.
  Turns w("assistant");
  w.peer()._should_answer("asistan", "room");
  EXPECT_FALSE(w.peer()._should_answer("tamam bu kadar yeter", "room"));
  EXPECT_TRUE(w.peer().asleep());
}

TEST(ListenerWindows, HoldAwakeAndFollowUp) {
  struct Case {
    double follow_up;
    // The answer ends at t0 + 4 and the follow-up time is added: 4 + 20 = 24. With a follow-up of
    // zero or less the usual 8 s wake window applies, giving 12.
    double until;  // after an answer whose window ends at t0 + 4
  } cases[] = {{20.0, 24.0}, {0.0, 12.0}, {-1.0, 12.0}};
  for (const auto& c : cases) {
    Turns t("assistant");
    t.cfg.listener.follow_up_s = c.follow_up;
    auto p = t.peer();
    const double t0 = t.now.load();
    // The window of whoever called last is held open; before any call there is no source and
    // nothing to extend.
    p._hold_awake();  // nobody called yet
    EXPECT_EQ(p._awake_end("room"), 0.0);
    p._should_answer("asistan", "room");
    p.set_answer_until(t0 + 4.0);
    p._hold_awake();
    EXPECT_DOUBLE_EQ(p._awake_end("room"), t0 + c.until) << c.follow_up;
    EXPECT_EQ(p._awake_end("mic"), 0.0);
  }
}

TEST(ListenerWindows, AutonomousAndUnderstand) {
  Turns a("autonomous", "gemini");
  auto p = a.peer();
  // This mode answers without being called and has no sleep, so a sleep word is an ordinary
  // sentence and no window is opened.
  EXPECT_TRUE(p._should_answer("görüşürüz", "room"));
  EXPECT_FALSE(p.asleep());
  EXPECT_EQ(p._awake_end("room"), 0.0);
  const double t0 = a.now.load();
  p.set_answer_until(t0 + 2.0);
  EXPECT_TRUE(p._conversation_live(t0 + 1.0));
  EXPECT_TRUE(p._conversation_live(t0 + 21.9));
  // The conversation lives for 20 s after the answer ends at t0 + 2; the end itself, t0 + 22, is
  // already outside.
  EXPECT_FALSE(p._conversation_live(t0 + 22.0));

  Turns u("understand");
  u.peer().set_answer_until(u.now.load() + 5.0);
  u.peer().set_awake_end("room", u.now.load() + 5.0);
  // Both an answer window and an awake window are open, yet a translation never counts as a
  // conversation.
  EXPECT_FALSE(u.peer()._conversation_live());
}

TEST(ListenerWindows, StreamedSleepOnlyWhenCalledOrOpen) {
  struct Case {
    std::string behavior, gate, heard;
    bool gate_open;
    bool asleep;
  } cases[] = {
      {"assistant", "gemini", "görüşürüz", false, false},
      {"assistant", "gemini", "görüşürüz", true, true},
      {"assistant", "gemini", "asistan görüşürüz", false, true},
      {"assistant", "whisper", "asistan görüşürüz", false, false},
      {"understand", "gemini", "asistan görüşürüz", false, false},
  };
  for (const auto& c : cases) {
    Turns t(c.behavior, c.gate);
    // Set before the text arrives, because `_on_heard` looks at the gate to tell whether a bare
    // sleep word is meant for the assistant. With the whisper gate or in translation, streamed
    // text puts nothing to sleep, wake word or not.
    t.peer().set_gate_open(c.gate_open);
    t.peer()._on_heard(c.heard);
    EXPECT_EQ(t.peer().asleep(), c.asleep) << c.behavior << "/" << c.gate << " " << c.heard;
  }
}

// --- context -------------------------------------------------------------------------------------

TEST(ListenerContext, CutsPrintLogAndRestart) {
  struct Case {
    std::vector<std::pair<std::string, double>> turns;  // heard, seconds after the previous
    // `reason` is the console wording, in ASCII letters, and `label` is the wording of the log
    // event.
    std::string reason, label;
  } cases[] = {
      {{{"merhaba nasilsin", 0}, {"привет как дела", 1}, {"привет как дела", 1}},
       "konusulan dil degisti",
       "konuşulan dil değişti"},
      {{{"merhaba nasilsin", 0}, {"merhaba nasilsin", 12.4}}, "12 sn yeni tur gelmedi", "12 sn yeni tur gelmedi"},
  };
  for (const auto& c : cases) {
    Turns t("autonomous", "gemini");
    auto p = t.peer();
    ASSERT_TRUE(p.has_topic());
    for (const auto& [heard, after] : c.turns) {
      t.advance(after);
      p._note_topic(heard);
    }
    ASSERT_EQ(t.lines.size(), 1u) << c.reason;
    // The printed time pins the turn that made the cut. In the language case this is the second
    // Russian turn: a cut on the first one would carry a time one second earlier.
    EXPECT_EQ(t.lines[0], "[dim]  " + t.hms() + "  " + c.reason + ", sohbet baglami kesildi (eski konu unutuldu)[/dim]");
    auto logs = t.of_type("log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["level"], "info");
    EXPECT_EQ(logs[0]["text"], "Sohbet bağlamı kesildi: " + c.label);
    EXPECT_EQ(p.counters().topic_cuts, 1);
    EXPECT_TRUE(p.fresh() && p.restart_set());
    // The next turn is a first turn for the tracker, and a cut within 20 s
    // of the reset is dropped silently.
    t.lines.clear();
    t.advance(5.0);
    p._note_topic("merhaba nasilsin");
    // A pause of 13 s is over the 12 s limit and would normally cut. It is 5 + 13 = 18 s after the
    // last reset, inside the 20 s in which cuts are dropped.
    t.advance(13.0);
    p._note_topic("merhaba nasilsin");
    EXPECT_TRUE(t.lines.empty());
    EXPECT_EQ(p.counters().topic_cuts, 1);
  }
}

TEST(ListenerContext, NoTrackerOutsideAutonomousOrWithTopicCutOff) {
  struct Case {
    std::string behavior;
    bool topic_cut;
  } cases[] = {{"understand", true}, {"assistant", true}, {"autonomous", false}};
  for (const auto& c : cases) {
    Fixture f;
    f.manual_clock = true;
    f.cfg.listener.topic_cut = c.topic_cut;
    f.cfg.listener.wake_gate = "gemini";
    f.build(c.behavior);
    auto p = listen_peer(*f.mode);
    EXPECT_FALSE(p.has_topic());
    p._note_topic("merhaba nasilsin");
    // Both causes of a cut are given here, a long pause and two turns in another language, so no
    // output shows that no tracker is at work.
    f.advance(100.0);
    p._note_topic("привет как дела");
    f.advance(100.0);
    p._note_topic("привет как дела");
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(p.counters().topic_cuts, 0);
  }
}

TEST(ListenerContext, ResetRequestMidTurnStartsTheNextTurnFromItself) {
  Turns t("understand");
  auto p = t.peer();
  const double t0 = t.now.load();
  p._on_activity(true);
  p._on_heard("eski cumle");
  p._on_reply("old sentence");
  t.advance(2.0);
  p._on_audio(loud(48000));  // 1 s of speech, latency 2 s
  p.set_answer_until(t.now.load() + 5.0);
  p._on_interrupted();
  t.lines.clear();
  ASSERT_EQ(t.mode->request_reset(), true);
  // A reset on request prints its own line and, unlike a topic cut, sends no log event.
  EXPECT_EQ(t.lines, std::vector<std::string>{"[cyan]  sohbet baglami sifirlaniyor[/cyan]"});
  EXPECT_TRUE(t.of_type("log").empty());
  EXPECT_TRUE(p.fresh() && p.restart_set());
  EXPECT_EQ(t.of_type("partial").back()["heard"], "");
  EXPECT_FALSE(p.context_used());
  // The age of the context counts from the reset at t0 + 2, not from the start of the mode.
  EXPECT_EQ(p.context_since(), t0 + 2.0);
  // A stale activity start cannot force a gap at once.
  EXPECT_FALSE(p._force_turn_gap(t0 + 100.0));
  t.lines.clear();
  // The next turn: heard at +10, speech at +10.5.
  t.advance(8.0);
  p._on_heard("yeni cumle");
  p._on_reply("new sentence");
  t.advance(0.5);
  p.set_answer_until(0.0);
  p._on_audio(loud(4800));
  p._on_turn_end();
  ASSERT_FALSE(t.lines.empty());
  // Nothing of the old turn is left: the latency counts from the new text (0.5 s), the audio is
  // the new 0.1 s without the earlier second, and the interruption mark is gone.
  EXPECT_EQ(t.lines[0], "[dim]" + t.hms() + "[/dim]  [bold]understand[/bold]  [dim](ilk ses 0.5s, 0.1 sn ses)[/dim]");
  auto turns = t.of_type("turn");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["heard"], "yeni cumle");
  EXPECT_DOUBLE_EQ(turns[0]["latency"].get<double>(), 0.5);
  EXPECT_EQ(turns[0]["interrupted"], false);
}

// --- banner ------------------------------------------------------------------------------------

// Rules read as "RULE title" (or "RULE"), the bars left out.
std::vector<std::string> normal(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A line that begins with the bar character is a rule. Its length depends on the console
    // width, so just its title is compared.
    if (l.rfind("\u2500", 0) != 0) {
      out.push_back(l);
      continue;
    }
    std::string title;
    for (std::size_t i = 0; i < l.size();) {
      if (l.compare(i, 3, "\u2500") == 0) {
        // The bar is one character but three bytes in UTF-8, so the scan steps over all three.
        i += 3;
      } else {
        title += l[i++];
      }
    }
    out.push_back(std::string("RULE") + (text::strip(title).empty() ? "" : " " + std::string(text::strip(title))));
  }
  return out;
}

struct BannerRun {
  std::vector<std::string> lines;
  std::vector<state::Event> logs;
};

BannerRun banner(Fixture& f, const std::string& behavior, std::optional<std::string> room_warning = std::nullopt,
                 std::vector<std::string> speaker_warnings = {}, std::optional<std::string> monitor = std::nullopt) {
  f.manual_clock = true;
  // The mode is built here, so the caller has to finish its changes to `f.cfg` before calling.
  f.build(behavior);
  FakeRoom room(f.journal, "Game (loopback)");
  ListenCapture capture{std::unique_ptr<audio::FrameSource>(), room_warning};
  capture.source = std::make_unique<FakeRoom>(f.journal, "Game (loopback)");
  FakeSpeaker speaker(f.journal);
  speaker.description_text = "Headphones";
  speaker.warning_list = std::move(speaker_warnings);
  speaker.monitor = monitor;
  listen_peer(*f.mode)._banner(capture, speaker);
  return {normal(f.lines), f.of_type("log")};
}

TEST(ListenerBanner, UnderstandDefaults) {
  Fixture f;
  // The free tier brings a budget of its own, which is why the quota line with 20000 appears.
  f.cfg.gemini.tier = "free";
  auto b = banner(f, "understand");
  const std::vector<std::string> want = {
      "",
      "RULE [bold]Murvane - baskalarini anla (karsiya ses gitmez)[/bold]",
      "  dinlenen    Game (loopback)",
      "  ses cikisi  Headphones",
      "  geri besleme  hoparlor loopback'i, kendi sesimiz calarken giris susturulur (mute)",
      "[yellow]  Onerilen: VRChat cikisini ikinci sanal kabloya ver ve panelden 'Oda kablosu' sec. O zaman AI "
      "konusurken sagir kalmazsin.[/yellow]",
      "  cevrilecek  -> Turkish",
      "  model       gemini-3.5-live-translate-preview",
      "  ses yolu    kesintisiz akis (konusma sinirini model bulur)",
      "  araya girme  cevap calarken kapali, cevap biter bitmez acik",
      "  kota        20000 token/dk butcesi (gemini.tier: free)",
      "",
      "[yellow]  Gizlilik: odadaki herkesin sesi Google'a gidiyor. Ucretsiz katmanda bu veri urun gelistirmede "
      "kullanilir.[/yellow]",
      "[dim]  Cikmak icin Ctrl+C.[/dim]",
      "RULE",
      "",
  };
  EXPECT_EQ(b.lines, want);
  EXPECT_TRUE(b.logs.empty());
}

TEST(ListenerBanner, AssistantWithTheLocalGateAndWarnings) {
  Fixture f;
  f.cfg.listener.wake_gate = "whisper";
  f.cfg.listener.dialog_model = "gemini-2.5-flash-native-audio-preview";
  // Brackets in a device name are escaped in the line, so "Monitor [L]" can't be taken for markup.
  // The warnings come in the order room, then speaker, and each is also sent as a log event
  // without the console's colours.
  auto b = banner(f, "assistant", "mikrofon bulunamadi; varsayilan", {"monitor yok"}, "Monitor [L]");
  const std::vector<std::string> want = {
      "",
      "RULE [bold]Murvane - cagirinca cevap ver[/bold]",
      "  dinlenen    Game (loopback)",
      "  ses cikisi  Headphones",
      "  monitor     Monitor \\[L]",
      "[yellow]  aygit uyarisi  mikrofon bulunamadi; varsayilan[/yellow]",
      "[yellow]  aygit uyarisi  monitor yok[/yellow]",
      "  geri besleme  hoparlor loopback'i, kendi sesimiz calarken giris susturulur (mute)",
      "[yellow]  Onerilen: VRChat cikisini ikinci sanal kabloya ver ve panelden 'Oda kablosu' sec. O zaman AI "
      "konusurken sagir kalmazsin.[/yellow]",
      "  model       gemini-2.5-flash-native-audio-preview  (proaktif ses)",
      "  cagri sozu  asistan, assistant, zorvik, zor vik",
      "  cagri kapisi yerel Whisper (cagrilana kadar Google'a ses gitmez)",
      "  yerel stt   base (cpu)",
      "",
      "[dim]  Gizlilik: yalnizca cagri sozu gecen cumleler Google'a gidiyor; gerisi bu makinede kaliyor.[/dim]",
      "[dim]  Cikmak icin Ctrl+C.[/dim]",
      "RULE",
      "",
  };
  EXPECT_EQ(b.lines, want);
  ASSERT_EQ(b.logs.size(), 2u);
  EXPECT_EQ(b.logs[0]["level"], "warning");
  EXPECT_EQ(b.logs[0]["text"], "mikrofon bulunamadi; varsayilan");
  EXPECT_EQ(b.logs[1]["text"], "monitor yok");
}

TEST(ListenerBanner, StreamingAssistant) {
  Fixture f;
  f.cfg.listener.wake_gate = "gemini";
  // The separate room device switches the feedback line to the open kind and drops the yellow
  // advice to set one up.
  f.cfg.audio.room_device = "Room Cable";
  f.cfg.listener.allow_interruption = true;
  auto b = banner(f, "assistant");
  const std::vector<std::string> want = {
      "",
      "RULE [bold]Murvane - cagirinca cevap ver[/bold]",
      "  dinlenen    Game (loopback)",
      "  ses cikisi  Headphones",
      "  geri besleme  ayrik oda kablosu: AI kendi sesini duyamaz, giris hep acik",
      "  model       gemini-3.1-flash-live-preview",
      "  cagri sozu  asistan, assistant, zorvik, zor vik",
      "  ses yolu    kesintisiz akis (konusma sinirini model bulur)",
      "  cagri kapisi Gemini duyar, cevabi yerel kapi birakir (cagri sozu gecmeyen turun sesi cikmaz)",
      "  mikrofon    akisa karistirilir - kendini cagirabilmen icin",
      "  araya girme  her konusma cevabi keser (kalabalik odada cevaplar yarim kalir)",
      "",
      "[yellow]  Gizlilik: odadaki herkesin sesi Google'a gidiyor. Ucretsiz katmanda bu veri urun gelistirmede "
      "kullanilir.[/yellow]",
      "[dim]  Cikmak icin Ctrl+C.[/dim]",
      "RULE",
      "",
  };
  EXPECT_EQ(b.lines, want);
}

TEST(ListenerBanner, Autonomous) {
  Fixture f;
  // A budget set by hand shows the quota line even on the paid tier.
  f.cfg.listener.tpm_budget = 5000;
  // Printed without decimals; 12.5 is an exact tie and rounds to the even 12.
  f.cfg.listener.max_turn_s = 12.5;
  f.cfg.listener.allow_interruption = false;
  auto b = banner(f, "autonomous");
  const std::vector<std::string> want = {
      "",
      "RULE [bold]Murvane - tam otonom[/bold]",
      "  dinlenen    Game (loopback)",
      "  ses cikisi  Headphones",
      "  geri besleme  hoparlor loopback'i, kendi sesimiz calarken giris susturulur (mute)",
      "[yellow]  Onerilen: VRChat cikisini ikinci sanal kabloya ver ve panelden 'Oda kablosu' sec. O zaman AI "
      "konusurken sagir kalmazsin.[/yellow]",
      "  model       gemini-3.1-flash-live-preview",
      "  ses yolu    kesintisiz akis (konusma sinirini model bulur)",
      "  tur siniri  12 sn (kesintisiz konusmada tur zorla kapatilir)",
      "  araya girme  kapali - model konusurken soylenenler tura hic katilmaz",
      "  grup kesme  12 sn tursuzluk, 2 tur baska dil ya da 10 tur -> baglam sifirlanir",
      "  kota        5000 token/dk butcesi (gemini.tier: paid)",
      "",
      "[yellow]  Uyari: kimin konustugunu ayirt edemez ve etrafi goremez.[/yellow]",
      "[yellow]  Gizlilik: odadaki herkesin sesi Google'a gidiyor. Ucretsiz katmanda bu veri urun gelistirmede "
      "kullanilir.[/yellow]",
      "[dim]  Cikmak icin Ctrl+C.[/dim]",
      "RULE",
      "",
  };
  EXPECT_EQ(b.lines, want);
  Fixture g;
  // Without a turn limit and a topic tracker their lines are left out altogether instead of being
  // shown as off.
  g.cfg.listener.max_turn_s = 0;
  g.cfg.listener.topic_cut = false;
  auto c = banner(g, "autonomous");
  for (const auto& l : c.lines) {
    EXPECT_EQ(l.find("tur siniri"), std::string::npos);
    EXPECT_EQ(l.find("grup kesme"), std::string::npos);
  }
}

// --- heartbeat ------------------------------------------------------------------------------------

struct Pulse {
  std::string feedback = "mute";
  std::string behavior = "understand";
  double peak = 0.05;
  double seconds = 100.0;      // input read
  double muted_pct = 0.0;
  double produced = 0.0;       // model speech seconds
  // Left empty, no speaker is attached at all, which is a different case from a speaker with peak
  // 0.
  std::optional<double> out_peak;  // a speaker and its peak
  std::int64_t tokens = 0;
  int budget = 0;
};

std::string pulse_line(const Pulse& c, ListenerModePeer::Counters counters = {}) {
  Fixture f;
  f.manual_clock = true;
  f.cfg.listener.feedback_mode = c.feedback;
  f.cfg.listener.wake_gate = "gemini";
  f.build(c.behavior);
  auto p = listen_peer(*f.mode);
  FakeSpeaker speaker(f.journal);
  if (c.out_peak) {
    speaker.peak = *c.out_peak;
    p.use_speaker(&speaker);
  }
  // Seconds are turned into what the mode counts: 16000 input samples and 48000 output bytes
  // (24000 samples of two bytes) per second.
  const auto samples = static_cast<std::int64_t>(c.seconds * 16000);
  p.set_samples(samples, static_cast<std::int64_t>(static_cast<double>(samples) * c.muted_pct / 100.0));
  p.set_peak(c.peak);
  p.set_audio_out_bytes(static_cast<std::int64_t>(c.produced * 48000));
  p.set_context_tokens(c.tokens);
  f.mode->guard()->budget = c.budget;
  p.set_counters(counters);
  // Asks one full period after the build, so the quiet since the last turn is long enough for a
  // line to be due.
  const bool printed = p._heartbeat_tick(20.0, f.now.load() + 20.0);
  // Done before either return, since the speaker is a local that ends before the fixture.
  p.use_speaker(nullptr);
  if (!printed) return "(none)";
  // The peak covers one period, so printing a line starts it again from zero.
  EXPECT_EQ(p.peak(), 0.0);
  EXPECT_EQ(f.lines.size(), 1u);
  return f.lines.at(0);
}

TEST(ListenerHeartbeat, StateRules) {
  const std::string head = "[dim]  dinliyor... 100 sn ses okundu, ";
  struct Case {
    std::function<void(Pulse&)> set;
    std::string state;
  } cases[] = {
      {[](Pulse& x) { x.peak = 0.0019; x.muted_pct = 90; x.produced = 80; }, "[yellow]ses gelmiyor[/yellow] - VRChat bu cikisa mi caliyor?"},
      {[](Pulse& x) { x.seconds = 10; x.produced = 7; }, "[red]GERI BESLEME[/red] - okunan sesin %70'i kendi ciktimiz. Dinlenen ve calinan aygit ayni mi?"},
      {[](Pulse& x) { x.feedback = "open"; x.seconds = 10; x.produced = 7; }, "ses var (tepe 0.05), 7 sn ceviri uretildi"},
      {[](Pulse& x) { x.seconds = 5; x.produced = 4; }, "ses var (tepe 0.05), 4 sn ceviri uretildi"},
      {[](Pulse& x) { x.muted_pct = 30; }, "ses var (tepe 0.05), Gemini'ye akiyor ama ceviri gelmiyor - konusma mi, muzik mi? (kota da dolmus olabilir)"},
      {[](Pulse& x) { x.muted_pct = 30.5; }, "[yellow]zamanin %30'inde giris susturuluyor[/yellow] (kendi sesimiz caliyor) - ayri oda kanali kur veya konusmalar kacabilir"},
      {[](Pulse& x) { x.produced = 0.5; }, "ses var (tepe 0.05), Gemini'ye akiyor ama ceviri gelmiyor - konusma mi, muzik mi? (kota da dolmus olabilir)"},
      {[](Pulse& x) { x.behavior = "assistant"; x.produced = 0.5; }, "ses var (tepe 0.05), Gemini'ye akiyor ama ceviri gelmiyor - konusma mi, muzik mi? (kota da dolmus olabilir)"},
      {[](Pulse& x) { x.produced = 0.6; }, "ses var (tepe 0.05), 1 sn ceviri uretildi"},
      {[](Pulse& x) { x.produced = 0.6; x.out_peak = 0.10; }, "ses var (tepe 0.05), 1 sn ceviri uretildi, cikis tepe 0.10  [yellow](zayif - audio.output_gain yukselt)[/yellow]"},
      {[](Pulse& x) { x.produced = 0.6; x.out_peak = 0.15; }, "ses var (tepe 0.05), 1 sn ceviri uretildi, cikis tepe 0.15"},
      {[](Pulse& x) { x.produced = 0.6; x.out_peak = 0.0; }, "ses var (tepe 0.05), 1 sn ceviri uretildi"},
  };
  for (const auto& c : cases) {
    Pulse pulse;
    // Rows change just what they need; the rest keeps its defaults. No input sound (peak under
    // 0.002) outranks every other state. Feedback needs mute mode and enough input: 7 of 10 s is
    // reported, 4 of 5 s is not. A muted share of exactly 30 % is still fine, and 30.5 prints as
    // 30. Model speech counts from more than 0.5 s.
    c.set(pulse);
    const std::string head_for = "[dim]  dinliyor... " + fixed(pulse.seconds, 0) + " sn ses okundu, ";
    EXPECT_EQ(pulse_line(pulse), head_for + c.state + "[/dim]");
  }
  (void)head;
}

TEST(ListenerHeartbeat, GatedStateTokensAndCounters) {
  Fixture f;
  f.manual_clock = true;
  f.build("assistant");  // the local gate: no stream
  auto p = listen_peer(*f.mode);
  // Three seconds of input with a clear peak. With the local gate nothing is streamed, so the line
  // points at the voice detection threshold instead of at the model.
  p.set_samples(16000 * 3, 0);
  p.set_peak(0.3);
  ASSERT_TRUE(p._heartbeat_tick(20.0, f.now.load() + 20.0));
  EXPECT_EQ(f.lines[0],
            "[dim]  dinliyor... 3 sn ses okundu, ses var (tepe 0.30) ama konusma ayirt edilmedi - vad.threshold "
            "dusurmeyi dene[/dim]");

  Pulse tokens;
  tokens.tokens = 1234;
  tokens.budget = 20000;
  // The counters are filled by position: forced turns, context cuts, tail cuts, uncalled turns,
  // fragments, sleeps and skipped sentences. Those at zero are left out of the line.
  const std::string tail = pulse_line(tokens, {3, 0, 0, 0, 0, 1, 0});
  EXPECT_NE(tail.find(", baglam 1234 token (0/20000 tok/dk), 3 tur zorlandi, 1 uyku[/dim]"), std::string::npos)
      << tail;
  Pulse budget_only;
  // With a budget but no context tokens the whole token part is missing, and the counters follow
  // the state directly.
  budget_only.budget = 20000;
  const std::string no_tokens = pulse_line(budget_only, {0, 2, 4, 5, 6, 0, 7});
  EXPECT_NE(no_tokens.find("Gemini'ye akiyor ama ceviri gelmiyor - konusma mi, muzik mi? (kota da dolmus olabilir), "
                           "2 baglam kesmesi, 4 kuyruk kesmesi, 5 tur cagrisiz (cevap cikmadi), 6 parca bastirildi, "
                           "7 cumle atlandi (Whisper yetisemedi)[/dim]"),
            std::string::npos)
      << no_tokens;
}

TEST(ListenerHeartbeat, QuietWhileTurnsCloseAndPeakKeptOnASkippedCycle) {
  Turns t("understand");
  auto p = t.peer();
  p.set_peak(0.4);
  const double t0 = t.now.load();
  // A turn closed 10 s before the check makes the line unnecessary. The peak must survive the
  // skipped cycle, or the next line would miss the louder part of the period.
  p.set_last_turn_at(t0 + 10.0);
  EXPECT_FALSE(p._heartbeat_tick(20.0, t0 + 20.0));
  EXPECT_DOUBLE_EQ(p.peak(), 0.4);
  EXPECT_TRUE(p._heartbeat_tick(20.0, t0 + 30.0));
  EXPECT_EQ(p.peak(), 0.0);
  EXPECT_EQ(p.last_pulse_at(), t0 + 30.0);
  // The period counts from the later of the last turn and the last line, here the line at t0 + 30,
  // so the next is due at t0 + 50.
  EXPECT_FALSE(p._heartbeat_tick(20.0, t0 + 49.9));
  EXPECT_TRUE(p._heartbeat_tick(20.0, t0 + 50.0));
}

TEST(ListenerHeartbeat, TheLoopPrintsEveryPeriodOnVirtualTime) {
  Fixture f;
  ListenerMode& m = f.build("understand");
  Loop loop({.virtual_time = true});
  loop.run([](ListenerMode& m) -> Task<void> {
    auto p = listen_peer(m);
    // The mode was built off the loop: its start counts from the loop's now.
    p.set_last_turn_at(loop::monotonic());
    auto beat = loop::spawn("zorvik-listen-heartbeat", p._heartbeat(20.0));
    // 45 s hold the lines at 20 s and 40 s; the one at 60 s is never reached.
    co_await loop::sleep(45.0);
    beat.cancel();
    try {
      co_await beat;
    } catch (const loop::Cancelled&) {
    }
  }(m));
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0].rfind("[dim]  dinliyor... 0 sn ses okundu, [yellow]ses gelmiyor[/yellow]", 0), 0u) << f.lines[0];
}

TEST(ListenerHeartbeat, SessionSummary) {
  Turns t("understand");
  // 2250 tokens at 25 per second are 90 s, printed as 1.5 minutes.
  t.mode->meter.billed({.response_audio = 90 * 25});
  // 48 times 48000 bytes are 48 s of speech, or 0.8 minutes.
  t.mode->meter.spoke(loud(48 * 48000), gemini::OUTPUT_RATE);
  t.peer()._close_meter();
  EXPECT_EQ(t.lines, std::vector<std::string>{"[dim]  bu oturum: 1.5 dk faturalandi (0.8 dk cevap sesi duyuldu)[/dim]"});
  Turns none("understand");
  // Nothing was billed, so there is no summary line at all instead of one with zeros.
  none.peer()._close_meter();
  EXPECT_TRUE(none.lines.empty());
}

}  // namespace
}  // namespace zorvik::modes
