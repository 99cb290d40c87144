// Live sessions over real loopback sockets against the fake live server.
#include "zorvik/gemini/session.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>

#include <gtest/gtest.h>

#include "fake_live/fake_live_server.h"

namespace zorvik::gemini {
namespace {

namespace net = boost::asio;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

constexpr const char* KEY = "SECRET-KEY-123";

Step send(std::string payload) { return Step::send(std::move(payload)); }
Step close_with(int code, std::string reason = {}) { return Step::close(code, std::move(reason)); }
Step drop() { return Step::of(Step::Drop); }

Script steps(std::vector<Step> s) {
  Script script;
  script.steps = std::move(s);
  return script;
}

template <typename T>
T run(net::io_context& ioc, Awaitable<T> a) {
  auto f = net::co_spawn(ioc, std::move(a), net::use_future);
  ioc.restart();
  ioc.run();
  return f.get();
}

struct Recorder {
  std::vector<std::string> events;
  LiveCallbacks callbacks() {
    LiveCallbacks cb{[this](std::string_view pcm) { events.push_back("audio:" + std::to_string(pcm.size())); },
                     [this](std::string_view t) { events.push_back("heard:" + std::string(t)); },
                     [this](std::string_view t) { events.push_back("translated:" + std::string(t)); },
                     [this] { events.push_back("turn_end"); }};
    cb.on_interrupted = [this] { events.push_back("interrupted"); };
    cb.on_activity = [this](bool start) { events.push_back(start ? "activity:start" : "activity:end"); };
    cb.on_usage = [this](std::int64_t total) { events.push_back("usage:" + std::to_string(total)); };
    cb.on_billed = [this](const TokenCount& t) { events.push_back("billed:" + std::to_string(t.response_audio)); };
    return cb;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  LiveClientPtr client(double setup_timeout_s = 5.0) {
    ClientOptions o;
    o.api_key = KEY;
    o.base_url = server.base_url();
    o.setup_timeout_s = setup_timeout_s;
    return LiveClient::create(o);
  }

  // Enters, waits for the end, exits.
  std::unique_ptr<LiveTranslateSession> run_session(Script script, TranslateOptions o = {}) {
    server.push_script(std::move(script));
    auto s = std::make_unique<LiveTranslateSession>(client(), "en", rec.callbacks(), std::move(o));
    run(ioc, [&]() -> Awaitable<void> {
      co_await s->enter();
      co_await s->wait_closed();
      co_await s->exit();
    }());
    return s;
  }

  FakeLiveServer server;
  net::io_context ioc;
  Recorder rec;
};

std::string error_of(const LiveSession& s) { return error_text(s.error()); }

TEST_F(SessionTest, DispatchesInTheFixedOrderAndSendsCredentialsInAHeader) {
  const std::string all =
      R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AQEBAQ=="}}]},"inputTranscription":{"text":"merhaba"},"outputTranscription":{"text":"hello"},"turnComplete":true},)"
      R"("sessionResumptionUpdate":{"newHandle":"h1"},"voiceActivity":{"voiceActivityType":"ACTIVITY_START"},)"
      R"("usageMetadata":{"totalTokenCount":30,"responseTokensDetails":[{"modality":"AUDIO","tokenCount":12}]}})";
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
  EXPECT_EQ(conns[0].path, "//ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
  EXPECT_EQ(conns[0].query, "");
  EXPECT_EQ(conns[0].headers["x-goog-api-key"], KEY);
  LiveTranslateSession again(client(), "en", rec.callbacks());
  EXPECT_EQ(conns[0].setup, encode_setup(again.model(), again.config()));
  EXPECT_EQ(error_of(*s).find(KEY), std::string::npos);
}

TEST_F(SessionTest, ResumptionKeepsTheNewestNonEmptyHandle) {
  TranslateOptions o;
  o.resume_handle = "old";
  auto s = run_session(steps({send(FakeLiveServer::resumption("a")), send(FakeLiveServer::resumption("b")),
                              send(FakeLiveServer::resumption("")), close_with(4410)}),
                       o);
  EXPECT_EQ(s->next_handle(), "b");
  EXPECT_NE(server.connections()[0].setup.find(R"("sessionResumption":{"handle":"old"})"), std::string::npos);
  auto fresh = run_session(steps({close_with(4410)}), o);
  EXPECT_EQ(fresh->next_handle(), std::nullopt);
}

TEST_F(SessionTest, RelayEndsAreClassified) {
  struct Case {
    int code;
    std::string reason;
    std::optional<std::string> end_reason;
    std::optional<int> error_code;
  };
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
  EXPECT_EQ(relay_close_code(s->error()), std::nullopt);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"turn_end"}));
}

TEST_F(SessionTest, FailedEnteringMapsRelayCodesAndLeavesNoTask) {
  struct Case {
    Script script;
    std::optional<int> relay;
  };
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
  Script c4408 = c4401;
  c4408.setup_close_code = 4408;
  for (auto& c : std::vector<Case>{{r401, 4401}, {r429, 4429}, {r500, std::nullopt}, {c4401, 4401}, {c4408, 4408}}) {
    server.push_script(c.script);
    LiveTranslateSession s(client(), "en", rec.callbacks());
    std::exception_ptr err;
    run(ioc, [&]() -> Awaitable<void> {
      try {
        co_await s.enter();
      } catch (...) {
        err = std::current_exception();
      }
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
  EXPECT_NE(error_text(nullptr), "x");
}

TEST_F(SessionTest, HangingSetupTimesOut) {
  Script hang;
  hang.setup = Script::Hang;
  server.push_script(hang);
  LiveTranslateSession s(client(0.3), "en", rec.callbacks());
  EXPECT_THROW(run(ioc, s.enter()), LiveError);
  EXPECT_TRUE(s.closed());
}

TEST_F(SessionTest, AudioAndSilenceReachTheServer) {
  server.push_script(steps({Step::of(Step::AwaitClose)}));
  LiveTranslateSession s(client(), "en", rec.callbacks());
  std::vector<std::uint8_t> chunk(3200, 7);
  EXPECT_THROW(run(ioc, s.send_audio(chunk)), std::runtime_error);
  bool arrived = false;
  run(ioc, [&]() -> Awaitable<void> {
    co_await s.enter();
    co_await s.send_audio(chunk);
    for (double sec : {0.0, -1.0, 0.8, 0.19}) co_await s.send_silence(sec);
    // The server runs on its own thread; the writes above are complete.
    arrived = server.wait_until([](const auto& c) { return !c.empty() && c[0].audio.size() == 12; });
    co_await s.exit();
  }());
  ASSERT_TRUE(arrived);
  try {
    run(ioc, s.send_audio(chunk));
    ADD_FAILURE() << "send after exit";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Live oturumu acik degil");
  }
  auto c = server.connections()[0];
  EXPECT_EQ(c.audio[0], std::string(3200, 7));
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(c.audio[i], std::string(3200, '\0'));
  for (const auto& m : c.audio_mime) EXPECT_EQ(m, "audio/pcm;rate=16000");
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].client_closed; }));
  // Exit while the receiver still reads: a normal close frame, no error.
  EXPECT_EQ(server.connections()[0].client_close_code, 1000);
  EXPECT_FALSE(s.error());
}

class GoAwayTest : public SessionTest {
 protected:
  std::vector<double> waits;
  bool block = false;

  std::unique_ptr<LiveTranslateSession> run_go_away(Script script) {
    server.push_script(std::move(script));
    auto s = std::make_unique<LiveTranslateSession>(client(), "en", rec.callbacks());
    s->set_sleep([this](double seconds) -> Awaitable<void> {
      waits.push_back(seconds);
      if (block) {
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_after(std::chrono::hours(1));
        co_await t.async_wait(net::use_awaitable);
      }
    });
    run(ioc, [&]() -> Awaitable<void> {
      co_await s->enter();
      co_await s->wait_closed();
      co_await s->exit();
    }());
    return s;
  }
};

TEST_F(GoAwayTest, FarewellWaitsTimeLeftMinusMarginFirstOnly) {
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
    return c.size() == 4 && std::all_of(c.begin(), c.end(), [](const auto& x) { return x.client_closed; });
  }));
  for (const auto& c : server.connections()) EXPECT_EQ(c.client_close_code, 1000);
}

TEST_F(GoAwayTest, CompletedTurnEndsTheLoopAndExitStopsTheTimer) {
  block = true;
  auto s = run_go_away(steps({send(FakeLiveServer::go_away("30s")), send(FakeLiveServer::interrupted(true)),
                              send(FakeLiveServer::turn_complete()), Step::of(Step::AwaitClose)}));
  EXPECT_EQ(waits, std::vector<double>{28.5});
  EXPECT_EQ(s->go_away_left(), 30.0);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"interrupted", "turn_end", "turn_end"}));
  EXPECT_FALSE(s->error());
}

TEST_F(GoAwayTest, FailureAfterGoAwayIsPlannedUnlessQuota) {
  block = true;
  auto dropped = run_go_away(steps({send(FakeLiveServer::go_away("30s")), drop()}));
  EXPECT_FALSE(dropped->error());
  auto quota = run_go_away(steps({send(FakeLiveServer::go_away("30s")), close_with(1011, "quota exceeded")}));
  EXPECT_THROW(std::rethrow_exception(quota->error()), QuotaExceeded);
}

TEST(SecureSession, WssVerifiesTheServerCertificate) {
  FakeLiveServer server({.tls = true});
  net::io_context ioc;
  Recorder rec;
  ClientOptions o;
  o.api_key = KEY;
  o.base_url = server.base_url();
  o.ca_file = server.cert_file().string();
  server.push_script(steps({send(FakeLiveServer::output_transcription("secure")), close_with(4410)}));
  LiveTranslateSession s(LiveClient::create(o), "en", rec.callbacks());
  run(ioc, [&]() -> Awaitable<void> {
    co_await s.enter();
    co_await s.wait_closed();
    co_await s.exit();
  }());
  EXPECT_EQ(rec.events, std::vector<std::string>{"translated:secure"});
  EXPECT_EQ(s.end_reason(), "idle");

  o.ca_file.reset();  // the system store does not know the test certificate
  auto untrusted = LiveClient::create(o);
  LiveTranslateSession bad(untrusted, "en", rec.callbacks());
  EXPECT_THROW(run(ioc, bad.enter()), LiveError);
}

}  // namespace
}  // namespace zorvik::gemini
