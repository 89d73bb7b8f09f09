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
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  std::string png;
  bool ok = status == CAIRO_STATUS_SUCCESS;
  if (!ok) error = std::string("cannot draw the plot: ") + cairo_status_to_string(status);
  ok = ok && encodePng(surface, title, png, error);
  cairo_surface_destroy(surface);
  return ok && writeWhole(path, png, error);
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
