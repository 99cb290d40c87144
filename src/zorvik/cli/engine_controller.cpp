// The engine's controller: the program's Controller behind the narrow
// interface the run engine uses.
#include "zorvik/account/service.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/router.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/run.h"
#include "zorvik/control/controller.h"
#include "zorvik/modes/common.h"

namespace zorvik::cli {
namespace {

// The audio routes behind the controller's route interface. The route is
// shared with its supervision thread; dropping the adapter stops it.
template <typename Base, typename Audio>
class RouteAdapter : public Base {
 public:
  explicit RouteAdapter(std::shared_ptr<Audio> route) : route_(std::move(route)) {}
  ~RouteAdapter() override {
    try {
      route_->stop();
    } catch (const std::exception&) {
    }
  }
  void start() override { route_->start(); }
  void stop() override { route_->stop(); }
  bool running() const override { return route_->running(); }
  bool enabled() const override { return route_->enabled(); }
  std::string description() const override { return route_->description(); }
  std::string status() const override { return route_->status(); }
  std::string detail() const override { return route_->detail(); }

 protected:
  std::shared_ptr<Audio> route_;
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
      : controller_(cfg, parts(), nullptr, std::move(account)) {}
  loop::Task<void> run(std::string speak, std::string listen) override {
    co_await controller_.run(std::move(speak), std::move(listen));
  }
  void request_quit() override { controller_.request_quit(); }
  void flush_settings() override { controller_.flush_settings(); }
  control::Controller* controller() override { return &controller_; }

 private:
  static control::ControllerParts parts() {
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
    p.room_route = [](const config::DeviceSpec& room, const config::DeviceSpec& headphones, double volume,
                      control::StatusFn on_status,
                      const config::DeviceSpec& output) -> std::unique_ptr<control::RoomRoute> {
      return std::make_unique<RoomRouteAdapter>(
          std::make_shared<audio::RoomRouter>(audio::from_setting(room), audio::from_setting(headphones), volume,
                                              std::move(on_status), audio::from_setting(output)));
    };
    p.mic_route = [](const config::DeviceSpec& input, const config::DeviceSpec& output, double gain,
                     control::StatusFn on_status) -> std::unique_ptr<control::Route> {
      return std::make_unique<RouteAdapter<control::Route, audio::MicRouter>>(std::make_shared<audio::MicRouter>(
          audio::from_setting(input), audio::from_setting(output), gain, std::move(on_status)));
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
  control::Controller controller_;
};

}  // namespace

std::unique_ptr<EngineController> make_program_controller(config::Config& cfg,
                                                         std::shared_ptr<state::AccountService> account) {
  return std::make_unique<ProgramController>(cfg, std::move(account));
}

}  // namespace zorvik::cli
