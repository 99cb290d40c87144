#include "zorvik/cli/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_panel.h"
#include "support/temp_dir.h"
#include "zorvik/app/paths.h"
#include "zorvik/platform/log.h"

namespace zorvik::cli {
namespace {

struct Record {
  int controllers = 0;
  std::string speak, listen;
  bool controller_cleaned_up = false;
  bool server_stopped = false;
  int setups = 0;
  std::atomic<bool>* running = nullptr;
  // When set, the server's stop raises this signal again and waits until
  // the engine has logged that it ignored it.
  int signal_during_stop = 0;
  std::atomic<bool>* ignored_seen = nullptr;
  // When set, a cancelled controller waits until this file is gone, then a
  // little longer, before it ends.
  std::filesystem::path wait_gone;
  // Whether the server has seen the panel connect from its start on.
  bool panel_seen = false;
};

// Sets `seen` when the engine logs an ignored stop signal.
class IgnoredSignalSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit IgnoredSignalSink(std::atomic<bool>& seen) : seen_(seen) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("stop signal ignored") != std::string_view::npos) {
      seen_ = true;
    }
  }
  void flush_() override {}

 private:
  std::atomic<bool>& seen_;
};

class FakeController final : public EngineController {
 public:
  FakeController(Record& r, bool quit_at_once, bool fail) : r_(r), quit_at_once_(quit_at_once), fail_(fail) {}
  loop::Task<void> run(std::string speak, std::string listen) override {
    r_.speak = speak;
    r_.listen = listen;
    if (r_.running) *r_.running = true;
    if (fail_) throw std::invalid_argument("slot refused");
    if (quit_at_once_) quit_.set();
    bool cancelled = false;
    try {
      co_await quit_.wait();
    } catch (const loop::Cancelled&) {
      cancelled = true;
    }
    if (cancelled && !r_.wait_gone.empty()) {
      // A hang guard only: the file goes as soon as the signal arrives.
      for (int i = 0; i < 3000 && std::filesystem::exists(r_.wait_gone); ++i) co_await loop::sleep(0.01);
      // Ten of the watcher's polls, had it stayed.
      co_await loop::sleep(0.2);
    }
    r_.controller_cleaned_up = true;
    if (cancelled) throw loop::Cancelled();
  }
  void request_quit() override { quit_.set(); }

 private:
  Record& r_;
  bool quit_at_once_;
  bool fail_;
  loop::Event quit_;
};

class FakeServer final : public EngineServer {
 public:
  FakeServer(Record& r, bool fail) : r_(r), fail_(fail) {}
  loop::Task<void> start() override {
    // As the listener fails: the address it tried, then the system's words.
    if (fail_) throw std::system_error(EADDRINUSE, std::system_category(), "127.0.0.1:9701");
    if (r_.panel_seen) seen_.set();
    co_return;
  }
  loop::Task<void> stop() override {
    if (r_.signal_during_stop) {
      ::kill(::getpid(), r_.signal_during_stop);
      // A hang guard only: the engine logs the ignored signal at once.
      for (int i = 0; i < 3000 && !*r_.ignored_seen; ++i) co_await loop::sleep(0.01);
    }
    r_.server_stopped = true;
  }
  std::string url() const override { return "http://127.0.0.1:1/"; }
  std::string token() const override { return "tok"; }
  loop::Event& panel_seen() override { return seen_; }

 private:
  Record& r_;
  bool fail_;
  loop::Event seen_;
};

using testing::WAIT_FOR_QUIT;

struct EngineSetup {
  bool quit_at_once = true;
  bool controller_fails = false;
  bool server_fails = false;
  bool installed = false;
  std::vector<std::string> panel = {"sh", "-c", "exit 3", "fake-panel"};
  double start_s = 2;
};

EngineHooks hooks(Record& r, const EngineSetup& s) {
  EngineHooks h;
  h.make_controller = [&r, s](config::Config&) {
    ++r.controllers;
    return std::make_unique<FakeController>(r, s.quit_at_once, s.controller_fails);
  };
  h.make_server = [&r, s](EngineController&, const std::string&, int, Hotkeys) {
    return std::make_unique<FakeServer>(r, s.server_fails);
  };
  h.setup = [&r](config::Config&) {
    ++r.setups;
    return 1;
  };
  h.installed = s.installed;
  h.launch = {s.panel, {}};
  h.times.start_s = s.start_s;
  h.times.connect_poll_s = h.times.exit_poll_s = 0.02;
  // Hang guards only: every fake panel ends as soon as it is asked to.
  h.times.quit_wait_s = h.times.terminate_wait_s = 30;
  return h;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    cfg_.translator.speech_gate = false;
  }
  int run(const RunOptions& o, const EngineSetup& s) {
    ::testing::internal::CaptureStdout();
    int code = cmd_run(cfg_, o, hooks(rec_, s));
    out_ = ::testing::internal::GetCapturedStdout();
    return code;
  }
  zorvik::testing::TempDir tmp_;
  config::Config cfg_;
  Record rec_;
  std::string out_;
};

TEST(PlanRun, DerivedValues) {
  config::Config consumer;
  config::Config dev;
  dev.product.profile = "developer";
  EXPECT_EQ(plan_run(consumer, {}, false).speak, "off");
  EXPECT_EQ(plan_run(dev, {}, false).speak, "translate");
  EXPECT_TRUE(plan_run(dev, {}, false).needs_vad);  // gemini_live with the speech gate
  dev.translator.speech_gate = false;
  RunOptions understand;
  understand.listen = "understand";
  EXPECT_FALSE(plan_run(dev, understand, false).needs_vad);
  RunOptions voice;
  voice.speak = "voice";
  EXPECT_TRUE(plan_run(consumer, voice, false).needs_vad);
  RunOptions assistant;
  assistant.listen = "assistant";
  EXPECT_TRUE(plan_run(consumer, assistant, false).needs_vad);
  dev.translator.backend = "claude_pipeline";
  EXPECT_TRUE(plan_run(dev, {}, false).needs_vad);
  // The panel: always in the installed build; else the choice, else the setting.
  RunOptions no_panel;
  no_panel.overlay = false;
  EXPECT_TRUE(plan_run(consumer, no_panel, true).want_overlay);
  EXPECT_FALSE(plan_run(consumer, no_panel, false).want_overlay);
  EXPECT_TRUE(plan_run(consumer, {}, false).want_overlay);
  consumer.overlay.enabled = false;
  EXPECT_FALSE(plan_run(consumer, {}, false).want_overlay);
}

TEST_F(RunTest, UnknownBackendEndsBeforeAnythingStarts) {
  cfg_.translator.backend = "xyz";
  RunOptions o;
  o.speak = "translate";
  EXPECT_EQ(run(o, {}), 1);
  EXPECT_NE(out_.find("Bilinmeyen translator.backend: 'xyz' (gemini_live veya claude_pipeline olmali)"),
            std::string::npos);
  EXPECT_EQ(rec_.controllers, 0);
  // Only "translate" is checked.
  o.speak = "off";
  o.overlay = false;
  EXPECT_EQ(run(o, {}), 0);
}

TEST_F(RunTest, MissingModelWhoseDownloadFailsEndsWithOne) {
  RunOptions o;
  o.speak = "voice";
  ASSERT_FALSE(std::filesystem::exists(cfg_.vad_model_path())) << "a model lies beside the test program";
  EXPECT_EQ(run(o, {}), 1);
  EXPECT_EQ(rec_.setups, 1);
  EXPECT_NE(out_.find("VAD modeli yok, indiriliyor..."), std::string::npos);
  EXPECT_EQ(rec_.controllers, 0);
}

TEST_F(RunTest, BannerAndSlotDefaults) {
  RunOptions o;
  o.overlay = false;
  o.listen = "understand";
  EXPECT_EQ(run(o, {}), 0);
  EXPECT_NE(out_.find("Murvane 1.0.0"), std::string::npos);
  EXPECT_EQ(out_.find("developer edition"), std::string::npos);
  EXPECT_NE(out_.find("relay: "), std::string::npos);
  EXPECT_EQ(rec_.speak, "off");
  EXPECT_EQ(rec_.listen, "understand");
  EXPECT_TRUE(rec_.server_stopped);
}

TEST_F(RunTest, AMissingPanelPageIsNamedOnceAtStart) {
  RunOptions o;
  o.overlay = false;
  const auto empty = tmp_.path() / "no-page";
  std::filesystem::create_directories(empty);
  app::redirect_ui_dir(empty);
  EXPECT_EQ(run(o, {}), 0);
  const std::string line = "The panel page is missing: " + empty.string() + " has no index.html";
  const auto at = out_.find(line);
  EXPECT_NE(at, std::string::npos) << out_;
  EXPECT_EQ(out_.find(line, at + 1), std::string::npos) << out_;
  tmp_.write("with-page/index.html", "<html></html>");
  app::redirect_ui_dir(tmp_.path() / "with-page");
  rec_ = {};
  EXPECT_EQ(run(o, {}), 0);
  EXPECT_EQ(out_.find("The panel page is missing"), std::string::npos) << out_;
  app::redirect_ui_dir({});
}

TEST_F(RunTest, ServerFailure) {
  RunOptions o;
  EngineSetup s;
  s.server_fails = true;
  EXPECT_EQ(run(o, s), 0);  // development run: goes on without server
  // The address once, then what the system said of it.
  EXPECT_NE(out_.find("Kontrol sunucusu acilamadi (127.0.0.1:9701): " + std::system_category().message(EADDRINUSE) +
                      ". Panel ve tarayici kontrolu calismayacak."),
            std::string::npos)
      << out_;
  const auto first = out_.find("127.0.0.1:9701");
  EXPECT_EQ(out_.find("127.0.0.1:9701", first + 1), std::string::npos) << out_;
  EXPECT_FALSE(rec_.speak.empty());
  s.installed = true;
  rec_ = {};
  EXPECT_EQ(run(o, s), 1);
  EXPECT_NE(out_.find("RuntimeError: Port 9701 is in use by another program, so the panel cannot connect."),
            std::string::npos)
      << out_;
  EXPECT_TRUE(rec_.speak.empty());  // the controller never ran
}

TEST_F(RunTest, PanelThatCannotStart) {
  EngineSetup s;
  s.panel = {"/no/such/panel"};
  s.installed = true;
  EXPECT_EQ(run({}, s), 1);
  EXPECT_NE(out_.find("Panel baslatilamadi"), std::string::npos);
  EXPECT_NE(out_.find("RuntimeError: The panel window could not be started."), std::string::npos) << out_;
  s.installed = false;
  EXPECT_EQ(run({}, s), 0);
}

TEST_F(RunTest, PanelProblemEndsWithOne) {
  EngineSetup s;
  s.installed = true;
  s.quit_at_once = false;
  s.panel = {"sh", "-c", "exit 1", "fake-panel"};
  EXPECT_EQ(run({}, s), 1);
  EXPECT_NE(out_.find("The panel window stopped unexpectedly (exit code 1)."), std::string::npos) << out_;
}

TEST_F(RunTest, PanelThatNeverConnectsEndsWithTheRedProblemLast) {
  EngineSetup s;
  s.installed = true;
  s.quit_at_once = false;
  s.start_s = 0.3;
  s.panel = {"sh", "-c", WAIT_FOR_QUIT, "fake-panel"};
  EXPECT_EQ(run({}, s), 1);
  EXPECT_NE(out_.find("(attempt 2)."), std::string::npos) << out_;
  EXPECT_TRUE(rec_.controller_cleaned_up);
  EXPECT_TRUE(rec_.server_stopped);
  const std::string last = "The Murvane window did not open. Restart the PC; if it keeps happening, reinstall "
                           "Microsoft Edge WebView2.\n";
  ASSERT_GE(out_.size(), last.size());
  EXPECT_EQ(out_.substr(out_.size() - last.size()), last) << out_;
}

TEST_F(RunTest, PanelQuitEndsTheEngine) {
  EngineSetup s;
  s.quit_at_once = false;  // only the panel's code 3 ends it
  EXPECT_EQ(run({}, s), 0);
  EXPECT_TRUE(rec_.controller_cleaned_up);
  EXPECT_TRUE(rec_.server_stopped);
}

TEST_F(RunTest, ControllerErrorIsPrintedAndEndsWithOne) {
  EngineSetup s;
  s.controller_fails = true;
  RunOptions o;
  o.overlay = false;
  EXPECT_EQ(run(o, s), 1);
  EXPECT_NE(out_.find("std::invalid_argument: slot refused"), std::string::npos) << out_;
  EXPECT_TRUE(rec_.server_stopped);
}

// A run that failed, started under the start's signal handlers: once the
// engine's handlers are gone, the handlers from before the start are in
// place, never the start's again (whose end with 0 would turn the failed
// run's 1 into 0), and the start's end gives them back too.
TEST_F(RunTest, TheEnginesHandlersHandBackTheOnesFromBeforeTheStart) {
  struct sigaction before[3] {};
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], nullptr, &before[i]);
  {
    StartSignals start;
    struct sigaction during {};
    ::sigaction(SIGINT, nullptr, &during);
    ASSERT_NE(during.sa_handler, before[0].sa_handler) << "the start's handler is in place";
    EngineSetup s;
    s.controller_fails = true;
    RunOptions o;
    o.overlay = false;
    EXPECT_EQ(run(o, s), 1);
    for (int i = 0; i < 3; ++i) {
      struct sigaction after {};
      ::sigaction(signals[i], nullptr, &after);
      EXPECT_EQ(after.sa_handler, before[i].sa_handler) << "signal " << signals[i] << " after the engine";
    }
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction after {};
    ::sigaction(signals[i], nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << "signal " << signals[i] << " after the start";
  }
}

// A second Ctrl+C while the engine cleans up is ignored: the clean-up goes
// on and the panel is still stopped through its quit event.
TEST_F(RunTest, SecondInterruptDuringCleanUpIsIgnored) {
  std::atomic<bool> ignored{false};
  set_root_sinks({std::make_shared<IgnoredSignalSink>(ignored)});
  set_log_level("zorvik.cli", LogLevel::INFO);
  std::atomic<bool> running{false};
  rec_.running = &running;
  rec_.signal_during_stop = SIGINT;
  rec_.ignored_seen = &ignored;
  const auto saw_quit = tmp_ / "panel-saw-quit";
  EngineSetup s;
  s.quit_at_once = false;
  s.panel = {"sh", "-c",
             "ev=\"$XDG_RUNTIME_DIR/murvane/Murvane.panel-quit.$ZORVIK_ENGINE_PID.event\"; "
             "while [ \"$(cat \"$ev\" 2>/dev/null)\" != 1 ]; do sleep 0.02; done; touch '" +
                 saw_quit.string() + "'; exit 0",
             "fake-panel"};
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      if (running) {
        ::kill(::getpid(), SIGINT);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int code = run({}, s);
  done = true;
  interrupter.join();
  set_log_level("zorvik.cli", std::nullopt);
  set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ignored);
  EXPECT_TRUE(rec_.controller_cleaned_up);
  EXPECT_TRUE(rec_.server_stopped);
  EXPECT_TRUE(std::filesystem::exists(saw_quit)) << "the panel was not asked to quit";
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "murvane" / ("Murvane.panel-quit." + std::to_string(::getpid()) + ".event")))
      << "the quit event file stayed";
}

TEST_F(RunTest, InterruptRunsEveryCleanUp) {
  // A run of the tests under nohup would keep the hangup ignored.
  ::signal(SIGHUP, SIG_DFL);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    rec_ = {};
    std::atomic<bool> running{false};
    rec_.running = &running;
    EngineSetup s;
    s.quit_at_once = false;
    s.panel = {"sh", "-c", WAIT_FOR_QUIT, "fake-panel"};
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
      // Until the engine runs its controller, keep asking.
      while (!done) {
        if (running) {
          ::kill(::getpid(), sig);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    int code = run({}, s);
    done = true;
    interrupter.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(rec_.controller_cleaned_up);
    EXPECT_TRUE(rec_.server_stopped);
  }
}

// The terminal's Ctrl+C or hangup reaches the panel as well as the engine:
// the panel's end during that quit is neither a failure (as an unexpected
// end is in the installed build) nor a panel closed while the engine goes on.
TEST_F(RunTest, APanelEndedByTheSameSignalIsNoFailure) {
  ::signal(SIGHUP, SIG_DFL);
  for (const bool installed : {true, false}) {
    for (int sig : {SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::to_string(sig) + (installed ? " installed" : ""));
      rec_ = {};
      std::atomic<bool> running{false};
      rec_.running = &running;
      rec_.panel_seen = true;
      const auto alive = tmp_ / "panel-alive";
      rec_.wait_gone = alive;
      EngineSetup s;
      s.installed = installed;
      s.quit_at_once = false;
      s.panel = {"sh", "-c",
                 "trap 'rm -f \"$0\"; exit 1' INT HUP; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; "
                 "while :; do sleep 0.02; done",
                 alive.string()};
      std::atomic<bool> done{false};
      std::thread terminal([&] {
        // Once both run, the signal goes to the engine and to the panel.
        while (!done) {
          const std::string pid = zorvik::testing::read_file(alive);
          if (running && !pid.empty()) {
            ::kill(::getpid(), sig);
            ::kill(std::stoi(pid), sig);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      const int code = run({}, s);
      done = true;
      terminal.join();
      EXPECT_EQ(code, 0) << out_;
      EXPECT_EQ(out_.find("stopped unexpectedly"), std::string::npos) << out_;
      EXPECT_EQ(out_.find("panel closed"), std::string::npos) << out_;
      EXPECT_TRUE(rec_.controller_cleaned_up);
      EXPECT_FALSE(std::filesystem::exists(alive)) << "the panel never got the signal";
    }
  }
}

// A controller whose shutdown leaves a worker of one of its tasks running
// (a source's stop on a sound server that stopped answering): the task
// lends the worker what its frame holds, so nothing of it may be freed.
class StrandingController final : public EngineController {
 public:
  loop::Task<void> run(std::string, std::string) override {
    auto lender = loop::spawn("zorvik-test-lender", [](std::atomic<int>& progress) -> loop::Task<void> {
      int lent = 0;
      loop::Task<void> job = loop::to_thread("zorvik-test-stuck", [&lent, &progress] {
        // Never let go: the process ends around it.
        for (;;) {
          ++lent;
          ++progress;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      co_await loop::shielded("zorvik-test-stop", std::move(job));
    }(progress_));
    co_await loop::sleep(0.05);
  }
  void request_quit() override {}
  void flush_settings() override { std::fprintf(stderr, "settings flushed\n"); }

 private:
  std::atomic<int> progress_{0};
};

TEST_F(RunTest, AQuitWithAWorkerLeftPastTheBoundEndsTheProcessWithItsCodeAfterTheFlushes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunOptions o;
  o.overlay = false;
  auto quit = [&] {
    ::setenv("ZORVIK_QUIT_BOUND_S", "0.3", 1);
    EngineHooks h = hooks(rec_, {});
    h.make_controller = [](config::Config&) { return std::make_unique<StrandingController>(); };
    (void)cmd_run(cfg_, o, std::move(h));
    std::fprintf(stderr, "returned\n");
    std::exit(3);
  };
  EXPECT_EXIT(quit(), ::testing::ExitedWithCode(0),
              "the quit left worker thread zorvik-test-stuck of task zorvik-test-stop running after 0.3 s.*"
              "settings flushed.*ending the process with code 0 without its teardown");
}

// The loop closes in time, but the audio routes' stops, on the controller's
// own thread, do not end: the quit ends the process as for a worker left.
class RouteStrandingController final : public EngineController {
 public:
  loop::Task<void> run(std::string, std::string) override { co_return; }
  void request_quit() override {}
  void flush_settings() override { std::fprintf(stderr, "settings flushed\n"); }
  std::vector<std::string> audio_left(double) override { return {"the audio routes' stop"}; }
};

TEST_F(RunTest, AQuitWhoseRouteStopsOutlastTheirBoundEndsTheProcessAfterTheFlushes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunOptions o;
  o.overlay = false;
  auto quit = [&] {
    EngineHooks h = hooks(rec_, {});
    h.make_controller = [](config::Config&) { return std::make_unique<RouteStrandingController>(); };
    (void)cmd_run(cfg_, o, std::move(h));
    std::fprintf(stderr, "returned\n");
    std::exit(3);
  };
  EXPECT_EXIT(quit(), ::testing::ExitedWithCode(0),
              "the quit left the audio routes' stop running after 4 s.*"
              "settings flushed.*ending the process with code 0 without its teardown");
}

}  // namespace
}  // namespace zorvik::cli
