// zorvik_control_page UI_DIR: a control server on 127.0.0.1 (a free port)
// in front of a controller with the default settings, serving UI_DIR.
// It prints, one line each,
//   port <number>
//   token <control token>
// and then answers each line "panel?" on its standard input with
// "panel yes" or "panel no": whether a file page has connected so far.
// When its standard input closes it stops the server and exits 0.
// Settings that the pages change are saved under ZORVIK_DATA_DIR, which
// the caller points at a folder of its own.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "zorvik/config/config.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/server.h"
#include "zorvik/loop/loop.h"

namespace {

namespace control = zorvik::control;
namespace loop = zorvik::loop;

// Standard input is read on a worker so that the loop never blocks on it;
// each question is answered on the loop, after everything already queued
// there (a page's connection among it).
void read_questions(loop::LoopHandle lp, control::ControlServer& server) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "panel?") continue;
    lp.post([&server] { std::cout << (server.panel_seen().is_set() ? "panel yes" : "panel no") << std::endl; });
  }
}

loop::Task<void> serve(control::ControlServer& server) {
  co_await server.start();
  std::cout << "port " << server.bound_port() << "\n" << "token " << server.token() << std::endl;
  const loop::LoopHandle lp = loop::Loop::current()->handle();
  auto questions = [lp, &server] { read_questions(lp, server); };
  co_await loop::to_thread("zorvik-stdin", std::move(questions));
  co_await server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zorvik_control_page UI_DIR\n";
    return 2;
  }
  try {
    loop::Loop lp;
    zorvik::config::Config cfg;
    control::ControllerParts parts;
    parts.print = [](std::string_view) {};
    control::Controller ctl(cfg, std::move(parts));
    ctl.bus->bind(lp.handle());
    control::ControlServerOptions options;
    options.ui_dir = std::filesystem::path(argv[1]);
    options.hotkeys = {{"toggle", "ctrl+shift+space"}, {"hide", "ctrl+shift+h"}};
    control::ControlServer server(ctl, "127.0.0.1", 0, std::move(options));
    lp.run(serve(server));
    return 0;
  } catch (const std::exception& err) {
    std::cerr << "zorvik_control_page: " << err.what() << "\n";
    return 1;
  }
}
