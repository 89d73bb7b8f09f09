// `q3amp demo`: the synthesised bass line through the plug-in session at a setting that shows the
// amplifier off well (or a preset), into a mono file (24-bit WAV, or the format its extension names),
// with what was rendered, the levels that went in and came out, and whether it clipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/levels.h"
#include "cli/status.h"

namespace q3amp {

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
  bool floatFile = false;  // written as floats, which keep samples beyond full scale
};
Status renderDemo(const DemoJob& job, DemoReport& report);

// The report on stdout: what was rendered at which setting, the levels, and where it went.
void printDemoReport(const DemoJob& job, const DemoReport& report);

}  // namespace q3amp
