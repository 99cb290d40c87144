// Live sessions over real loopback sockets against the fake live server.
#include "zorvik/gemini/session.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "fake_live/fake_live_server.h"
#include "zorvik/loop/loop.h"

namespace zorvik::gemini {
namespace {

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

// Distinctive enough to be searched for in error texts, which must not contain it.
constexpr const char* KEY = "SECRET-KEY-123";

Step send(std::string payload) { return Step::send(std::move(payload)); }
Step close_with(int code, std::string reason = {}) { return Step::close(code, std::move(reason)); }
Step drop() { return Step::of(Step::Drop); }

// Sets only the steps; the setup and refusal fields keep their defaults, so entering goes through.
Script steps(std::vector<Step> s) {
  Script script;
  script.steps = std::move(s);
  return script;
}

// The loop comes from the caller, so a session entered in one call can be used in later calls with
// its tasks still on that loop.
template <typename T>
T run(loop::Loop& lp, loop::Task<T> t) {
  return lp.run(std::move(t));
}

// Turns every callback into a line of one list, so that the order between different kinds of event
// can be compared. The callbacks hold a pointer to the recorder, which must therefore stay in
// place and outlive the session.
struct Recorder {
  std::vector<std::string> events;
  LiveCallbacks callbacks() {
    // These four go by position and must follow the order in which LiveCallbacks takes them; the
    // others are set by name.
    LiveCallbacks cb{[this](std::string_view pcm) { events.push_back("audio:" + std::to_string(pcm.size())); },
                     [this](std::string_view t) { events.push_back("heard:" + std::string(t)); },
                     [this](std::string_view t) { events.push_back("translated:" + std::string(t)); },
                     [this] { events.push_back("turn_end"); }};
    cb.on_interrupted = [this] { events.push_back("interrupted"); };
    cb.on_activity = [this](bool start) { events.push_back(start ? "activity:start" : "activity:end"); };
    cb.on_usage = [this](std::int64_t total) { events.push_back("usage:" + std::to_string(total)); };
    // Only the response audio count is kept, so billed:12 says nothing of the other counts.
    cb.on_billed = [this](const TokenCount& t) { events.push_back("billed:" + std::to_string(t.response_audio)); };
    return cb;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  LiveClientPtr client(double setup_timeout_s = 5.0, double idle_timeout_s = 20.0) {
    ClientOptions o;
    o.api_key = KEY;
    o.base_url = server.base_url();
    o.setup_timeout_s = setup_timeout_s;
    o.idle_timeout_s = idle_timeout_s;
    return LiveClient::create(o);
  }

  // Enters, waits for the end, exits.
  std::unique_ptr<LiveTranslateSession> run_session(Script script, TranslateOptions o = {},
                                                    LiveClientPtr with = nullptr) {
    // Queued before entering, since the server plays it to the connection that enter opens.
    server.push_script(std::move(script));
    auto s = std::make_unique<LiveTranslateSession>(with ? with : client(), "en", rec.callbacks(), std::move(o));
    // The coroutine reaches s through the captures of a temporary lambda. That is valid because
    // run returns only when the task is done, before the temporary goes.
    run(lp, [&]() -> loop::Task<void> {
      co_await s->enter();
      co_await s->wait_closed();
      co_await s->exit();
    }());
    return s;
  }

  // Shared by the sessions of one test and new for the next test. The server's connection list
  // grows with each session, so a second session is found at index 1.
  FakeLiveServer server;
  loop::Loop lp;
  Recorder rec;
};

std::string error_of(const LiveSession& s) { return error_text(s.error()); }

TEST_F(SessionTest, DispatchesInTheFixedOrderAndSendsCredentialsInAHeader) {
  // One message with every kind of content. Its keys are not in the order of the expected events,
  // so the order comes from the dispatcher. The audio is eight base64 characters, two of them
  // padding, which makes four bytes: audio:4.
  const std::string all =
      R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AQEBAQ=="}}]},"inputTranscription":{"text":"merhaba"},"outputTranscription":{"text":"hello"},"turnComplete":true},)"
      R"("sessionResumptionUpdate":{"newHandle":"h1"},"voiceActivity":{"voiceActivityType":"ACTIVITY_START"},)"
      R"("usageMetadata":{"totalTokenCount":30,"responseTokensDetails":[{"modality":"AUDIO","tokenCount":12}]}})";
  // The interrupted message loses its transcription but still reports the end of the turn, and a
  // total of 0 tokens gives no usage event.
  auto s = run_session(steps({send(all),
                              send(R"({"serverContent":{"interrupted":true,"turnComplete":true,"outputTranscription":{"text":"lost"}}})"),
                              send(R"({"usageMetadata":{"totalTokenCount":0}})"),
                              send(FakeLiveServer::voice_activity("ACTIVITY_END")), close_with(1000, "bye")}));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"audio:4", "activity:start", "usage:30", "billed:12", "heard:merhaba",
                                                  "translated:hello", "turn_end", "interrupted", "turn_end",
                                                  "activity:end"}));
  EXPECT_EQ(s->next_handle(), "h1");
  EXPECT_TRUE(s->closed());
  // A plain close ends the session as a failure, not as a stream read again.
  EXPECT_NE(error_of(*s).find("1000"), std::string::npos);

  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  // The doubled slash is expected: nothing on the way to the server folds it.
  EXPECT_EQ(conns[0].path, "//ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
  // An empty query shows that the key is not sent in the URL as well.
  EXPECT_EQ(conns[0].query, "");
  EXPECT_EQ(conns[0].headers["x-goog-api-key"], KEY);
  // Never entered: it only supplies the model and config that the same language and default
  // options lead to, for comparison with the setup the server received.
  LiveTranslateSession again(client(), "en", rec.callbacks());
  EXPECT_EQ(conns[0].setup, encode_setup(again.model(), again.config()));
  EXPECT_EQ(error_of(*s).find(KEY), std::string::npos);
}

TEST_F(SessionTest, ResumptionKeepsTheNewestNonEmptyHandle) {
  TranslateOptions o;
  o.resume_handle = "old";
  // Handles arrive as a, b and empty. The empty one does not erase b.
  auto s = run_session(steps({send(FakeLiveServer::resumption("a")), send(FakeLiveServer::resumption("b")),
                              send(FakeLiveServer::resumption("")), close_with(4410)}),
                       o);
  EXPECT_EQ(s->next_handle(), "b");
  EXPECT_NE(server.connections()[0].setup.find(R"("sessionResumption":{"handle":"old"})"), std::string::npos);
  // The server offers no handle this time, and the one used to resume is not handed on as the
  // next.
  auto fresh = run_session(steps({close_with(4410)}), o);
  EXPECT_EQ(fresh->next_handle(), std::nullopt);
}

TEST_F(SessionTest, RelayEndsAreClassified) {
  // Each case sets exactly one of end_reason and error_code: a session end is either planned or a
  // failure.
  struct Case {
    int code;
    std::string reason;
    std::optional<std::string> end_reason;
    std::optional<int> error_code;
  };
  // For 4410 the reason is trimmed and put in lower case, so " IDLE " becomes idle. An empty
  // reason counts as idle, but one of blanks only ends up empty: the default is chosen before the
  // trimming. Other codes become errors.
  for (const auto& c : std::vector<Case>{{4410, " IDLE ", "idle", std::nullopt},
                                         {4410, "", "idle", std::nullopt},
                                         {4410, "   ", "", std::nullopt},
                                         {4402, "no minutes", std::nullopt, 4402},
                                         {4500, "", std::nullopt, 4500}}) {
    auto s = run_session(steps({close_with(c.code, c.reason)}));
    EXPECT_EQ(s->end_reason(), c.end_reason) << c.code << "'" << c.reason << "'";
    EXPECT_EQ(relay_close_code(s->error()), c.error_code) << c.code;
    if (c.error_code) {
      try {
        // Any type other than RelayClosed passes the handler and fails the test.
        std::rethrow_exception(s->error());
      } catch (const RelayClosed& rc) {
        EXPECT_EQ(rc.reason(), c.reason);
      }
    }
  }
}

TEST_F(SessionTest, DroppedConnectionEndsTheLoopWithAnError) {
  auto s = run_session(steps({send(FakeLiveServer::turn_complete()), drop()}));
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(s->error());
  // The session failed, but not through a relay close, so there is no code to report. The turn
  // finished before the drop is still delivered.
  EXPECT_EQ(relay_close_code(s->error()), std::nullopt);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"turn_end"}));
}

TEST_F(SessionTest, FailedEnteringMapsRelayCodesAndLeavesNoTask) {
  struct Case {
    Script script;
    std::optional<int> relay;
  };
  // Entering can fail in two ways: the server refuses with an HTTP status, or it accepts and
  // closes before the setup is answered. Statuses 401 and 429 map to 4401 and 4429, while 500
  // stays an ordinary error without a relay code.
  Script r401;
  r401.refuse_status = 401;
  Script r429;
  r429.refuse_status = 429;
  Script r500;
  r500.refuse_status = 500;
  Script c4401;
  c4401.setup = Script::CloseFirst;
  c4401.setup_close_code = 4401;
  c4401.setup_close_reason = "unauthorized";
  // Copied from the 4401 case, so it keeps the reason "unauthorized": the result must follow the
  // code and not the text.
  Script c4408 = c4401;
  c4408.setup_close_code = 4408;
  for (auto& c : std::vector<Case>{{r401, 4401}, {r429, 4429}, {r500, std::nullopt}, {c4401, 4401}, {c4408, 4408}}) {
    server.push_script(c.script);
    LiveTranslateSession s(client(), "en", rec.callbacks());
    std::exception_ptr err;
    run(lp, [&]() -> loop::Task<void> {
      try {
        co_await s.enter();
      } catch (...) {
        // Kept for later because co_await is not allowed inside a handler, and the two waits below
        // must run after the failure.
        err = std::current_exception();
      }
      // Both must return after a failed enter. A task left behind or an end never signalled would
      // make the test hang here.
      co_await s.exit();
      co_await s.wait_closed();
    }());
    ASSERT_TRUE(err);
    EXPECT_TRUE(s.closed());
    EXPECT_EQ(relay_close_code(err), c.relay) << error_text(err);
    if (c.relay) {
      EXPECT_THROW(std::rethrow_exception(err), RelayClosed);
    }
    EXPECT_EQ(error_text(err).find(KEY), std::string::npos);
  }
}

// The pointer may be null, hold a standard exception or hold something without a message, such as
// the int 42, which gets a fixed text.
TEST(ErrorText, NoErrorGivesTheEmptyText) {
  EXPECT_EQ(error_text(nullptr), "");
  EXPECT_EQ(error_text(std::make_exception_ptr(LiveError("gone", {}))), "gone");
  EXPECT_EQ(error_text(std::make_exception_ptr(42)), "unknown error");
}

TEST_F(SessionTest, HangingSetupTimesOut) {
  Script hang;
  hang.setup = Script::Hang;
  server.push_script(hang);
  // Only the setup time-out is short, so the 0.3 s limit is what ends the wait. The session counts
  // as closed without a call to exit.
  LiveTranslateSession s(client(0.3), "en", rec.callbacks());
  EXPECT_THROW(run(lp, s.enter()), LiveError);
  EXPECT_TRUE(s.closed());
}

TEST_F(SessionTest, AudioAndSilenceReachTheServer) {
  // Keeps the server reading until the client closes, so the script cannot end the session early.
  server.push_script(steps({Step::of(Step::AwaitClose)}));
  LiveTranslateSession s(client(), "en", rec.callbacks());
  std::vector<std::uint8_t> chunk(3200, 7);
  // Sending before enter is refused, just as sending after exit is below.
  EXPECT_THROW(run(lp, s.send_audio(chunk)), std::runtime_error);
  bool arrived = false;
  run(lp, [&]() -> loop::Task<void> {
    co_await s.enter();
    co_await s.send_audio(chunk);
    // The four calls add 11 chunks of silence, which with the real chunk make the 12 awaited. This
    // fits whole chunks of a tenth of a second with at least one per call: 1 for 0.0, 1 for -1.0,
    // 8 for 0.8 and 1 for 0.19.
    for (double sec : {0.0, -1.0, 0.8, 0.19}) co_await s.send_silence(sec);
    // The server runs on its own thread; the writes above are complete.
    arrived = server.wait_until([](const auto& c) { return !c.empty() && c[0].audio.size() == 12; });
    co_await s.exit();
  }());
  ASSERT_TRUE(arrived);
  try {
    run(lp, s.send_audio(chunk));
    ADD_FAILURE() << "send after exit";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Live oturumu acik degil");
  }
  auto c = server.connections()[0];
  // The real chunk comes first and the silence after it, in chunks of the same size.
  EXPECT_EQ(c.audio[0], std::string(3200, 7));
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(c.audio[i], std::string(3200, '\0'));
  for (const auto& m : c.audio_mime) EXPECT_EQ(m, "audio/pcm;rate=16000");
  // The server notes the close on its own thread, so the close code may be read only after this
  // wait.
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].client_closed; }));
  // Exit while the receiver still reads: a normal close frame, no error.
  EXPECT_EQ(server.connections()[0].client_close_code, 1000);
  EXPECT_FALSE(s.error());
}

// The service's last usage reports come after the client's close frame and
// before its answer (or instead of one, flooding): each is booked once,
// nothing else is dispatched, and the exit ends clean, within the close's
// bound: the client goes while the flood, ten times that bound, still runs.
TEST_F(SessionTest, UsageReportsInTheCloseWaitAreBooked) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered close" : "flood, no answer");
    // The recorder serves both rounds, and the checks below count from its first entry.
    rec.events.clear();
    // AwaitUnread holds the reports back until the client's close frame lies unread in the socket,
    // so all of them come after it. The transcription between them must leave no event.
    Script script = steps({Step::await_audio(1), Step::of(Step::AwaitUnread),
                           send(FakeLiveServer::usage(100, 120, 220, 100, 120)),
                           send(FakeLiveServer::output_transcription("late")),
                           send(FakeLiveServer::usage(10, 30, 40, 10, 30))});
    if (answers) {
      // Lets the server read again, so that it finds the close frame and answers it.
      script.steps.push_back(Step::of(Step::Release));
    } else {
      Step flood = Step::of(Step::Flood);
      // Each flood report gives two events, usage:2 and billed:1.
      flood.payload = FakeLiveServer::usage(1, 1, 2, 1, 1);
      flood.seconds = 20.0;
      script.steps.push_back(flood);
    }
    // Stops the reading after the one audio chunk; without it the server could answer the close
    // before sending its reports.
    script.hold_reads_after = 1;
    server.push_script(std::move(script));
    LiveTranslateSession s(client(), "en", rec.callbacks());
    std::vector<std::uint8_t> chunk(3200, 7);
    run(lp, [&]() -> loop::Task<void> {
      co_await s.enter();
      co_await s.send_audio(chunk);
      // The server holds its reader from here: the close frame that follows
      // stays in its socket, where it sees it come.
      const std::size_t i = server.connection_count() - 1;
      // The index picks this round's connection, as the list still holds the earlier one. Waiting
      // for the chunk before exit makes sure the hold is in force when the close frame comes.
      EXPECT_TRUE(server.wait_until([i](const auto& c) { return c[i].audio.size() == 1; }));
      co_await s.exit();
    }());
    if (!answers) {
      // The client went while the flood ran: a close wait that outlasted
      // the flood would leave it to end by itself.
      const std::size_t i = server.connection_count() - 1;
      EXPECT_TRUE(server.wait_until([i](const auto& c) { return c[i].flood_cut; })) << "the close wait outlasted the flood";
    }
    const std::vector<std::string> first{"usage:220", "billed:120", "usage:40", "billed:30"};
    // Stops the test here if events are missing, since the iterator range below needs at least
    // four.
    ASSERT_GE(rec.events.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(rec.events.begin(), rec.events.begin() + 4), first);
    // The first four entries end at index 3, so from 4 on each even index is a usage event and
    // each odd one its billed event.
    for (std::size_t i = first.size(); i < rec.events.size(); ++i)
      EXPECT_EQ(rec.events[i], i % 2 == 0 ? "usage:2" : "billed:1") << i;
    // Works both ways: an answered close must give exactly the four events, and the flood must
    // give more.
    EXPECT_EQ(rec.events.size() == first.size(), answers);
    EXPECT_FALSE(s.error());
    if (answers) {
      const std::size_t i = server.connection_count() - 1;
      ASSERT_TRUE(server.wait_until([i](const auto& c) { return c[i].client_closed; }));
      EXPECT_EQ(server.connections()[i].client_close_code, 1000);
    }
  }
}

// A quiet server that answers pings keeps its connection; one that goes
// silent (reads and writes nothing, closes nothing) is given up after the
// idle time-out, and the read fails as a lost connection the owner can
// resume from.
TEST_F(SessionTest, IdleTimeoutKeepsAQuietServerAndGivesUpASilentOne) {
  constexpr double IDLE_S = 1.0;
  Step quiet = Step::of(Step::Wait);
  // Two and a half idle periods without a message, so only the answered pings can keep the
  // connection.
  quiet.seconds = 2.5 * IDLE_S;
  auto kept = run_session(steps({quiet, send(FakeLiveServer::output_transcription("still here")), close_with(4410)}),
                          {}, client(5.0, IDLE_S));
  EXPECT_FALSE(kept->error()) << error_of(*kept);
  // This "idle" comes from the 4410 close with no reason. The client's own idle time-out would
  // have left an error instead.
  EXPECT_EQ(kept->end_reason(), "idle");
  EXPECT_EQ(rec.events, std::vector<std::string>{"translated:still here"});

  rec.events.clear();
  // The handle is sent before the silence, to show that it survives the lost connection.
  auto lost = run_session(steps({send(FakeLiveServer::resumption("h-quiet")), send(FakeLiveServer::turn_complete()),
                                 Step::of(Step::Silent)}),
                          {}, client(5.0, IDLE_S));
  ASSERT_TRUE(lost->error());
  EXPECT_THROW(std::rethrow_exception(lost->error()), LiveError);
  EXPECT_EQ(error_of(*lost), "live connection lost: nothing heard from the live service for 1 s");
  // Neither a relay close nor a quota error, so the owner can tell this from the ends that need
  // other handling.
  EXPECT_EQ(relay_close_code(lost->error()), std::nullopt);
  EXPECT_FALSE(is_quota_error(lost->error()));
  EXPECT_EQ(lost->next_handle(), "h-quiet");
  EXPECT_EQ(rec.events, std::vector<std::string>{"turn_end"});
  const auto conns = server.connections();
  // Both sessions of this test are on record; the silent one is at index 1.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[1].silenced);
  EXPECT_FALSE(conns[1].client_closed);  // no close handshake on a dead link
}

// Several tasks waiting for the end at once, and exit among them: each
// waits on its own, nothing on the loop runs while they wait, and the end
// wakes every one of them once.
TEST_F(SessionTest, OverlappingWaitersDoNotWakeEachOther) {
  server.push_script(steps({Step::of(Step::AwaitClose)}));
  LiveTranslateSession s(client(), "en", rec.callbacks());
  run(lp, s.enter());
  std::vector<int> woke;
  // Takes what it needs as parameters, which live in the coroutine's frame, while captures would
  // live in the lambda object.
  auto waiter = [](LiveSession& session, std::vector<int>& woke, int i) -> loop::Task<void> {
    co_await session.wait_closed();
    woke.push_back(i);
  };
  std::vector<loop::AnyTask> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(lp.spawn("zorvik-test-waiter", waiter(s, woke, i)));
  // The first poll takes the three waiters to their wait, so the second can show that nothing is
  // left to run.
  lp.poll();
  EXPECT_EQ(lp.poll(), 0u);  // every waiter is parked; none wakes another
  EXPECT_TRUE(woke.empty());
  EXPECT_FALSE(s.closed());

  // Spawned and not yet run, so the fourth waiter can be queued before exit has finished.
  loop::Task<void> leaving = lp.spawn("zorvik-test-exit", s.exit());
  waiters.push_back(lp.spawn("zorvik-test-waiter", waiter(s, woke, 3)));  // starts while exit runs
  lp.run(std::move(leaving));
  // run takes a Task<void>, so each handle is awaited from a small coroutine holding its own copy.
  // A waiter that is never woken would keep this line from returning.
  for (auto& w : waiters) lp.run(loop::Task<void>([](loop::AnyTask t) -> loop::Task<void> { co_await t; }(w)));
  // The order of waking is not part of the rule. A waiter woken twice would show as an extra
  // entry.
  std::sort(woke.begin(), woke.end());
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(s.closed());
  EXPECT_FALSE(s.error());
}

// Replaces the session's sleep, so that the farewell's waiting time is recorded instead of spent.
// With block unset the sleep returns at once and the farewell closes right away; with it set the
// timer stays pending, and something else has to end the session.
class GoAwayTest : public SessionTest {
 protected:
  std::vector<double> waits;
  bool block = false;

  std::unique_ptr<LiveTranslateSession> run_go_away(Script script) {
    server.push_script(std::move(script));
    auto s = std::make_unique<LiveTranslateSession>(client(), "en", rec.callbacks());
    // Set before enter, because the server may send its go-away as soon as the session runs.
    s->set_sleep([this](double seconds) -> loop::Task<void> {
      waits.push_back(seconds);
      if (block) co_await loop::sleep(3600.0);
    });
    run(lp, [&]() -> loop::Task<void> {
      co_await s->enter();
      co_await s->wait_closed();
      co_await s->exit();
    }());
    return s;
  }
};

TEST_F(GoAwayTest, FarewellWaitsTimeLeftMinusMarginFirstOnly) {
  // The margin is 1.5 s: 10 s left gives 8.5, and 1.0 s would give -0.5, so the wait is held at 0.
  // Unreadable text is treated as 5 s and gives 3.5. The second go-away would add a wait of 97.5,
  // which must not appear.
  for (auto [left, wait] : {std::pair{"nonsense", 3.5}, {"1.0s", 0.0}, {"5s", 3.5}, {"10s", 8.5}}) {
    waits.clear();
    auto s = run_go_away(steps({send(FakeLiveServer::go_away(left)), send(FakeLiveServer::go_away("99s")),
                                Step::of(Step::AwaitClose)}));
    EXPECT_EQ(waits, std::vector<double>{wait}) << left;
    EXPECT_TRUE(s->going_away());
    EXPECT_FALSE(s->error());
  }
  // The farewell closes each session with a normal close frame.
  ASSERT_TRUE(server.wait_until([](const auto& c) {
    // One connection for each of the four cases above; the server's thread may note the last close
    // after the client has gone.
    return c.size() == 4 && std::all_of(c.begin(), c.end(), [](const auto& x) { return x.client_closed; });
  }));
  for (const auto& c : server.connections()) EXPECT_EQ(c.client_close_code, 1000);
}

// Once the farewell has begun closing the connection the session counts as
// closed: the speak mode's sender, refused meanwhile, must not read its
// refusal as a broken link (that would turn a planned renewal into a retry).
TEST_F(GoAwayTest, ASessionWhoseFarewellIsClosingCountsAsClosed) {
  // A silent server does not answer the close frame, which keeps the handshake open long enough to
  // look at the session during it.
  server.push_script(steps({send(FakeLiveServer::go_away("0s")), Step::of(Step::Silent)}));
  auto s = std::make_unique<LiveTranslateSession>(client(), "en", rec.callbacks());
  s->set_sleep([](double) -> loop::Task<void> { co_return; });
  bool closed_while_closing = false;
  bool open_before = false;
  run(lp, [&]() -> loop::Task<void> {
    co_await s->enter();
    // Guards against a session that reports itself closed all along, which would make the later
    // check worthless.
    open_before = !s->closed();
    while (!s->going_away()) co_await loop::sleep(0.01);
    co_await loop::sleep(0.01);  // the farewell's close handshake is under way
    closed_while_closing = s->closed();
    // Must return without an answer from the server and without leaving an error.
    co_await s->exit();
  }());
  EXPECT_TRUE(open_before);
  EXPECT_TRUE(closed_while_closing);
  EXPECT_FALSE(s->error());
}

// A time left that is not finite or beyond any real deadline is unreadable:
// the fallback rule applies, as for text that does not parse.
TEST_F(GoAwayTest, TimesLeftThatDoNotFitAreUnreadable) {
  // The last entry is one second above the limit; 86400 itself is accepted, as the end of this
  // test shows.
  for (const char* left : {"inf", "-inf", "nan", "1e400", "1e300s", "86401s"}) {
    waits.clear();
    auto s = run_go_away(steps({send(FakeLiveServer::go_away(left)), Step::of(Step::AwaitClose)}));
    EXPECT_EQ(waits, std::vector<double>{GOODBYE_FALLBACK_S - GOODBYE_MARGIN_S}) << left;
    EXPECT_EQ(s->go_away_left(), std::nullopt) << left;
    // Only the time is unreadable: the go-away itself still counts.
    EXPECT_TRUE(s->going_away()) << left;
  }
  waits.clear();
  // Here the time is a JSON number and not a string, and the same limit applies.
  auto s = run_go_away(steps({send(R"({"goAway":{"timeLeft":1e300}})"), Step::of(Step::AwaitClose)}));
  EXPECT_EQ(waits, std::vector<double>{GOODBYE_FALLBACK_S - GOODBYE_MARGIN_S});
  EXPECT_EQ(s->go_away_left(), std::nullopt);
  auto day = run_go_away(steps({send(FakeLiveServer::go_away("86400s")), Step::of(Step::AwaitClose)}));
  EXPECT_EQ(day->go_away_left(), 86400.0);
}

TEST_F(GoAwayTest, CompletedTurnEndsTheLoopAndExitStopsTheTimer) {
  // The timer never fires here, so it is the completed turn that must end the session, and exit
  // has to stop the pending sleep.
  block = true;
  // The interrupted turn reports an end too, yet the session reads on: the third event comes from
  // the completed turn. The server then only waits, so the client must be the one to close.
  auto s = run_go_away(steps({send(FakeLiveServer::go_away("30s")), send(FakeLiveServer::interrupted(true)),
                              send(FakeLiveServer::turn_complete()), Step::of(Step::AwaitClose)}));
  EXPECT_EQ(waits, std::vector<double>{28.5});
  // The time as the service gave it, without the margin taken off for the wait.
  EXPECT_EQ(s->go_away_left(), 30.0);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"interrupted", "turn_end", "turn_end"}));
  EXPECT_FALSE(s->error());
}

TEST_F(GoAwayTest, FailureAfterGoAwayIsPlannedUnlessQuota) {
  // Keeps the farewell from closing first, so the failure is what ends the session.
  block = true;
  auto dropped = run_go_away(steps({send(FakeLiveServer::go_away("30s")), drop()}));
  // The same drop without a go-away leaves an error; after one it passes for the announced end.
  EXPECT_FALSE(dropped->error());
  // A quota error stays an error even now, since passing it off as a planned end would hide it
  // from the owner.
  auto quota = run_go_away(steps({send(FakeLiveServer::go_away("30s")), close_with(1011, "quota exceeded")}));
  EXPECT_THROW(std::rethrow_exception(quota->error()), QuotaExceeded);
}

TEST(SecureSession, WssVerifiesTheServerCertificate) {
  FakeLiveServer server({.tls = true});
  loop::Loop lp;
  Recorder rec;
  ClientOptions o;
  o.api_key = KEY;
  o.base_url = server.base_url();
  // Makes the test server's own certificate acceptable to this client.
  o.ca_file = server.cert_file().string();
  server.push_script(steps({send(FakeLiveServer::output_transcription("secure")), close_with(4410)}));
  LiveTranslateSession s(LiveClient::create(o), "en", rec.callbacks());
  run(lp, [&]() -> loop::Task<void> {
    co_await s.enter();
    co_await s.wait_closed();
    co_await s.exit();
  }());
  EXPECT_EQ(rec.events, std::vector<std::string>{"translated:secure"});
  EXPECT_EQ(s.end_reason(), "idle");

  o.ca_file.reset();  // the system store does not know the test certificate
  auto untrusted = LiveClient::create(o);
  LiveTranslateSession bad(untrusted, "en", rec.callbacks());
  // No script is queued for this session: it has to fail on the certificate, before any setup.
  EXPECT_THROW(run(lp, bad.enter()), LiveError);
}

}  // namespace
}  // namespace zorvik::gemini
