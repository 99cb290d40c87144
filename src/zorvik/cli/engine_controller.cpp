// The engine's controller: the program's Controller behind the narrow
// interface the run engine uses.
#include "zorvik/cli/console.h"
#include "zorvik/cli/run.h"
#include "zorvik/control/controller.h"

namespace zorvik::cli {
namespace {

class ProgramController final : public EngineController {
 public:
  ProgramController(config::Config& cfg, std::shared_ptr<control::AccountService> account)
      : controller_(cfg, parts(), nullptr, std::move(account)) {}
  loop::Task<void> run(std::string speak, std::string listen) override {
    co_await controller_.run(std::move(speak), std::move(listen));
  }
  void request_quit() override { controller_.request_quit(); }
  control::Controller* controller() override { return &controller_; }

 private:
  static control::ControllerParts parts() {
    control::ControllerParts p;
    p.print = [](std::string_view line) { console().print(line); };
    return p;
  }
  control::Controller controller_;
};

}  // namespace

std::unique_ptr<EngineController> make_program_controller(config::Config& cfg,
                                                         std::shared_ptr<control::AccountService> account) {
  return std::make_unique<ProgramController>(cfg, std::move(account));
}

}  // namespace zorvik::cli
