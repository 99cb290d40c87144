// The speak mode's reports on the slot's event emitter.
#include "zorvik/state/events.h"
#include "zorvik/modes/common.h"
#include "zorvik/modes/live_translator.h"

namespace zorvik::modes {
namespace {

// Forwards each report to the slot's emitter; only the partial text takes a detour through
// `partial_`, which feeds the same emitter, so partials and finished turns reach the same place.
class SlotReports final : public SpeakReports {
 public:
  // `partial_` is built from the member `events_`, not from the parameter, which is already moved
  // from by then. This relies on `events_` being declared before `partial_`.
  explicit SlotReports(std::shared_ptr<state::SlotEvents> events)
      : events_(std::move(events)), partial_(events_) {}
  void status(const std::string& s, const std::string& d, std::optional<double> until) override {
    events_->status(s, d, until);
  }
  void quota(std::int64_t used, std::int64_t budget) override {
    // The emitter takes doubles; counts convert exactly up to 2^53.
    events_->quota(static_cast<double>(used), static_cast<double>(budget));
  }
  void usage(double spoken, double streamed, double sent, std::optional<double> billed) override {
    events_->usage(spoken, streamed, sent, billed);
  }
  void level(double value) override { events_->level(value); }
  void turn(const Turn& t) override { events_->turn(t); }
  void log(const std::string& level, const std::string& text) override { events_->log(level, text); }
  void target(const std::string& code) override { events_->target(code); }
  void partial_update(const std::string& heard, const std::string& text) override { partial_.update(heard, text); }
  void partial_flush() override { partial_.flush(); }
  void partial_clear() override { partial_.clear(); }

 private:
  std::shared_ptr<state::SlotEvents> events_;
  state::PartialFeed partial_;
};

}  // namespace

std::shared_ptr<SpeakReports> default_speak_reports(std::shared_ptr<state::SlotEvents> events) {
  // A null emitter is replaced by a fresh one, because the forwards in SlotReports dereference the
  // pointer without a check.
  if (!events) events = std::make_shared<state::SlotEvents>();
  return std::make_shared<SlotReports>(std::move(events));
}

}  // namespace zorvik::modes
