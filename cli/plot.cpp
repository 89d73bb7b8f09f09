// The response plot of the command-line host. The PNG follows the editor's plot (colours, grid,
// range rule, legend) so that a picture from the tool and a screenshot of the editor read alike;
// it is taller, since it stands alone rather than sharing a strip with other controls. Standing
// alone, it also has to say itself what the editor's heading says: the curves are relative to
// 1 kHz.
#include "cli/plot.h"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

#include "cli/text.h"
#include "gui/paint.h"
#include "gui/response_plot.h"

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

// The CRC-32 of PNG chunks (ISO 3309, polynomial 0xEDB88320, bit by bit: a title is short).
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void appendBigEndian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
}

// The PNG with an iTXt chunk "Title" (UTF-8, uncompressed) right after its header chunk, so that
// the file names what it shows wherever its picture is not looked at (a file manager, exiftool).
// Cairo writes the 8-byte signature and then IHDR, 25 bytes with its length and CRC.
std::string withTitle(const std::string& png, const std::string& title) {
  constexpr std::size_t kAfterHeader = 8 + 25;
  if (title.empty() || png.size() < kAfterHeader) return png;
  const std::string body = std::string("iTXtTitle") + '\0' + '\0' + '\0' + '\0' + '\0' + title;
  std::string chunk;
  appendBigEndian(chunk, static_cast<std::uint32_t>(body.size() - 4));
  chunk += body;
  appendBigEndian(chunk, crc32(body));
  return png.substr(0, kAfterHeader) + chunk + png.substr(kAfterHeader);
}

// The surface encoded as PNG in memory, titled, so that the file is written in one piece or not at all.
bool encodePng(cairo_surface_t* surface, const std::string& title, std::string& png, std::string& error) {
  cairo_status_t status = cairo_surface_status(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png_stream(surface, appendPng, &png);
  if (status != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot draw the plot: ") + cairo_status_to_string(status);
    return false;
  }
  png = withTitle(png, title);
  return true;
}

// Draws a picture kWidth wide and height high with paint and writes it to path as a PNG carrying
// the title as its Title text.
bool drawPng(const std::string& path, int height, const std::string& title, std::string& error,
             const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, height);
  cairo_t* cr = cairo_create(surface);
  paint(cr);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  std::string png;
  bool ok = status == CAIRO_STATUS_SUCCESS;
  if (!ok) error = std::string("cannot draw the plot: ") + cairo_status_to_string(status);
  ok = ok && encodePng(surface, title, png, error);
  cairo_surface_destroy(surface);
  return ok && writeWhole(path, png, error);
}

void draw(cairo_t* cr, const std::vector<double>& now, const std::vector<double>& ref, const std::string& title) {
  static const q3gui::PlotFrame frame{kLeft, kRight, kTop, kBottom, kBottom + 36};
  cairo_rectangle(cr, 0, 0, kWidth, kHeight);
  rgb(cr, kBackground);
  cairo_fill(cr);
  // A long title (a setting with many changes) is set smaller rather than run into the legend.
  if (!title.empty())
    text(cr, title.c_str(), kLeft, 22, LEFT, 13, true, kLegend, q3gui::legendStart(cr, frame) - 24 - kLeft);
  q3gui::drawResponsePlot(cr, frame, now, ref);
}

// ---- the family of curves ------------------------------------------------------------------------
// The editor draws two curves only; a family is drawn here with the editor's grid rules and
// colours, and a legend row of its own under the title.

constexpr int kFamilyHeight = 530;
// The legend row takes the place of the plot's top 28 px; the plot keeps the height of the
// two-curve one.
constexpr double kFamilyTop = kTop + 28, kFamilyBottom = kBottom + 28;
constexpr double kLegendBaseline = 50;

using namespace q3gui::plotstyle;

// The family's colours, first to last: blue, teal, green, yellow, orange. A curve between two of
// them mixes its neighbours, so that the order of the values reads from the colours alone.
Rgb familyColour(std::size_t i, std::size_t n) {
  static constexpr Rgb kStops[] = {{77, 163, 255}, {64, 206, 196}, {118, 212, 88}, {238, 204, 62}, {255, 122, 66}};
  constexpr double kLast = std::size(kStops) - 1;
  const double t = n < 2 ? 0.0 : kLast * static_cast<double>(i) / static_cast<double>(n - 1);
  const std::size_t k = std::min(static_cast<std::size_t>(t), std::size(kStops) - 2);
  const double f = t - static_cast<double>(k);
  auto mix = [f](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
  return {mix(kStops[k].r, kStops[k + 1].r), mix(kStops[k].g, kStops[k + 1].g), mix(kStops[k].b, kStops[k + 1].b)};
}

// The editor's range rule: 3 dB of air around every finite value, rounded out to 5 dB, never
// less than -25 .. +15 dB; level lines every 5 dB, every 10 dB (from lo) beyond a 60 dB span.
struct Range {
  double lo = -25, hi = 15, step = 5;
};

Range rangeOf(const std::vector<LabelledCurve>& curves, const std::vector<double>& ref) {
  double mn = INFINITY, mx = -INFINITY;
  auto take = [&](const std::vector<double>& c) {
    for (double v : c)
      if (std::isfinite(v)) mn = std::min(mn, v), mx = std::max(mx, v);
  };
  take(ref);
  for (const LabelledCurve& c : curves) take(c.db);
  Range r;
  if (mn <= mx) {
    r.lo = std::min(5 * std::floor((mn - 3) / 5), -25.0);
    r.hi = std::max(5 * std::ceil((mx + 3) / 5), 15.0);
  }
  r.step = r.hi - r.lo > 60 ? 10 : 5;
  return r;
}

struct Frame {
  double left, right, top, bottom;
  Range range;
  double x(double hz) const { return left + (right - left) * std::log(hz / 20) / std::log(1000.0); }
  double y(double db) const {
    return std::clamp(bottom - (db - range.lo) * (bottom - top) / (range.hi - range.lo), top, bottom);
  }
};

void line(cairo_t* cr, double x0, double y0, double x1, double y1, Rgb c, double width) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  rgb(cr, c);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
}

void drawGrid(cairo_t* cr, const Frame& f, const std::string& relativeTo) {
  for (double dec = 10; dec <= 10000; dec *= 10)
    for (int m = 1; m <= 9; ++m)
      if (m * dec >= 20 && m * dec <= 20000) line(cr, f.x(m * dec), f.top, f.x(m * dec), f.bottom, kMinor, 1);
  for (double db = f.range.lo; db <= f.range.hi + 1e-9; db += f.range.step) {
    const bool zero = std::fabs(db) < 1e-9;
    line(cr, f.left, f.y(db), f.right, f.y(db), zero ? kZero : kLevel, 1);
    char buf[16];
    std::snprintf(buf, sizeof buf, zero ? "0" : "%+.0f", db);
    text(cr, buf, f.left - 8, f.y(db) + 4, RIGHT, 12, false, kDim);
  }
  static const double kMajorHz[10] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  static const char* const kMajorName[10] = {"20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"};
  for (int i = 0; i < 10; ++i) {
    line(cr, f.x(kMajorHz[i]), f.top, f.x(kMajorHz[i]), f.bottom, kMajor, 1);
    text(cr, kMajorName[i], f.x(kMajorHz[i]), f.bottom + 17, CENTRE, 12, false, kDim);
  }
  text(cr, "Hz", (f.left + f.right) / 2, f.bottom + 36, CENTRE, 12, false, kDim);
  cairo_save(cr);
  cairo_translate(cr, 18, (f.top + f.bottom) / 2);
  cairo_rotate(cr, -PI / 2);
  text(cr, ("dB re " + relativeTo).c_str(), 0, 4, CENTRE, 12, false, kDim);
  cairo_restore(cr);
}

// A curve of n points at 20 x 1000^(m/(n-1)) Hz; a NaN reads as the bottom of the range.
void curve(cairo_t* cr, const Frame& f, const std::vector<double>& c, Rgb colour, double width, bool dashed) {
  const std::size_t n = c.size();
  cairo_new_path(cr);
  for (std::size_t m = 0; m < n; ++m) {
    const double x = f.left + (f.right - f.left) * static_cast<double>(m) / static_cast<double>(n - 1);
    const double y = f.y(std::isnan(c[m]) ? f.range.lo : c[m]);
    if (m == 0)
      cairo_move_to(cr, x, y);
    else
      cairo_line_to(cr, x, y);
  }
  rgb(cr, colour);
  cairo_set_line_width(cr, width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  if (dashed) cairo_set_dash(cr, kDash, 2, 0);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
}

// The legend row: "Control:", a sample line and the label of each curve, then the reference's
// dashed sample and name; set smaller as a whole when it would not fit the plot's width.
void drawFamilyLegend(cairo_t* cr, const std::string& control, const std::vector<LabelledCurve>& curves) {
  constexpr double kSample = 26, kAfterSample = 7, kAfterEntry = 20;
  auto advance = [cr](const std::string& s, bool bold) {
    font(cr, 12, bold);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
  };
  const std::string head = control + ":";
  double width = advance(head, true) + 12 + kSample + kAfterSample + advance(kRefName, false);
  for (const LabelledCurve& c : curves) width += kSample + kAfterSample + advance(c.label, false) + kAfterEntry;
  const double scale = std::min(1.0, (kRight - kLeft) / width);
  const double size = 12 * scale;
  double x = kLeft;
  const double y = kLegendBaseline;
  text(cr, head.c_str(), x, y, LEFT, size, true, kLegend);
  x += (advance(head, true) + 12) * scale;
  for (std::size_t i = 0; i < curves.size(); ++i) {
    line(cr, x, y - 4, x + kSample * scale, y - 4, familyColour(i, curves.size()), 3);
    x += (kSample + kAfterSample) * scale;
    text(cr, curves[i].label.c_str(), x, y, LEFT, size, false, kLegend);
    x += (advance(curves[i].label, false) + kAfterEntry) * scale;
  }
  cairo_set_dash(cr, kDash, 2, 0);
  line(cr, x, y - 4, x + kSample * scale, y - 4, kReference, 2);
  cairo_set_dash(cr, nullptr, 0, 0);
  text(cr, kRefName, x + (kSample + kAfterSample) * scale, y, LEFT, size, false, kLegend);
}

void drawFamily(cairo_t* cr, const Family& family, const std::string& title) {
  cairo_rectangle(cr, 0, 0, kWidth, kFamilyHeight);
  rgb(cr, kBackground);
  cairo_fill(cr);
  if (!title.empty()) text(cr, title.c_str(), kLeft, 22, LEFT, 13, true, kLegend, kRight - kLeft);
  const std::vector<LabelledCurve>& curves = family.curves;
  drawFamilyLegend(cr, family.control, curves);
  const Frame f{kLeft, kRight, kFamilyTop, kFamilyBottom, rangeOf(curves, family.reference)};
  drawGrid(cr, f, family.relativeTo);
  // The reference first, then the family from its first value to its last.
  curve(cr, f, family.reference, kReference, 2, true);
  for (std::size_t i = 0; i < curves.size(); ++i) curve(cr, f, curves[i].db, familyColour(i, curves.size()), 2.5, false);
}

// Why a family cannot be drawn, or empty when it can.
std::string familyProblem(const std::vector<LabelledCurve>& curves, const std::vector<double>& ref) {
  if (curves.empty() || curves.size() > kMaxFamilyCurves)
    return "a family has 1 to " + std::to_string(kMaxFamilyCurves) + " curves, not " + std::to_string(curves.size());
  if (ref.size() < 2) return "the curves need at least two points";
  for (const LabelledCurve& c : curves)
    if (c.db.size() != ref.size())
      return "the curves need the same number of points (" + c.label + " has " + std::to_string(c.db.size()) +
             ", the reference " + std::to_string(ref.size()) + ")";
  return {};
}

// A CSV field: as it is, or in double quotes with its quotes doubled when it holds a comma or quote.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string field(1, '"');
  field += replaced(s, "\"", "\"\"");
  field += '"';
  return field;
}

}  // namespace

bool writeResponsePng(const std::string& path, const std::vector<double>& now, const std::vector<double>& ref,
                      const std::string& title, std::string& error) {
  return drawPng(path, kHeight, title, error, [&](cairo_t* cr) { draw(cr, now, ref, title); });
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

namespace q3amp {

bool writeFamilyPng(const std::string& path, const Family& family, const std::string& title, std::string& error) {
  if (error = familyProblem(family.curves, family.reference); !error.empty()) return false;
  return drawPng(path, kFamilyHeight, title, error, [&](cairo_t* cr) { drawFamily(cr, family, title); });
}

bool writeFamilyCsv(const std::string& path, const Family& family, std::string& error) {
  const std::vector<LabelledCurve>& curves = family.curves;
  const std::vector<double>& ref = family.reference;
  if (error = familyProblem(curves, ref); !error.empty()) return false;
  const std::string unit = "dB re " + family.relativeTo + " at ";
  std::string csv = "frequency_hz";
  for (const LabelledCurve& c : curves) {
    csv += ',';
    csv += csvField(unit + family.control + " " + c.label);
  }
  csv += ',';
  csv += csvField(unit + "volume 5 with tone and EQ flat");
  csv += '\n';
  const std::size_t n = ref.size();
  for (std::size_t k = 0; k < n; ++k) {
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.6f", 20 * std::pow(1000.0, static_cast<double>(k) / static_cast<double>(n - 1)));
    csv += cell;
    for (const LabelledCurve& c : curves) {
      std::snprintf(cell, sizeof cell, ",%.6f", c.db[k]);
      csv += cell;
    }
    std::snprintf(cell, sizeof cell, ",%.6f\n", ref[k]);
    csv += cell;
  }
  return writeWhole(path, csv, error);
}

}  // namespace q3amp
