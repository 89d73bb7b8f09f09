// The response plot of the command-line host, as PNG in the editor's plot style or as CSV.
#pragma once

#include <string>
#include <vector>

namespace q3amp {

// Writes the two curves (120 points each at 20 x 1000^(k/119) Hz, dB re 1 kHz) as a PNG of the
// editor's plot: log frequency axis 20 Hz to 20 kHz, dB grid whose range follows the curves, the
// current curve solid blue, the reference dashed grey, legend "current setting" and
// "volume 5, tone and EQ flat", and a title line, which the file also carries as its PNG "Title"
// text. False with a reason when it cannot be written.
bool writeResponsePng(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      const std::string& title, std::string& error);

// Writes "frequency_hz,current_db,reference_db" and one line per point with %.6f values.
bool writeResponseCsv(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      std::string& error);

}  // namespace q3amp
