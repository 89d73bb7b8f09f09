// The response plot of the command-line host. The PNG follows the editor's plot (colours, grid,
// range rule, legend) so that a picture from the tool and a screenshot of the editor read alike;
// it is taller, since it stands alone rather than sharing a strip with other controls.
#include "host/q3amp_plot.h"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gui/paint.h"

namespace q3amp {
namespace {

using namespace q3gui::paint;

constexpr int kWidth = 1200;
constexpr int kHeight = 500;
// The plot area: 58 px on the left hold the level labels and the rotated "dB", the space below
// the frequency labels and "Hz", the space above the title and the legend.
constexpr double kLeft = 58, kRight = 1182, kTop = 40, kBottom = 450;

constexpr Rgb kBackground{20, 22, 26};
constexpr Rgb kLegend{200, 204, 212};
constexpr Rgb kDim{154, 158, 166};
constexpr Rgb kReference{141, 145, 154};
constexpr Rgb kCurrent{77, 163, 255};
constexpr Rgb kMinor{35, 38, 43};
constexpr Rgb kLevel{42, 45, 51};
constexpr Rgb kZero{90, 94, 102};
constexpr Rgb kMajor{58, 62, 70};

double xOf(double f) { return kLeft + (kRight - kLeft) * std::log(f / 20) / std::log(1000.0); }

// Writes bytes to path whole or not at all: into a temporary file beside it, renamed over path
// once everything is on disk, so neither a failure nor an interruption leaves a truncated file
// (or destroys a good one that was there).
bool writeWhole(const std::string& path, const std::string& bytes, std::string& error) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A curve's path over the plot: point m of n at 20 x 1000^(m/(n-1)) Hz; a NaN reads as the
// bottom of the range and anything outside the range is held at its edge, as in the editor.
void curvePath(cairo_t* cr, const std::vector<double>& c, double lo, double span) {
  const std::size_t n = c.size();
  cairo_new_path(cr);
  for (std::size_t m = 0; m < n; ++m) {
    const double x = kLeft + (kRight - kLeft) * static_cast<double>(m) / static_cast<double>(n - 1);
    const double v = std::isnan(c[m]) ? lo : c[m];
    const double y = std::clamp(kBottom - (v - lo) * (kBottom - kTop) / span, kTop, kBottom);
    if (m == 0)
      cairo_move_to(cr, x, y);
    else
      cairo_line_to(cr, x, y);
  }
}

const char* const kRefName = "volume 5, tone and EQ flat";
const char* const kNowName = "current setting";

// Where the legend's two entries start: the reference's text ends at the plot's right edge.
double legendRefX(cairo_t* cr) {
  font(cr, 12, false);
  cairo_text_extents_t e;
  cairo_text_extents(cr, kRefName, &e);
  return kRight - e.x_advance;
}
double legendNowX(cairo_t* cr) {
  const double xR = legendRefX(cr);
  cairo_text_extents_t e;
  cairo_text_extents(cr, kNowName, &e);
  return xR - 44 - e.x_advance - 40;
}

void draw(cairo_t* cr, const std::vector<double>& now, const std::vector<double>& ref, const std::string& title) {
  static const double kDash[2] = {8, 6};
  cairo_rectangle(cr, 0, 0, kWidth, kHeight);
  rgb(cr, kBackground);
  cairo_fill(cr);
  // A long title (a setting with many changes) is set smaller rather than run into the legend.
  if (!title.empty()) text(cr, title.c_str(), kLeft, 22, LEFT, 13, true, kLegend, legendNowX(cr) - 24 - kLeft);

  // The range grows in 5 dB steps to keep 3 dB of air around the curves, but never shrinks below
  // -25 .. +15 dB, so that similar settings get the same grid and read alike side by side.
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
  auto yOf = [&](double db) { return kBottom - (db - lo) * (kBottom - kTop) / span; };

  cairo_set_line_width(cr, 1);
  for (double dec = 10; dec <= 10000; dec *= 10)
    for (int m = 1; m <= 9; ++m) {
      const double f = m * dec;
      if (f < 20) continue;
      if (f > 20000) break;
      cairo_move_to(cr, xOf(f), kTop);
      cairo_line_to(cr, xOf(f), kBottom);
      rgb(cr, kMinor);
      cairo_stroke(cr);
    }

  // Level lines from lo upwards: with a 10 dB step from an odd multiple of 5 there is no 0 dB
  // line, which is what the editor shows too.
  for (double db = lo; db <= hi + 1e-9; db += step) {
    const bool zero = std::fabs(db) < 1e-9;
    cairo_move_to(cr, kLeft, yOf(db));
    cairo_line_to(cr, kRight, yOf(db));
    rgb(cr, zero ? kZero : kLevel);
    cairo_stroke(cr);
    char buf[16];
    if (zero)
      std::snprintf(buf, sizeof buf, "0");
    else
      std::snprintf(buf, sizeof buf, "%+.0f", db);
    text(cr, buf, kLeft - 8, yOf(db) + 4, RIGHT, 12, false, kDim);
  }

  static const double kMajorHz[10] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  static const char* const kMajorName[10] = {"20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"};
  for (int i = 0; i < 10; ++i) {
    cairo_move_to(cr, xOf(kMajorHz[i]), kTop);
    cairo_line_to(cr, xOf(kMajorHz[i]), kBottom);
    rgb(cr, kMajor);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    text(cr, kMajorName[i], xOf(kMajorHz[i]), kBottom + 17, CENTRE, 12, false, kDim);
  }

  text(cr, "Hz", (kLeft + kRight) / 2, kBottom + 36, CENTRE, 12, false, kDim);
  cairo_save(cr);
  cairo_translate(cr, 18, (kTop + kBottom) / 2);
  cairo_rotate(cr, -PI / 2);
  text(cr, "dB", 0, 4, CENTRE, 12, false, kDim);
  cairo_restore(cr);

  // The reference first, so that where the curves coincide the current setting stays visible.
  if (ref.size() >= 2) {
    curvePath(cr, ref, lo, span);
    rgb(cr, kReference);
    cairo_set_line_width(cr, 2);
    cairo_set_dash(cr, kDash, 2, 0);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  if (now.size() >= 2) {
    curvePath(cr, now, lo, span);
    rgb(cr, kCurrent);
    cairo_set_line_width(cr, 3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  }

  // Legend, right-aligned to the plot's right edge.
  const double xR = legendRefX(cr);
  const double xC = legendNowX(cr);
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

}  // namespace

bool writeResponsePng(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      const std::string& title, std::string& error) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  draw(cr, now, ref, title);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  // The PNG is encoded in memory first, so that the file is written in one piece or not at all.
  std::string png;
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png_stream(surface, appendPng, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot draw the plot: ") + cairo_status_to_string(status);
    return false;
  }
  return writeWhole(path, png, error);
}

bool writeResponseCsv(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      std::string& error) {
  if (now.size() != ref.size() || now.size() < 2) {
    error = "the two curves need the same number of points, at least two (have " + std::to_string(now.size()) +
            " and " + std::to_string(ref.size()) + ")";
    return false;
  }
  std::string csv = "frequency_hz,current_db,reference_db\n";
  const std::size_t n = now.size();
  for (std::size_t k = 0; k < n; ++k) {
    const double f = 20 * std::pow(1000.0, static_cast<double>(k) / static_cast<double>(n - 1));
    char line[128];
    std::snprintf(line, sizeof line, "%.6f,%.6f,%.6f\n", f, now[k], ref[k]);
    csv += line;
  }
  return writeWhole(path, csv, error);
}

}  // namespace q3amp
