// The program's control server behind the narrow interface the run engine
// uses.
#include <stdexcept>

#include "zorvik/cli/run.h"
#include "zorvik/control/server.h"

namespace zorvik::cli {
namespace {

// Holds no state besides the wrapped server: each override passes straight through to it, so
// results and exceptions reach the engine unchanged.
class ProgramServer final : public EngineServer {
 public:
  ProgramServer(control::Controller& controller, const std::string& host, int port, Hotkeys hotkeys)
      : server_(controller, host, port, control::ControlServerOptions{std::move(hotkeys), {}, {}}) {}

  // The coroutine reaches the server through `this`, so the object must stay alive until the
  // returned task has finished; the same holds for stop().
  loop::Task<void> start() override { co_await server_.start(); }
  loop::Task<void> stop() override { co_await server_.stop(); }
  std::string url() const override { return server_.url(); }
  std::string token() const override { return server_.token(); }
  loop::Event& panel_seen() override { return server_.panel_seen(); }

 private:
  control::ControlServer server_;
};

}  // namespace

std::unique_ptr<EngineServer> make_control_server(EngineController& controller, const std::string& host, int port,
                                                  Hotkeys hotkeys) {
  // The server needs the inner panel controller by reference, so a null pointer has to be caught
  // before the dereference below; it throws and no server is built.
  control::Controller* inner = controller.controller();
  if (!inner) throw std::logic_error("the engine's controller has no panel controller to serve");
  return std::make_unique<ProgramServer>(*inner, host, port, std::move(hotkeys));
}

}  // namespace zorvik::cli
