#pragma once
// The wire test's reading of its recorder's report and its judgement of the
// analysis: the pieces of the `wiretest` command that depend on no device
// and no child process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/wiretest.h"

namespace zorvik::config {
struct Config;
}

namespace zorvik::cli {

// The environment variable in which the wire test hands its effective
// devices to its workers (JSON: "output_device", "input_device" and
// "recording_device", each an integer index, a name, or null).
inline constexpr std::string_view WIRE_DEVICES_ENV = "ZORVIK_WIRE_DEVICES";
// The environment variable in which the wire test hands its workers its
// own pid: a worker whose parent is another (the wire test ended before the
// worker got going) ends at once, and one whose parent ends later ends with
// it.
inline constexpr std::string_view WIRE_PARENT_ENV = "ZORVIK_WIRE_PARENT";

// The two ends of the cable that a playback spec names, as the wire test
// opens them: the playback device the spec finds, and that device's own
// recording side (the other end of a known cable, else the recording
// device whose name holds the playback device's name). An end that is
// missing is none: the test measures the cable or nothing, never a default
// device in its place.
struct CableEnds {
  std::optional<int> playback;
  std::optional<int> recording;
  std::string playback_name;   // the device's full name; empty when none
  std::string recording_name;
};
CableEnds cable_ends(const audio::DeviceSpec& output);

// The tone lengths the command accepts, in seconds: a shorter tone leaves
// too little between its trimmed ends; a longer one outgrows the recorder's
// buffer and the parent's wait for it.
inline constexpr double WIRE_MIN_SECONDS = 2.0;
inline constexpr double WIRE_MAX_SECONDS = 600.0;

// Whether the command takes `seconds`; false after the error line on
// standard error (a usage error: nothing else has run, nothing runs after).
bool wire_seconds_accepted(double seconds);

struct WireTestOptions {
  // The words that start a worker in place of self_command() (tests).
  std::optional<std::vector<std::string>> command;
  // How long the recorder may take to hand over its recording after the
  // sender has ended.
  double recorder_limit_s = 30.0;
};

// `wiretest`: measures the game-microphone cable end to end with a recorder
// and a sender process and prints the figures and a verdict. The exit code.
int cmd_wiretest(const config::Config& cfg, double seconds, const WireTestOptions& options = {});

// `_wire record|send <seconds>`: one of the wire test's workers. The exit
// code: 0, or 1 (with a message on standard error) for any failure.
int cmd_wire_worker(const config::Config& cfg, const std::string& role, const std::vector<std::string>& args);

// The background's peak in dBFS on the cable's recording side over
// `seconds`, or none when it is quiet (below -60 dBFS) or cannot be read.
std::optional<double> _cable_activity(const config::Config& cfg, double seconds);

// A duration as the worker command line carries it: the shortest text that
// reads back as the same double, always with a decimal point ("24.0",
// "10.5").
std::string wire_seconds(double seconds);

// The recorder's rate from its standard error: the first whitespace-separated
// token that begins with "rate=", its value up to a further "=" read as a
// whole decimal number. 0 when there is no such token or the value is not a
// positive whole number that fits an int.
int parse_rate(std::string_view notes);

// Little-endian float32 samples; a trailing partial sample is dropped.
std::vector<float> decode_samples(std::string_view raw);

struct WireReport {
  std::vector<std::string> lines;  // console prints, in order
  int code = 0;
};

// The measurement table and the verdict for a non-empty analysis. `busy` is
// the background's peak in dBFS when other sound was on the cable, or none.
WireReport judge(const audio::WireResult& result, std::optional<double> busy);

}  // namespace zorvik::cli
