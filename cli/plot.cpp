// The response plot of the command-line host. The PNG follows the editor's plot (colours, grid,
// range rule, legend) so that a picture from the tool and a screenshot of the editor read alike;
// it is taller, since it stands alone rather than sharing a strip with other controls.
#include "cli/plot.h"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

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
