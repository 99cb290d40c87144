// The controller's voice operations without the cloned-voice service: the
// argument checks that need no service, then the module's absence.
#include "zorvik/control/controller.h"
#include "zorvik/text/text.h"
#include "zorvik/modes/registry.h"

namespace zorvik::control {
namespace {

// An argument as the service reads it: absent is empty, anything else its
// text form without surrounding blanks.
std::string argument_text(const nlohmann::json& value) {
  if (value.is_null()) return "";
  return std::string(text::strip(text_form(value)));
}

[[noreturn]] void no_voice_service() { throw modes::ModuleUnavailable(std::string(modes::CLONED_VOICES_MODULE)); }

}  // namespace

loop::Task<nlohmann::ordered_json> Controller::list_voices() {
  no_voice_service();
  co_return nlohmann::ordered_json();
}

loop::Task<nlohmann::ordered_json> Controller::search_voices(nlohmann::json query) {
  (void)argument_text(query);
  no_voice_service();
  co_return nlohmann::ordered_json();
}

loop::Task<nlohmann::ordered_json> Controller::add_voice(nlohmann::json owner_id, nlohmann::json voice_id,
                                                         nlohmann::json name) {
  (void)name;
  if (argument_text(owner_id).empty() || argument_text(voice_id).empty()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["voices"] = nlohmann::ordered_json::array();
    out["plan"] = nullptr;
    out["error"] = "eklenecek ses belirsiz";
    co_return out;
  }
  no_voice_service();
  co_return nlohmann::ordered_json();
}

}  // namespace zorvik::control
