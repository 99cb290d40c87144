// The device lists: the loopback list against the private PulseAudio
// server's own endpoints and default, and both lists on a scripted host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "zorvik/cli/cli.h"
#include "zorvik/cli/setup.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

const std::string LOOPBACK_HEAD = "\n  Dinlenebilir cikis aygitlari  (loopback)\n\n";
// The user's own file, named beside every hint that names config.yaml.
std::string own_file(const std::string& indent) {
  return indent + "Yazilacak dosya: " + config::local_path().string() +
         " (config.yaml programla gelir ve her kurulumda yenilenir).\n";
}
const std::string LOOPBACK_HINT =
    "\n  Bu liste YEDEK yol icin (audio.room_device bos ise): config.local.yaml -> listener.loopback_device. Onerilen "
    "yol: VRChat cikisini ikinci sanal kabloya verip kablonun kayit tarafini panelden 'Oda kablosu' olarak "
    "secmek.\n" +
    own_file("  ") + "\n";
const std::string MARK = "  <- varsayilan (VRChat buraya calar)";

std::string output_of(int (*command)(const config::Config&), int expected_code = 0) {
  const config::Config cfg;
  ::testing::internal::CaptureStdout();
  const int code = command(cfg);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, expected_code);
  return out;
}

// Restores the server's default output however the test ends.
struct DefaultSinkKept {
  std::string name = t::default_sink();
  ~DefaultSinkKept() { t::set_default_sink(name); }
};

TEST(DevicesTool, LoopbacksMarkEveryEndpointWithTheDefaultsExactName) {
  ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  DefaultSinkKept kept;
  t::TempSink a("zv_lb_a", "Zv Room Speakers");
  t::TempSink b("zv_lb_b", "Zv Room Speakers");
  t::TempSink c("zv_lb_c", "zv room speakers");
  t::TempSink d("zv_lb_d", "Zv Other");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  t::set_default_sink("zv_lb_b");

  const std::string out = output_of(cmd_loopbacks);
  ASSERT_EQ(out.rfind(LOOPBACK_HEAD, 0), 0u) << out;
  ASSERT_GE(out.size(), LOOPBACK_HINT.size());
  EXPECT_EQ(out.substr(out.size() - LOOPBACK_HINT.size()), LOOPBACK_HINT);
  auto count = [&](const std::string& line) {
    int n = 0;
    for (std::size_t p = out.find("\n" + line + "\n"); p != std::string::npos; p = out.find("\n" + line + "\n", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("    Zv Room Speakers" + MARK), 2) << out;
  EXPECT_EQ(count("    Zv Room Speakers"), 0) << out;
  EXPECT_EQ(count("    zv room speakers"), 1) << out;
  EXPECT_EQ(count("    Zv Other"), 1) << out;
  EXPECT_EQ(out.find("zv room speakers" + MARK), std::string::npos) << out;
}

TEST(DevicesTool, DevicesMarkTheServersDefaultOutput) {
  ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  const std::string out = output_of(cmd_devices);
  EXPECT_NE(out.find("varsayilan-cikis"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("\n  #    yon   host API          ornekleme   aygit\n", 0), 0u) << out;
}

TEST(DevicesTool, WithNoEndpointOnlyTheHeadingsAndHints) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->default_output_endpoint = "Speakers";
  platform::ScopedAudioHost scoped(host);
  EXPECT_EQ(output_of(cmd_loopbacks), LOOPBACK_HEAD + LOOPBACK_HINT);
  EXPECT_EQ(output_of(cmd_devices), "\n  #    yon   host API          ornekleme   aygit\n  " + std::string(76, '-') +
                                        "\n\nconfig.local.yaml -> audio.input_device / audio.output_device alanlarina "
                                        "numarayi ya da adin bir parcasini yaz.\n" +
                                        own_file("") + "\n");
}

TEST(DevicesTool, AScriptedDefaultIsMarkedOnlyWhereTheNameIsExact) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->endpoints = {{"Mic", false, "m"},
                     {"Speakers", true, "s1"},
                     {"speakers", true, "s2"},
                     {"Speakers", true, "s3"},
                     {"Speakers 2", true, "s4"}};
  host->default_output_endpoint = "Speakers";
  platform::ScopedAudioHost scoped(host);
  EXPECT_EQ(output_of(cmd_loopbacks), LOOPBACK_HEAD + "    Speakers" + MARK + "\n    speakers\n    Speakers" + MARK +
                                          "\n    Speakers 2\n" + LOOPBACK_HINT);
}

// The console, not only the log, shows why a tool command failed; the error
// still reaches the entry, which ends the process with 1.
TEST(DevicesTool, AnErrorEndsInOneRedLine) {
  auto host = std::make_shared<platform::FakeAudioHost>();  // no default output
  platform::ScopedAudioHost scoped(host);
  t::TempDir dir;
  const auto cfg = dir.write("config.yaml", "translator:\n  backend: gemini_live\n");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(cli::main({"--config", cfg.string(), "loopbacks"}), std::exception);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, LOOPBACK_HEAD + "no default output\n");
}

// The real program over a server that hangs (stopped, its socket kept):
// the list comes at once, without the server's devices, and the line under
// it names the server.
TEST(DevicesTool, OnAHungServerTheListEndsAndNamesTheServer) {
  t::PrivatePulse daemon({"load-module module-null-sink sink_name=hung rate=48000 "
                          "sink_properties=device.description=Hung"});
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  daemon.pause();
  t::TempDir tmp;
  t::EngineProcess program(tmp, {.args = {"devices"}, .env = {{"PULSE_SERVER", daemon.server()}},
                                 .unset = {t::ALSA_CONFIG_VARIABLE}});
  // Guards against a hang only: the bounds are many times the wait.
  EXPECT_TRUE(t::eventually([&] { return program.out().find("aygit\n") != std::string::npos; }, 20s))
      << program.output();
  const int code = program.wait(20s);
  const std::string out = program.out();
  EXPECT_EQ(out.rfind("\n  #    yon   host API          ornekleme   aygit\n", 0), 0u) << program.output();
  EXPECT_NE(out.find("\nPulseAudio sunucusuna ulasilamadi, listede onun aygitlari yok: PulseAudio server "
                     "unavailable: no answer\n"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(out.find("Hung"), std::string::npos) << out;
  // With no other device the empty list is a failure; with the machine's
  // own devices the list ends as usual.
  const bool listed = out.find("config.local.yaml -> audio.input_device") != std::string::npos;
  EXPECT_EQ(code, listed ? 0 : 1) << program.output();
}

// A headphones setting that names an ALSA PCM of the user's own ALSA
// configuration (~/.asoundrc), which `devices` lists under ALSA, over the
// real program: the audio set-up keeps it and the check opens that PCM. A
// name nothing lists is replaced for the run by a note that names it and
// the list it was looked for in.
TEST(DevicesTool, HeadphonesNamedByAListedAlsaPcmAreUsed) {
  ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  ASSERT_NE(std::getenv(t::ALSA_CONFIG_VARIABLE.c_str()), nullptr) << "ALSA_CONFIG_PATH unset (scripts/test sets it)";
  const std::string pcm = "zv_quiet_" + std::to_string(::getpid());
  const std::string nowhere = "zv_nowhere_" + std::to_string(::getpid());
  t::TempDir home;
  home.write(".asoundrc", "pcm." + pcm + " { type null }\n");
  {
    t::TempDir tmp;
    t::EngineProcess program(tmp, {.args = {"devices"}, .env = {{"HOME", home.path().string()}}});
    ASSERT_EQ(program.wait(60s), 0) << program.output();
    EXPECT_NE(program.out().find(" ALSA  "), std::string::npos) << program.out();
    EXPECT_NE(program.out().find(" Hz   " + pcm + "\n"), std::string::npos) << program.out();
  }
  const std::string note = "ses yolu: kulaklik secildi: ";
  for (const std::string& setting : {pcm, nowhere}) {
    SCOPED_TRACE(setting);
    t::TempDir tmp;
    tmp.write("data/config.local.yaml", "audio:\n  headphones: " + setting + "\n");
    t::EngineProcess program(tmp, {.args = {"check"}, .env = {{"HOME", home.path().string()}}});
    // A hang guard only.
    EXPECT_NE(program.wait(60s), -1) << program.output();
    const std::string out = program.out();
    const auto line = out.find("\n  OK    Kulaklik  ");
    ASSERT_NE(line, std::string::npos) << program.output();
    const std::string opened = out.substr(line + 19, out.find('\n', line + 1) - line - 19);
    EXPECT_EQ(out.find("sanal kabloya bakiyor"), std::string::npos) << out;
    if (setting == pcm) {
      EXPECT_EQ(out.find(note), std::string::npos) << out;
      EXPECT_EQ(opened.rfind(pcm + " [ALSA] @ ", 0), 0u) << out;
    } else {
      const auto at = out.find(note);
      ASSERT_NE(at, std::string::npos) << out;
      const std::string noted = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(noted.find(" ('" + nowhere + "' adinda bir cikis aygiti `murvane devices` listesinde yok)"),
                std::string::npos)
          << noted;
      // The check opens what the note chose.
      const std::string chosen = noted.substr(note.size(), noted.find(" ('") - note.size());
      EXPECT_EQ(opened.rfind(chosen + " [PulseAudio] @ ", 0), 0u) << out;
    }
    // The name the user wrote stays in the user's file. (The audio set-up
    // may fill other devices there from what the shared sound server holds
    // at that moment: the cables of the cases that run beside this one.)
    const std::string saved = tmp.read("data/config.local.yaml");
    EXPECT_NE(saved.find("\n  headphones: " + setting + "\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("headphones:"), saved.rfind("headphones:")) << saved;
  }
}

}  // namespace
}  // namespace zorvik::cli
