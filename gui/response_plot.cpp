// The response plot's grid, curves and legend.
#include "gui/response_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gui/paint.h"

namespace q3gui {

namespace {

using namespace paint;
using namespace plotstyle;

constexpr Rgb kLegend{200, 204, 212};
constexpr Rgb kCurrent{77, 163, 255};
const char* const kNowName = "current setting";

double xOf(const PlotFrame& f, double hz) { return f.left + (f.right - f.left) * std::log(hz / 20) / std::log(1000.0); }

// x where the reference's legend entry starts: its text ends at the frame's right edge.
double legendRefX(cairo_t* cr, const PlotFrame& f) {
  font(cr, 12, false);
  cairo_text_extents_t e;
  cairo_text_extents(cr, kRefName, &e);
  return f.right - e.x_advance;
}

// A curve's path: point m of n at 20 x 1000^(m/(n-1)) Hz; a NaN reads as the bottom of the range
// and anything outside the range is held at its edge.
void curvePath(cairo_t* cr, const PlotFrame& f, const std::vector<double>& c, double lo, double span) {
  const std::size_t n = c.size();
  cairo_new_path(cr);
  for (std::size_t m = 0; m < n; ++m) {
    const double x = f.left + (f.right - f.left) * static_cast<double>(m) / static_cast<double>(n - 1);
    const double v = std::isnan(c[m]) ? lo : c[m];
    const double y = std::clamp(f.bottom - (v - lo) * (f.bottom - f.top) / span, f.top, f.bottom);
    if (m == 0)
      cairo_move_to(cr, x, y);
    else
      cairo_line_to(cr, x, y);
  }
}

void vertical(cairo_t* cr, const PlotFrame& f, double x, Rgb c) {
  cairo_move_to(cr, x, f.top);
  cairo_line_to(cr, x, f.bottom);
  rgb(cr, c);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

}  // namespace

double legendStart(cairo_t* cr, const PlotFrame& f) {
  const double xR = legendRefX(cr, f);
  cairo_text_extents_t e;
  cairo_text_extents(cr, kNowName, &e);
  return xR - 44 - e.x_advance - 40;
}

void drawResponsePlot(cairo_t* cr, const PlotFrame& f, const std::vector<double>& now,
                      const std::vector<double>& ref) {
  // The range grows in 5 dB steps to keep 3 dB of air around the curves, but never shrinks below
  // -25 .. +15 dB, so small changes of the setting do not make the grid jump.
  double lo = -25, hi = 15;
  bool any = false;
  double mn = 0, mx = 0;
  for (const auto* c : {&now, &ref})
    for (double v : *c) {
      if (!std::isfinite(v)) continue;
      if (!any) mn = mx = v;
      mn = std::min(mn, v);
      mx = std::max(mx, v);
      any = true;
    }
  if (any) {
    lo = std::min(5 * std::floor((mn - 3) / 5), -25.0);
    hi = std::max(5 * std::ceil((mx + 3) / 5), 15.0);
  }
  const double span = hi - lo;
  const double step = span > 60 ? 10 : 5;
  auto yOf = [&](double db) { return f.bottom - (db - lo) * (f.bottom - f.top) / span; };

  for (double dec = 10; dec <= 10000; dec *= 10)
    for (int m = 1; m <= 9; ++m) {
      const double hz = m * dec;
      if (hz < 20) continue;
      if (hz > 20000) break;
      vertical(cr, f, xOf(f, hz), kMinor);
    }

  // Level lines from lo upwards: with a 10 dB step from an odd multiple of 5 there is no 0 dB line.
  cairo_set_line_width(cr, 1);
  for (double db = lo; db <= hi + 1e-9; db += step) {
    const bool zero = std::fabs(db) < 1e-9;
    cairo_move_to(cr, f.left, yOf(db));
    cairo_line_to(cr, f.right, yOf(db));
    rgb(cr, zero ? kZero : kLevel);
    cairo_stroke(cr);
    char buf[16];
    if (zero)
      std::snprintf(buf, sizeof buf, "0");
    else
      std::snprintf(buf, sizeof buf, "%+.0f", db);
    text(cr, buf, f.left - 8, yOf(db) + 4, RIGHT, 12, false, kDim);
  }

  static const double kMajorHz[10] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  static const char* const kMajorName[10] = {"20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"};
  for (int i = 0; i < 10; ++i) {
    vertical(cr, f, xOf(f, kMajorHz[i]), kMajor);
    text(cr, kMajorName[i], xOf(f, kMajorHz[i]), f.bottom + 17, CENTRE, 12, false, kDim);
  }

  text(cr, "Hz", (f.left + f.right) / 2, f.hzBaseline, CENTRE, 12, false, kDim);
  cairo_save(cr);
  cairo_translate(cr, 18, (f.top + f.bottom) / 2);
  cairo_rotate(cr, -PI / 2);
  text(cr, "dB", 0, 4, CENTRE, 12, false, kDim);
  cairo_restore(cr);

  // The reference first, so that where the curves coincide the current setting stays visible.
  if (ref.size() >= 2) {
    curvePath(cr, f, ref, lo, span);
    rgb(cr, kReference);
    cairo_set_line_width(cr, 2);
    cairo_set_dash(cr, kDash, 2, 0);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  if (now.size() >= 2) {
    curvePath(cr, f, now, lo, span);
    rgb(cr, kCurrent);
    cairo_set_line_width(cr, 3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  }

  // The legend, right-aligned to the plot's right edge.
  const double xR = legendRefX(cr, f);
  const double xC = legendStart(cr, f);
  cairo_move_to(cr, xC, 18);
  cairo_line_to(cr, xC + 30, 18);
  rgb(cr, kCurrent);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);
  text(cr, kNowName, xC + 38, 22, LEFT, 12, false, kLegend);
  cairo_move_to(cr, xR - 38, 18);
  cairo_line_to(cr, xR - 8, 18);
  rgb(cr, kReference);
  cairo_set_line_width(cr, 2);
  cairo_set_dash(cr, kDash, 2, 0);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
  text(cr, kRefName, xR, 22, LEFT, 12, false, kLegend);
}

}  // namespace q3gui
