// The response plot of the command-line host, as PNG in the editor's plot style or as CSV: the
// current setting against the neutral one, or a family of curves, one per value of one control.
// Every curve has 120 points at 20 x 1000^(k/119) Hz, in dB relative to its own level at 1 kHz.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace q3amp {

// Writes the two curves as a PNG of the editor's plot: log frequency axis 20 Hz to 20 kHz, dB
// grid whose range follows the curves, the current curve solid blue, the reference dashed grey,
// legend "current setting" and "volume 5, tone and EQ flat", and a title line, which the file
// also carries as its PNG "Title" text. False with a reason when it cannot be written.
bool writeResponsePng(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      const std::string& title, std::string& error);

// Writes "frequency_hz,current_db,reference_db" and one line per point with %.6f values.
bool writeResponseCsv(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      std::string& error);

// One curve of a family: what its legend says (a value as the plug-in shows it, "+2.5") and its
// values.
struct LabelledCurve {
  std::string label;
  std::vector<double> db;
};

// The most curves of a family: beyond that the colours of neighbours no longer tell apart.
inline constexpr std::size_t kMaxFamilyCurves = 9;

// One control's curves over its range, the neutral setting's for comparison, and the frequency
// where every curve reads 0 dB as the text says it ("1 kHz").
struct Family {
  std::string control;  // the control's name, "Bass"
  std::vector<LabelledCurve> curves;
  std::vector<double> reference;
  std::string relativeTo = "1 kHz";
};

// Writes a family as a PNG in the same style: the title line, a legend row (the control's name,
// each curve's colour and label, the reference), the grid whose range follows all the curves,
// the level axis named "dB re" the family's frequency, the reference dashed grey and the curves in
// colours running from blue (the first) through green to orange (the last). At most
// kMaxFamilyCurves curves, each of the reference's length.
bool writeFamilyPng(const std::string& path, const Family& family, const std::string& title, std::string& error);

// Writes "frequency_hz", a column "dB re 1 kHz at CONTROL LABEL" per curve and "dB re 1 kHz at
// volume 5 with tone and EQ flat" (with the family's frequency), then one line per point with
// %.6f values (a heading that holds a comma or a quote is quoted as CSV quotes it).
bool writeFamilyCsv(const std::string& path, const Family& family, std::string& error);

}  // namespace q3amp
