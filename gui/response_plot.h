// The small-signal response plot as the editor draws it, shared with the command-line host's PNG:
// the log frequency axis from 20 Hz to 20 kHz, the dB grid whose range follows the curves, the
// reference curve dashed grey, the current one solid blue, and the legend. Needs only cairo.
#pragma once

#include <cairo.h>

#include <vector>

#include "gui/paint.h"

namespace q3gui {

// The plot's colours, dash and reference name, which the command-line host's family plot shares.
namespace plotstyle {
inline constexpr paint::Rgb kDim{154, 158, 166};
inline constexpr paint::Rgb kReference{141, 145, 154};
inline constexpr paint::Rgb kMinor{35, 38, 43};
inline constexpr paint::Rgb kLevel{42, 45, 51};
inline constexpr paint::Rgb kZero{90, 94, 102};
inline constexpr paint::Rgb kMajor{58, 62, 70};
inline constexpr double kDash[2] = {8, 6};
inline constexpr const char* kRefName = "volume 5, tone and EQ flat";
}  // namespace plotstyle

// Where the plot lies in the context's user space.
struct PlotFrame {
  double left, right;  // x of 20 Hz and of 20 kHz
  double top, bottom;  // y of the range's top and bottom
  double hzBaseline;   // baseline of the axis name "Hz"
};

// Draws grid, labels, both curves (each empty or of at least two points, 20 x 1000^(m/(n-1)) Hz,
// dB) and the legend above the frame's right end. Background and title are the caller's.
void drawResponsePlot(cairo_t* cr, const PlotFrame& f, const std::vector<double>& now,
                      const std::vector<double>& ref);

// x where the legend begins, so a title can be kept clear of it.
double legendStart(cairo_t* cr, const PlotFrame& f);

}  // namespace q3gui
