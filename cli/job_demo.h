// `q3amp demo`: the synthesised bass line through the plug-in session at a setting that shows the
// amplifier off (or a factory preset), into a 24-bit mono WAV file, with what was rendered and the
// levels that went in and came out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/status.h"

namespace q3amp {

// Peak and RMS of a stream of samples, and how many reached full scale.
struct Levels {
  double peak = 0.0;
  double sumSquares = 0.0;
  int64_t samples = 0;
  int64_t fullScale = 0;  // |x| at or above the largest 24-bit code
  void add(const float* x, int64_t n);
  double peakDb() const;
  double rmsDb() const;
};

struct DemoJob {
  std::string out;
  std::string preset;  // a factory preset in place of the demo's own setting
  std::vector<std::string> sets;
  std::string ir;
  std::string plugin;
  bool quiet = false;
};
struct DemoReport {
  double seconds = 0.0;
  double rate = 0.0;
  std::string setting;  // the plug-in's texts of the parameters away from their defaults
  Levels in;
  Levels out;
  std::string path;    // absolute path of the written file
  std::string plugin;  // the module file played through
};
Status renderDemo(const DemoJob& job, DemoReport& report);

// The report on stdout: what was rendered at which setting, the levels, and where it went.
void printDemoReport(const DemoJob& job, const DemoReport& report);

}  // namespace q3amp
