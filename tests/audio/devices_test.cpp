/*
 * Tests how a device setting (an index, a fragment of a name, or nothing) becomes a device, and
 * how devices are described, ranked and listed. The Catalogue fixture installs a fake audio host
 * before each of its tests, and the free functions under test read that host, so a test changes
 * its devices or defaults first and then calls them. The resolution and cable checks are plain
 * functions, run once as they stand and again under each of a list of ICU default locales. The
 * cable tests use no fixture, since they work on the text of the settings.
 */
#include "zorvik/audio/devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "support/icu_locale.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::audio {
namespace {

using platform::FakeAudioHost;

// A Windows-like catalogue: one microphone and one speaker listed under MME
// and WASAPI, plus a cable, so the ranking rules have something to choose.
struct Catalogue : ::testing::Test {
  // Shared with the scope below, so a test can go on editing the host after it is installed: added
  // devices, changed defaults and altered channel counts are seen by the next call.
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::unique_ptr<platform::ScopedAudioHost> scope;
  int mme, wasapi, other;

  void SetUp() override {
    mme = host->add_host_api("MME");
    wasapi = host->add_host_api("Windows WASAPI");
    other = host->add_host_api("ALSA");
    // The position in this list is the device's index, and the tests use these indices as
    // literals. A new entry belongs in the test that needs it, where it gets index 8 or higher;
    // one put in here would shift the expected values.
    host->add_device("Microphone (USB)", mme, 2, 0, 44100);          // 0
    host->add_device("Speakers (Realtek)", mme, 0, 2, 44100);        // 1
    host->add_device("Microphone (USB)", wasapi, 1, 0, 48000);       // 2
    host->add_device("Speakers (Realtek)", wasapi, 0, 2, 48000);     // 3
    host->add_device("CABLE Input (VB-Audio Virtual Cable)", wasapi, 0, 8, 48000);   // 4
    host->add_device("CABLE Output (VB-Audio Virtual Cable)", wasapi, 8, 0, 48000);  // 5
    // The digit in the name gives the setting "3" something to match, and the fractional rate
    // tells truncation from rounding.
    host->add_device("Mic 3 array", other, 4, 0, 22050.7);           // 6
    host->add_device("Silent thing", wasapi, 0, 0, 48000);           // 7
    host->default_input = 0;   // the MME entry: re-resolved by name to WASAPI
    host->default_output = 1;
    scope = std::make_unique<platform::ScopedAudioHost>(host);
  }
};

// Needs the Catalogue host installed and unchanged. Matches are ordered by host API rank first and
// by channels second: "microphone" fits device 0 (MME, two channels) and device 2 (WASAPI, one
// channel), and 2 wins. An empty fragment fits every input, so the WASAPI devices 2 and 5 remain
// and 5 wins with eight channels to one.
void check_resolution_table() {
  struct Case {
    DeviceSpec spec;
    const char* kind;
    std::optional<int> want;
  } cases[] = {
      {DeviceSpec(42), "input", 42},               // an index is taken unchecked
      {DeviceSpec(1), "input", 1},                 // even without input channels
      {DeviceSpec(), "input", 2},                  // default, re-resolved by name
      {DeviceSpec("  DeFault "), "input", 2},
      {DeviceSpec(), "output", 3},
      {DeviceSpec("speakers"), "output", 3},       // WASAPI beats MME
      {DeviceSpec("microphone"), "input", 2},      // ...whatever the channels
      {DeviceSpec("3"), "input", 6},               // digits are a fragment
      {DeviceSpec(""), "input", 5},                // empty: best-ranked, most channels
      {DeviceSpec("   "), "output", 4},
      {DeviceSpec("cable"), "speaker", 4},         // any other kind is output
      {DeviceSpec("CABLE INPUT"), "output", 4},    // "I" is "i" whatever the locale
      {DeviceSpec("cable output (vb-audio virtual cable)"), "input", 5},
      {DeviceSpec("\u00a0Speakers\u3000"), "output", 3},  // Unicode white space trimmed
      {DeviceSpec("\u2003DEFAULT\t"), "output", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.spec, c.kind), c.want) << c.spec.to_string() << " " << c.kind;
  }
}

TEST_F(Catalogue, ResolutionTable) { check_resolution_table(); }

// Lower-casing can follow the default locale: under Turkish rules "I" becomes a dotless "ı", and
// "CABLE INPUT" would no longer match "CABLE Input". The whole table has to give the same answers
// whatever the locale.
TEST_F(Catalogue, ResolutionTableUnderEveryDefaultLocale) {
  for (const char* name : testing::TABLE_LOCALES) {
    SCOPED_TRACE(name);
    testing::ScopedIcuDefaultLocale locale(name);
    check_resolution_table();
  }
}

TEST_F(Catalogue, EqualChannelsGoToTheLowerIndex) {
  host->add_device("Twin", wasapi, 2, 0);  // 8
  host->add_device("Twin", wasapi, 2, 0);  // 9
  host->add_device("Twin", wasapi, 4, 0);  // 10 wins on channels
  EXPECT_EQ(resolve(DeviceSpec("twin"), "input"), 10);
  // With the third twin cut to two channels all three are equal in rank and channels, so the
  // lowest index, 8, is left to decide.
  host->device_list[10].max_input_channels = 2;
  EXPECT_EQ(resolve(DeviceSpec("twin"), "input"), 8);
}

TEST_F(Catalogue, NamesWithoutChannelsNeverMatch) {
  try {
    resolve(DeviceSpec("Silent thing"), "output");
    FAIL() << "no DeviceError";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(),
                 "'Silent thing' adinda bir output aygiti bulunamadi. `murvane devices` ile listeye bak.");
  }
  // Device 6 is the only one with a "3" in its name and it has no output channels, so the same
  // text that finds an input finds no output.
  EXPECT_THROW(resolve(DeviceSpec("3"), "output"), DeviceError);
}

// A missing system default is not an error: the index stays empty. Only a name that was asked for
// and not found brings a warning, and with no default to describe it speaks of "the default
// device".
TEST_F(Catalogue, NoDefaultDevice) {
  host->default_input = -1;
  EXPECT_EQ(resolve(DeviceSpec(), "input"), std::nullopt);
  auto soft = resolve_soft(DeviceSpec("default"), "input");
  EXPECT_EQ(soft.index, std::nullopt);
  EXPECT_EQ(soft.warning, std::nullopt);
  auto missing = resolve_soft(DeviceSpec("Headset"), "input");
  EXPECT_EQ(missing.index, std::nullopt);
  EXPECT_EQ(missing.warning, "'Headset' is not connected; using the default device");
}

// The fallback goes through the same re-resolution as an unset device: the default input is the
// MME entry 0, but the warning and the index name its WASAPI twin, 2. An index is passed on
// unchecked even here, so 999 comes back without a warning.
TEST_F(Catalogue, SoftFallbackNamesTheDefault) {
  auto soft = resolve_soft(DeviceSpec("Headset"), "input");
  EXPECT_EQ(soft.index, 2);
  EXPECT_EQ(soft.warning,
            "'Headset' is not connected; using Microphone (USB) [Windows WASAPI] @ 48000 Hz");
  auto index = resolve_soft(DeviceSpec(999), "input");
  EXPECT_EQ(index.index, 999);
  EXPECT_EQ(index.warning, std::nullopt);
}

// Default 1 is a speaker, so looking its name up among the inputs fails as well. The error then
// carries both failures: the name asked for, followed by the full message of the failed default
// lookup.
TEST_F(Catalogue, SoftFallbackThatFailsToo) {
  host->default_input = 1;  // a default whose name no input carries
  try {
    resolve_soft(DeviceSpec("Headset"), "input");
    FAIL() << "no DeviceError";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(),
                 "'Headset' yok ve sistem varsayilan input aygiti da bulunamadi: 'Speakers "
                 "(Realtek)' adinda bir input aygiti bulunamadi. `murvane devices` ile listeye bak.");
  }
}

TEST_F(Catalogue, RatesAndDescriptions) {
  EXPECT_EQ(device_rate(6, "input"), 22050);  // truncated, not rounded
  // No index means the host's own default, here the MME entry 1 at 44100 Hz. It is not re-resolved
  // by name, which would give device 3 and 48000.
  EXPECT_EQ(device_rate(std::nullopt, "output"), 44100);
  EXPECT_EQ(describe(6, "input"), "Mic 3 array [ALSA] @ 22050 Hz");
  host->device_list[6].host_api = 17;  // unreadable host API
  EXPECT_EQ(describe(6, "input"), "Mic 3 array [?] @ 22050 Hz");
  // An index outside the host API list gets the name "?" and the same last rank as a host API with
  // no preference of its own, such as ALSA, instead of an error.
  EXPECT_EQ(hostapi_rank(17), 4);
  EXPECT_EQ(hostapi_name(17), "?");
  host->device_list[6].host_api = -1;
  EXPECT_EQ(describe(6, "input"), "Mic 3 array [?] @ 22050 Hz");
}

// No name was asked for: an index the host does not list is the host's own
// refusal, never the resolution's DeviceError.
TEST_F(Catalogue, UnknownIndexIsTheHostsError) {
  // Turns the outcome of a call into text. A DeviceError is reduced to a fixed word, so it can't
  // pass for the host's message even if its own text were the same.
  auto host_error = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const DeviceError&) {
      return std::string("DeviceError");
    } catch (const platform::AudioHostError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(host_error([] { device_rate(99, "input"); }), "invalid device index 99");
  EXPECT_EQ(host_error([] { describe(-5, "output"); }), "invalid device index -5");
  host->default_output = -1;
  // Asking for the rate of a missing default throws, whereas resolve() answers the same situation
  // with an empty index.
  EXPECT_EQ(host_error([] { device_rate(std::nullopt, "output"); }), "no default device for this direction");
}

// A lower rank is preferred. PulseAudio shares rank 0 with WASAPI, and ALSA stands for the host
// APIs that have no rank of their own.
TEST_F(Catalogue, HostApiRanks) {
  FakeAudioHost& h = *host;
  int ds = h.add_host_api("Windows DirectSound");
  int ks = h.add_host_api("Windows WDM-KS");
  int pulse = h.add_host_api("PulseAudio");
  EXPECT_EQ(hostapi_rank(wasapi), 0);
  EXPECT_EQ(hostapi_rank(pulse), 0);
  EXPECT_EQ(hostapi_rank(ds), 1);
  EXPECT_EQ(hostapi_rank(ks), 2);
  EXPECT_EQ(hostapi_rank(mme), 3);
  EXPECT_EQ(hostapi_rank(other), 4);
}

TEST_F(Catalogue, DefaultReResolvedByNameToAPreferredHost) {
  // The default input is an MME device whose name another WASAPI device contains.
  host->add_device("Jabra", mme, 1, 0);               // 8
  host->add_device("Jabra Evolve", wasapi, 1, 0);     // 9
  host->default_input = 8;
  // The default's name is used as a fragment, so "Jabra" fits devices 8 and 9. Both have one
  // channel, and the WASAPI rank decides.
  EXPECT_EQ(resolve(DeviceSpec(), "input"), 9);
}

TEST_F(Catalogue, TableGoldenText) {
  // Keeps only devices 0 and 1, so the next two become 2 and 3. They stretch the layout: the long
  // host API name is cut to its column, while "IN/OUT" and the seven-digit rate are printed whole
  // and push the rest of their row to the right.
  host->device_list.resize(2);
  host->add_device("Both ways", other, 2, 2, 1000000.0);  // 2
  host->add_device("Nothing", host->add_host_api("A very long host api name"), 0, 0, 8000);
  host->default_input = 2;
  host->default_output = 2;
  const std::string want =
      "\n"
      "  #    yon   host API          ornekleme   aygit\n"
      "  ----------------------------------------------------------------------------\n"
      "  0    IN    MME                44100 Hz   Microphone (USB)\n"
      "  1    OUT   MME                44100 Hz   Speakers (Realtek)\n"
      "  2    IN/OUT ALSA              1000000 Hz   Both ways   <- varsayilan-giris, varsayilan-cikis\n"
      "  3    -     A very long host    8000 Hz   Nothing";
  EXPECT_EQ(format_table(), want);
}

TEST_F(Catalogue, EmptySystem) {
  host->device_list.clear();
  host->default_input = host->default_output = -1;
  // The text starts with a line break and has none after its last line, with or without devices.
  EXPECT_EQ(format_table(),
            "\n  #    yon   host API          ornekleme   aygit\n"
            "  ----------------------------------------------------------------------------");
  EXPECT_TRUE(list_unique("input").empty());
  auto c = catalog();
  EXPECT_TRUE(c.input.empty());
  EXPECT_TRUE(c.output.empty());
}

// The default output is the MME entry 1, which isn't listed itself; its name marks the WASAPI
// entry as the default. After the defaults the entries keep the order of their indices, and names
// are compared exactly when duplicates are removed.
TEST_F(Catalogue, ListUniqueTakesTheBestHostApiDefaultsFirst) {
  host->add_device("speakers (Realtek)", wasapi, 0, 2);  // differs only in case: its own entry
  host->add_device("Speakers (Realtek)", wasapi, 0, 2);  // a duplicate: once
  std::vector<DeviceEntry> want{{"Speakers (Realtek)", true},
                                {"CABLE Input (VB-Audio Virtual Cable)", false},
                                {"speakers (Realtek)", false}};
  EXPECT_EQ(list_unique("output"), want);
  EXPECT_EQ(list_unique("speaker"), want);
  // Only WASAPI inputs appear; "Mic 3 array" (ALSA) does not.
  std::vector<DeviceEntry> inputs{{"Microphone (USB)", true},
                                  {"CABLE Output (VB-Audio Virtual Cable)", false}};
  EXPECT_EQ(list_unique("input"), inputs);
}

// The default's name may be a shortened form of the real one, so each entry that begins with it is
// flagged, and there can be several. The listed name keeps its trailing blank. With no default
// nothing is flagged.
TEST_F(Catalogue, DefaultFlagByPrefix) {
  host->device_list.clear();
  host->add_device("Head", wasapi, 1, 0);     // 0: the default, cut short
  host->add_device("Headset A", wasapi, 1, 0);
  host->add_device("Headset B", wasapi, 1, 0);
  host->add_device("Another", wasapi, 1, 0);
  host->device_list[0].name = "Headset ";     // trailing blank
  host->default_input = 0;
  auto list = list_unique("input");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (DeviceEntry{"Headset ", true}));
  EXPECT_EQ(list[1], (DeviceEntry{"Headset A", true}));
  EXPECT_EQ(list[2], (DeviceEntry{"Headset B", true}));
  EXPECT_EQ(list[3], (DeviceEntry{"Another", false}));
  host->default_input = -1;
  EXPECT_FALSE(list_unique("input")[0].is_default);
}

TEST_F(Catalogue, CatalogKeepsItsShapeOnFailureAndLogsNothing) {
  std::ostringstream logged;
  set_root_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)});
  // One listing per catalogue: the first works, the second fails whole.
  host->fail_devices_from_call = 1;
  // Both directions come from one listing. A second listing for the outputs would already hit the
  // failure and leave them empty here.
  auto good = catalog();
  EXPECT_FALSE(good.input.empty());
  EXPECT_FALSE(good.output.empty());
  auto c = catalog();
  // The sink writes to the local stream, so it is taken out before the stream goes away and before
  // a failed check could end up in it.
  set_root_sinks({});
  EXPECT_TRUE(c.input.empty());
  EXPECT_TRUE(c.output.empty());
  EXPECT_EQ(logged.str(), "");
}

// An id is "vb:" with the letter that follows "cable", if there is one, or "vac:" with the line's
// digits kept as text, so "02" differs from "2". Case, and a dash or blank before the letter, make
// no difference. "Input" or "Output" must follow for the first kind and "virtual" for the second;
// indices, unset and default settings have no id.
void check_cable_table() {
  struct Case {
    DeviceSpec spec;
    std::optional<std::string> want;
  } cases[] = {
      {"CABLE Input", "vb:"},
      {"CABLE Output (VB-Audio Virtual Cable)", "vb:"},
      {"CABLE-A Input", "vb:a"},
      {"cable a output", "vb:a"},
      {"CABLE-B Output", "vb:b"},
      {"CABLEB Input", "vb:b"},
      {"Cables Input", "vb:s"},
      {"Line 1 (virtual)", "vac:1"},
      {"LINE10 virtual", "vac:10"},
      {"Line 02 virtual", "vac:02"},
      {"Line 1", std::nullopt},
      {"Line 1a virtual", std::nullopt},
      {"Pipeline 3 virtual", std::nullopt},
      {"CABLE In 16ch", std::nullopt},
      {"Speakers (virtual) CABLE Input", "vb:"},
      {DeviceSpec(3), std::nullopt},
      {DeviceSpec(), std::nullopt},
      {"", std::nullopt},
      {"default", std::nullopt},
      {"LINE 1 (VIRTUAL)", "vac:1"},
      {"CABLE-I INPUT", "vb:i"},
      {"\u00a0CABLE Input\u3000", "vb:"},
  };
  for (const auto& c : cases) EXPECT_EQ(cable_id(c.spec), c.want) << c.spec.to_string();
}

// Both sides need an id and the ids must be equal. Two settings without one are not the same
// cable, even when they are identical, as with "Speakers" twice or index 5 twice.
void check_same_cable() {
  EXPECT_TRUE(same_cable("CABLE Input", "CABLE Output"));
  EXPECT_TRUE(same_cable("CABLE INPUT", "cable output"));
  EXPECT_FALSE(same_cable("CABLE-A Input", "CABLE Output"));
  EXPECT_FALSE(same_cable("Line 1 virtual", "Line 2 virtual"));
  EXPECT_FALSE(same_cable(DeviceSpec(), DeviceSpec()));
  EXPECT_FALSE(same_cable("Speakers", "Speakers"));
  EXPECT_FALSE(same_cable(5, 5));
}

TEST(CableId, Table) { check_cable_table(); }

TEST(CableId, SameCable) { check_same_cable(); }

TEST(CableId, TablesUnderEveryDefaultLocale) {
  for (const char* name : testing::TABLE_LOCALES) {
    SCOPED_TRACE(name);
    testing::ScopedIcuDefaultLocale locale(name);
    check_cable_table();
    check_same_cable();
  }
}

// Inputs are tried before outputs, and a match found only among the outputs becomes a loopback
// source, given by name. When both fail, the error is that of the output search, which is why it
// speaks of an output. Unlike resolve(), an unset device is refused here.
TEST_F(Catalogue, RoomSources) {
  try {
    resolve_room(DeviceSpec());
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "oda aygiti verilmedi");
  }
  // Device 3 is a speaker, yet a bare index is taken as an input without a look at its channels.
  auto idx = resolve_room(3);
  EXPECT_EQ(idx.kind, "input");
  EXPECT_EQ(idx.index, 3);
  auto empty = resolve_room("");
  EXPECT_EQ(empty.kind, "input");
  EXPECT_EQ(empty.index, 5);
  auto speakers = resolve_room("realtek");
  EXPECT_EQ(speakers.kind, "loopback");
  EXPECT_EQ(speakers.name, "Speakers (Realtek)");
  auto both = resolve_room("cable");  // an input and an output: the input wins
  EXPECT_EQ(both.kind, "input");
  EXPECT_EQ(both.index, 5);
  auto def = resolve_room("default");
  EXPECT_EQ(def.index, 2);
  try {
    resolve_room("nowhere");
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "'nowhere' adinda bir output aygiti bulunamadi. `murvane devices` ile listeye bak.");
  }
}

// Both settings are resolved and their indices compared: "default" starts from entry 1, is
// re-resolved to 3 and so equals index 3. An unset setting matches nothing, although resolve()
// would treat it as the default, and two equal names that can't be found give false instead of an
// error.
TEST_F(Catalogue, SameEndpoint) {
  EXPECT_FALSE(same_endpoint(DeviceSpec(), "Speakers", "output"));
  EXPECT_FALSE(same_endpoint("nowhere", "nowhere", "output"));
  EXPECT_TRUE(same_endpoint("realtek", "Speakers (Realtek)", "output"));
  EXPECT_TRUE(same_endpoint("default", 3, "output"));
  EXPECT_FALSE(same_endpoint("cable", "realtek", "output"));
}

}  // namespace
}  // namespace zorvik::audio
