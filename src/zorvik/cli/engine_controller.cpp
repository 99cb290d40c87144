// The engine's controller: the program's Controller behind the narrow
// interface the run engine uses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/account/service.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/router.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/run.h"
#include "zorvik/control/controller.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::cli {
namespace {

// The thread that starts and stops the audio routes, one job after the
// other in the order asked. A route's stop waits up to 3 s for its
// supervision thread, which closes the route's audio (each close may wait
// for the sound server): the engine's loop never waits for that, and a
// route that replaces another opens its devices only once the old one has
// let go of them. The thread starts with the first job; the destructor
// runs what is queued, then joins it.
class RouteWorker {
 public:
  RouteWorker() = default;
  ~RouteWorker() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  RouteWorker(const RouteWorker&) = delete;
  RouteWorker& operator=(const RouteWorker&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++posted_;
      if (!thread_.joinable()) thread_ = start_named_thread("zorvik-routes", [this] { run(); });
    }
    cv_.notify_all();
  }
  // Returns once every job posted so far has run (off the loop only: the
  // engine's end, a route dropped without its stop).
  void drain() {
    std::unique_lock lock(mu_);
    const std::uint64_t until = posted_;
    cv_.wait(lock, [&] { return done_ >= until; });
  }
  // As drain, for at most `bound_s` seconds: false when jobs still run then.
  bool drain_for(double bound_s) {
    std::unique_lock lock(mu_);
    const std::uint64_t until = posted_;
    return cv_.wait_for(lock, std::chrono::duration<double>(bound_s), [&] { return done_ >= until; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        get_logger("zorvik.cli")->warn("an audio route's start or stop failed: {}", describe_current_exception());
      }
      job = nullptr;  // what it held goes before the job counts as done
      {
        std::lock_guard lock(mu_);
        ++done_;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

// The audio routes behind the controller's route interface. The route is
// shared with its supervision thread and with the route worker, which
// starts and stops it; dropping the adapter stops it there.
template <typename Base, typename Audio>
class RouteAdapter : public Base {
 public:
  RouteAdapter(std::shared_ptr<Audio> route, std::shared_ptr<RouteWorker> worker)
      : route_(std::move(route)), worker_(std::move(worker)) {}
  // A route dropped while it runs (the controller ended without its quit,
  // off the loop) is stopped before it goes, as before any drop.
  ~RouteAdapter() override {
    if (!started_) return;
    stop();
    worker_->drain();
  }
  void start() override {
    started_ = true;
    worker_->post([route = route_] { route->start(); });
  }
  void stop() override {
    started_ = false;
    worker_->post([route = route_] { route->stop(); });
  }
  // Asked to run and not stopped since: the start may still wait in the
  // worker's queue. Only a route that runs is dropped without its stop.
  bool running() const override { return started_; }
  bool enabled() const override { return route_->enabled(); }
  std::string description() const override { return route_->description(); }
  std::string status() const override { return route_->status(); }
  std::string detail() const override { return route_->detail(); }

 protected:
  std::shared_ptr<Audio> route_;
  std::shared_ptr<RouteWorker> worker_;
  bool started_ = false;
};

class RoomRouteAdapter final : public RouteAdapter<control::RoomRoute, audio::RoomRouter> {
 public:
  using RouteAdapter::RouteAdapter;
  void set_volume(double volume) override { route_->set_volume(volume); }
  void set_game_microphone(const config::DeviceSpec& cable) override {
    route_->set_game_microphone(audio::from_setting(cable));
  }
};

class ProgramController final : public EngineController {
 public:
  ProgramController(config::Config& cfg, std::shared_ptr<state::AccountService> account)
      : routes_(std::make_shared<RouteWorker>()), controller_(cfg, parts(routes_), nullptr, std::move(account)) {}
  // The routes' stops that the quit asked for end before the controller
  // they report to goes.
  ~ProgramController() override { routes_->drain(); }
  std::vector<std::string> audio_left(double bound_s) override {
    if (routes_->drain_for(bound_s)) return {};
    return {"the audio routes' stop (thread zorvik-routes)"};
  }
  loop::Task<void> run(std::string speak, std::string listen) override {
    co_await controller_.run(std::move(speak), std::move(listen));
  }
  void request_quit() override { controller_.request_quit(); }
  void flush_settings() override { controller_.flush_settings(); }
  control::Controller* controller() override { return &controller_; }

 private:
  static control::ControllerParts parts(const std::shared_ptr<RouteWorker>& routes) {
    control::ControllerParts p;
    p.print = [](std::string_view line) { console().print(line); };
    p.account_service = [make = account::account_service_factory()](
                            state::AccountServiceArgs args) -> std::shared_ptr<state::AccountService> {
      // An API base the client refuses (not https, or http to another
      // computer) leaves the engine without an account, not without a run.
      try {
        return make(std::move(args));
      } catch (const std::invalid_argument& e) {
        console().print("[red]  account: " + modes::Console::escape(e.what()) + "[/red]");
        return nullptr;
      }
    };
    p.account_error_code = [](const std::exception& err) { return account::account_error_code(err); };
    // One worker for both routes: their starts and stops keep the order
    // the controller asks them in.
    p.room_route = [routes](const config::DeviceSpec& room, const config::DeviceSpec& headphones, double volume,
                            control::StatusFn on_status,
                            const config::DeviceSpec& output) -> std::unique_ptr<control::RoomRoute> {
      return std::make_unique<RoomRouteAdapter>(
          std::make_shared<audio::RoomRouter>(audio::from_setting(room), audio::from_setting(headphones), volume,
                                              std::move(on_status), audio::from_setting(output)),
          routes);
    };
    p.mic_route = [routes](const config::DeviceSpec& input, const config::DeviceSpec& output, double gain,
                           control::StatusFn on_status) -> std::unique_ptr<control::Route> {
      return std::make_unique<RouteAdapter<control::Route, audio::MicRouter>>(
          std::make_shared<audio::MicRouter>(audio::from_setting(input), audio::from_setting(output), gain,
                                             std::move(on_status)),
          routes);
    };
    p.route_check = [](const config::DeviceSpec& room, const config::DeviceSpec& headphones,
                       const config::DeviceSpec& output) {
      audio::RoomRouter::validate(audio::from_setting(room), audio::from_setting(headphones),
                                  audio::from_setting(output));
    };
    p.mic_check = [](const config::DeviceSpec& input, const config::DeviceSpec& output) {
      audio::validate_microphone(audio::from_setting(input), audio::from_setting(output));
    };
    p.route_error_code = [](const std::exception& err) -> std::optional<std::string> {
      if (auto* refused = dynamic_cast<const audio::RouteError*>(&err)) return refused->code();
      return std::nullopt;
    };
    return p;
  }
  std::shared_ptr<RouteWorker> routes_;
  control::Controller controller_;
};

}  // namespace

std::unique_ptr<EngineController> make_program_controller(config::Config& cfg,
                                                         std::shared_ptr<state::AccountService> account) {
  return std::make_unique<ProgramController>(cfg, std::move(account));
}

}  // namespace zorvik::cli
