// The program with one part in another's place: a signed-in account that
// hands out relay tokens of its own stands in for the account service, so a
// run through the relay (ZORVIK_RELAY, ZORVIK_API_BASE) can be aimed at the
// fake live server. Everything else is the program's own entry.
#include <memory>

#include "support/signed_in_account.h"
#include "zorvik/app/entry.h"
#include "zorvik/cli/run.h"

int main(int argc, char** argv) {
  zorvik::cli::adjust_program_hooks([](zorvik::cli::EngineHooks& hooks) {
    hooks.make_controller = [](zorvik::config::Config& cfg) {
      return zorvik::cli::make_program_controller(cfg, std::make_shared<zorvik::testing::SignedInAccount>());
    };
  });
  return zorvik::app::entry(argc, argv);
}
