#pragma once
// Helpers for tests against the private PulseAudio server that scripts/test
// starts (tests/env/pulse.pa): play a known signal into a sink, load and
// unload modules, measure what came back.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvik::testing {

// A file's bytes, read in bulk (empty when it cannot be read): recordings
// grow to megabytes, and a case may read one again and again while it
// waits.
std::string file_bytes(const std::filesystem::path& file);

// Whether the test server answers (XDG_RUNTIME_DIR points at it).
bool pulse_available();

// A sine of `freq_hz` at `amplitude`, mono float32.
std::vector<float> sine(double freq_hz, double seconds, int rate, double amplitude = 0.5);

// Starts one of the test's own sound tools (pacat): `args` after the
// program's name, its output into `out` and its messages into `log` where
// given. The test's own players and recorders have to outlast the load the
// program under test meets, as the server's own threads do, so they run in
// a round-robin real-time class where the system grants it (as they are
// where it does not); the program under test never inherits that class.
// The child's pid, -1 when it could not start.
pid_t spawn_sound_tool(const std::vector<std::string>& args, const std::filesystem::path& out = {},
                       const std::filesystem::path& log = {});

// Plays mono float32 samples into a sink (by its server name, "vbcable")
// through pacat (a sound tool of the test's own, spawn_sound_tool), from
// construction until destruction or the signal's end.
class PulsePlayer {
 public:
  PulsePlayer(const std::string& sink, const std::vector<float>& samples, int rate);
  ~PulsePlayer();
  PulsePlayer(const PulsePlayer&) = delete;
  PulsePlayer& operator=(const PulsePlayer&) = delete;

 private:
  pid_t pid_ = -1;
  std::string file_;
};

// Runs pactl with `arguments` against `server` ("unix:/path"; empty: the
// test server): its standard output, its exit status in `status`. A
// connection the server refused because its queue of new connections was
// full is made again.
std::string pactl(const std::string& arguments, int* status = nullptr, const std::string& server = {});

// pactl load-module; returns the module's index, -1 on failure.
int load_module(const std::string& arguments);
void unload_module(int index);

// A private cable for one test: a null sink `name` described `description`
// and a source `name`_out described `description` + " Out" fed by its
// monitor. Removed on destruction.
class TempCable {
 public:
  TempCable(const std::string& name, const std::string& description);
  // With the recording side's own name (`source_name`) and description, as
  // a real cable's two ends are named.
  TempCable(const std::string& name, const std::string& description, const std::string& source_name,
            const std::string& source_description);
  ~TempCable();
  TempCable(const TempCable&) = delete;
  TempCable& operator=(const TempCable&) = delete;
  bool ok() const { return sink_ >= 0 && source_ >= 0; }
  void remove_source();
  // Unloads both ends now (as an unplugged cable).
  void remove();
  // Loads both ends again after remove() (as a cable plugged back).
  void load();

 private:
  std::string name_;
  std::string description_;
  std::string source_name_;
  std::string source_description_;
  int sink_ = -1;
  int source_ = -1;
};

// A plain null sink `name` described `description` (an output endpoint
// without a recording side of its own). Removed on destruction.
class TempSink {
 public:
  TempSink(const std::string& name, const std::string& description);
  ~TempSink();
  TempSink(const TempSink&) = delete;
  TempSink& operator=(const TempSink&) = delete;
  bool ok() const { return sink_ >= 0; }
  void remove();
  // Loads it again after remove().
  void load();

 private:
  std::string name_;
  std::string description_;
  int sink_ = -1;
};

// The server name of the source described `description`, empty when there
// is none.
std::string source_named(const std::string& description);

// The server's default sink by name, and a switch of it.
std::string default_sink();
void set_default_sink(const std::string& name);
// The same for the default source.
std::string default_source();
void set_default_source(const std::string& name);

// Root mean square, and the share of the signal's power at `freq_hz`
// (1.0 for a pure sine of that frequency, near 0 for other signals).
double rms(const std::vector<float>& samples);
double tone_share(const std::vector<float>& samples, int rate, double freq_hz);
// How many 100 ms blocks of a recording at `rate` are loud (rms over 0.1)
// and dominated by a tone of `freq_hz` (share over 0.6).
int tone_blocks(const std::vector<float>& recording, int rate, double freq_hz);

// A tone's frequency judged window by window: how many of the 100 ms
// windows of a recording at `rate` hold a tone of `freq_hz` (share over
// `min_share`), and how many windows there are. One break of the tone (a
// step of its phase, a gap) spoils the one or two windows it falls in,
// never the verdict on the rest; the continuity checks judge breaks.
int windows_at(const std::vector<float>& recording, int rate, double freq_hz, double min_share = 0.8);
int windows_in(const std::vector<float>& recording, int rate);

}  // namespace zorvik::testing
