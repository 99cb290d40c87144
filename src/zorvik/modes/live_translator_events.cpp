// The speak mode's reports on the slot's event emitter.
#include <stdexcept>

#include "zorvik/modes/common.h"
#include "zorvik/modes/live_translator.h"

namespace zorvik::modes {
namespace {

// Reports for a mode that has no emitter yet: everything is dropped.
class DroppedReports final : public SpeakReports {
 public:
  void status(const std::string&, const std::string&, std::optional<double>) override {}
  void quota(std::int64_t, std::int64_t) override {}
  void usage(double, double, double, std::optional<double>) override {}
  void level(double) override {}
  void turn(const Turn&) override {}
  void log(const std::string&, const std::string&) override {}
  void target(const std::string&) override {}
  void partial_update(const std::string&, const std::string&) override {}
  void partial_flush() override {}
  void partial_clear() override {}
};

class SlotStoppedPending : public std::runtime_error {
 public:
  SlotStoppedPending(const std::string& code, const std::string& message)
      : std::runtime_error(message.empty() ? code : message) {}
};

}  // namespace

std::shared_ptr<SpeakReports> default_speak_reports(std::shared_ptr<control::SlotEvents>) {
  return std::make_shared<DroppedReports>();
}

void throw_slot_stopped(const std::string& code, const std::string& message) {
  throw SlotStoppedPending(code, message);
}

}  // namespace zorvik::modes
