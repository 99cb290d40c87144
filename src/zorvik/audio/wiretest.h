#pragma once
// The wire test's signal side: the 997 Hz test tone the sender plays, the two
// measurements of a recorded block (strongest spectral peak, per-window
// amplitude at a frequency) and the analysis that turns a whole recording of
// the tone into level, noise, dropout, phase-jump and drift figures.
//
// Everything here is a pure function over sample spans: no state, no locks
// of its own (the transforms take the FFT planner's lock while they make
// their plans), callable from any thread at the same time. make_tone alone is
// made for an audio callback: it writes into the caller's span and neither
// allocates nor locks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::audio {

// Not 1000 Hz: a tone that is no whole divisor of the common rates keeps every
// sample position of the waveform different, so a slipped block shows.
inline constexpr double TONE_HZ = 997.0;
inline constexpr double TONE_AMP = 0.25;
inline constexpr double WINDOW_S = 0.005;
inline constexpr double DROP_DB = 6.0;
inline constexpr double JUMP_RAD = 0.35;
inline constexpr double EDGE_S = 1.0;
// A 50 ms block whose refitted tone leaves this much more residual than the
// median block holds a glitch: a lost or repeated stretch turns the phase by
// too little for the window-to-window jump test (0.019 rad per millisecond at
// 997 Hz), but no single sine fits across it. Measured: such a block stands
// 127 dB and more above the median on a clean digital wire, while white noise
// moves the worst of hundreds of blocks by well under 1 dB.
inline constexpr double GLITCH_DB = 12.0;
// Residual this far below the block's tone is never a glitch: sample
// rounding alone differs from block to block by more than GLITCH_DB.
inline constexpr double GLITCH_FLOOR_DB = -70.0;

// Fills `out` with the tone from running sample `phase` on: consecutive calls
// whose phases step by the previous block's size continue one unbroken sine.
void make_tone(std::span<float> out, std::int64_t phase, int rate, double amp = TONE_AMP);

// Frequency of the strongest non-zero spectral bin of `x` (Hann window,
// transform at exactly x.size()), refined parabolically on log magnitudes.
// Throws std::invalid_argument for fewer than two samples.
double _peak_hz(std::span<const double> x, int rate);
double _peak_hz(std::span<const float> x, int rate);

// One amplitude per whole window of `win` samples: twice the magnitude of the
// window's mean after demodulating at `hz`, the phase counted from x[0].
// Throws std::invalid_argument for win < 1.
std::vector<double> _envelope(std::span<const double> x, double hz, int rate, std::size_t win);
std::vector<double> _envelope(std::span<const float> x, double hz, int rate, std::size_t win);

// Signal-to-noise in dB of a tone at `hz` refitted block by block; NaN when
// `seg` holds less than one block.
struct ResidualSnrOptions {
  double block_s = 0.05;
};
double _residual_snr(std::span<const double> seg, double hz, int rate, ResidualSnrOptions options = {});

// The figures of one analysis in their fixed order. An empty result (not
// enough tone to measure) holds the single entry "empty" = 1.0.
class WireResult {
 public:
  using Entry = std::pair<std::string, double>;

  static WireResult make_empty() { return WireResult({{"empty", 1.0}}); }
  explicit WireResult(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  bool empty() const { return find("empty").has_value(); }
  std::optional<double> find(std::string_view key) const;
  // Throws std::out_of_range for a key the result does not hold.
  double at(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct AnalyseOptions {
  double amp = TONE_AMP;
  // Cut from each end of the recording before the tone is looked for.
  double skip_s = 2.0;
  // The tone's own stretch loses EDGE_S at each end when it is longer than
  // four of them; with short_edges a shorter one loses a quarter of its
  // length at each end instead (the sender's start and stop stay out of
  // every length's measurement).
  bool short_edges = false;
};

// Measures a recording of the tone at `rate` Hz. The keys, in order:
// seconds, level_db, level_error_db, snr_db, gaps, lost_ms, lost_pct,
// longest_gap_ms, jumps, drift_ppm. `jumps` counts the places where the
// tone does not continue: phase jumps between windows and glitch blocks of
// the block fit, a run of neighbouring ones as one.
WireResult analyse(std::span<const float> recorded, int rate, AnalyseOptions options = {});
WireResult analyse(std::span<const double> recorded, int rate, AnalyseOptions options = {});

}  // namespace zorvik::audio
