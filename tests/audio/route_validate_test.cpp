// Route validation on a scripted catalogue: every refusal, in the order the
// steps check them, and the choices that pass.
#include <gtest/gtest.h>

#include "zorvik/audio/router.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

// `fake` has to stay declared before `scope`: members are built in declaration order, and `scope`
// is initialised from that pointer.
struct FakeCatalogue {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  explicit FakeCatalogue(bool with_default_output = true) {
    // Some table rows pick devices by number instead of name, so reordering or inserting
    // add_device calls can change which devices those rows test.
    int api = fake->add_host_api("PulseAudio");
    int speakers = fake->add_device("Speakers", api, 0, 2);
    fake->add_device("HDMI 2", api, 0, 2);
    fake->add_device("Headphones", api, 0, 2);
    fake->add_device("CABLE Input (VB-Audio Virtual Cable)", api, 0, 2);
    fake->add_device("CABLE-A Input (VB-Audio Cable A)", api, 0, 2);
    fake->default_input = fake->add_device("Mic", api, 1, 0);
    fake->add_device("CABLE Output (VB-Audio Virtual Cable)", api, 2, 0);
    fake->add_device("CABLE-A Output (VB-Audio Cable A)", api, 2, 0);
    if (with_default_output) fake->default_output = speakers;
  }
};

// Turns a refusal into its code and a pass into "ok", so a table row can compare plain text. Only
// RouteError is caught: another exception leaves the function and fails the test instead of
// looking like a refusal.
std::string outcome(const DeviceSpec& room, const DeviceSpec& phones, const DeviceSpec& mic) {
  try {
    RoomRouter::validate(room, phones, mic);
    return "ok";
  } catch (const RouteError& e) {
    return e.code();
  }
}

TEST(RouteValidate, EveryStepRefusesItsConflictInOrder) {
  FakeCatalogue c;
  struct Case {
    DeviceSpec room, phones, mic;
    std::string expected;
  };
  // Rows with more than one conflict pin the order of the checks. With "CABLE Output", "CABLE
  // Input", "CABLE Input" all three ends share one cable, and the room-against-mic code is the one
  // expected; with "CABLE-A Input" as the mic that conflict is gone and headphones_is_room_cable
  // appears. "Unplugged Headset" matches no device, so it is judged as the default output,
  // Speakers, and clashes with a room on Speakers.
  const Case cases[] = {
      {DeviceSpec(), DeviceSpec(), DeviceSpec(), "ok"},
      {DeviceSpec(), "default", "CABLE Input", "ok"},
      {"CABLE Output", "default", "CABLE Input", "room_same_cable_as_mic"},
      {"CABLE Output", "CABLE Input", "CABLE-A Input", "headphones_is_room_cable"},
      {"CABLE Output", "CABLE Input", "CABLE Input", "room_same_cable_as_mic"},
      {"Speakers", "default", "CABLE Input", "room_is_headphones"},
      {"Speakers", "Unplugged Headset", "CABLE Input", "room_is_headphones"},
      {"HDMI 2", "Headphones", "HDMI 2", "room_is_game_mic"},
      {"HDMI 2", "Headphones", "Headphones", "headphones_is_game_mic"},
      {"HDMI 2", "Headphones", "CABLE Input", "ok"},
      // A room cable's recording side skips the output comparisons.
      {"CABLE-A Output", "Headphones", "Headphones", "ok"},
      {"CABLE-A Output", "CABLE Input", "CABLE Input", "headphones_is_mic_cable"},
      {"CABLE-A Output", 3, 3, "ok"},
      // A room source that names nothing: only its text is compared.
      {"Nowhere", "default", "CABLE Input", "ok"},
      {"CABLE Output nowhere", "default", "CABLE Input", "room_same_cable_as_mic"},
      {6, 1, 3, "ok"},
      // Absent headphones play on the default output: a loopback of it
      // would feed back.
      {"Speakers", DeviceSpec(), "CABLE Input", "room_is_headphones"},
      {"HDMI 2", DeviceSpec(), "CABLE Input", "ok"},
      {"HDMI 2", DeviceSpec(), "Speakers", "headphones_is_game_mic"},
  };
  for (const auto& k : cases) {
    // Several rows expect the same code, so the three specs are printed to show which row failed.
    EXPECT_EQ(outcome(k.room, k.phones, k.mic), k.expected)
        << k.room.to_string() << " | " << k.phones.to_string() << " | " << k.mic.to_string();
  }
}

TEST(RouteValidate, HeadphonesWithNoOutputAtAllAreComparedByTheirName) {
  // With no default output, an unknown headphone name has nothing to fall back on and clashes with
  // no device.
  FakeCatalogue c(false);
  EXPECT_EQ(outcome("HDMI 2", "Unplugged", "CABLE Input"), "ok");
  EXPECT_EQ(outcome("CABLE Output", "CABLE Input", "CABLE-A Input"), "headphones_is_room_cable");
}

TEST(RouteValidate, TheErrorIsAValueErrorWithItsMessage) {
  FakeCatalogue c;
  // Catching by the base type proves that RouteError derives from InvalidValue, and keeps the
  // object at hand for checks on both its message and its code.
  try {
    RoomRouter::validate("Speakers", "default", "CABLE Input");
    FAIL();
  } catch (const config::InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()),
              "The room line and your headphones are the same output. The translation plays there too, so the AI "
              "would hear itself through loopback. Pick an output you don't listen on for the room (for example "
              "S/PDIF or a second HDMI).");
    EXPECT_EQ(dynamic_cast<const RouteError&>(e).code(), "room_is_headphones");
  }
}

TEST(RouteValidate, ASoundSystemFailurePassesOut) {
  FakeCatalogue c;
  c.fake->catalogue_error = "server gone";
  // These three specs pass in the table above, so the throw can only come from the catalogue
  // error, and it must not turn into a RouteError.
  EXPECT_THROW(RoomRouter::validate("HDMI 2", "Headphones", "CABLE Input"), platform::AudioHostError);
}

}  // namespace
}  // namespace zorvik::audio
