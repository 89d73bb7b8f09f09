// The plots of docs/manual.md must be what tools/manual_plots.sh makes today: runs the script into
// a folder of its own and compares every file with the committed one, so a change of the
// amplifier, of q3amp's plot or of the script whose plots were not made anew fails the suite.
//
//   manual_plots_test Q3AMP SCRIPT COMMITTED_FOLDER
//
// Exit 0 when all match, 1 when one does not (each difference named), 77 (skipped) when Q3AMP is
// not built. What is compared, and why it holds on this Debian machine and still catches a stale
// plot:
// - the set of files: a plot the script no longer makes, or one it makes that was not committed;
// - each CSV: the same headings (the controls' names and value texts) and every number within
//   0.005 dB. The numbers are double arithmetic printed with six decimals; a build with other
//   optimisation (the sanitizer builds) may differ in the last bits, far below that, while a
//   changed circuit moves a curve by far more, and a pixel of the plot is 0.1 dB;
// - each PNG by its decoded pixels, not its bytes: the bytes depend on the zlib and libpng
//   versions behind cairo's encoder, the pixels only on cairo, pixman and the font (DejaVu Sans
//   from fonts-dejavu-core, which fontconfig picks for "Sans" where it is installed). A pixel
//   counts as different when a channel moves by more than 24 of 255, and up to 0.01 % of the
//   pixels may: the anti-aliased edge of a curve that moved by a last bit changes by a few levels,
//   a changed label or curve changes hundreds of pixels by far more.
#include <cairo.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kDbTolerance = 0.005;
constexpr int kChannelTolerance = 24;
constexpr double kPixelShare = 1e-4;

std::set<std::string> plotFiles(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".png" || ext == ".csv") names.insert(e.path().filename().string());
  }
  return names;
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The numbers of a CSV line, after its headings (the first line).
std::vector<double> numbers(const std::string& line) {
  std::vector<double> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(std::strtod(cell.c_str(), nullptr));
  return out;
}

// Why two CSVs differ, or empty.
std::string csvDifference(const fs::path& want, const fs::path& have) {
  const std::vector<std::string> a = lines(want), b = lines(have);
  if (a.empty() || b.empty() || a[0] != b[0]) return "the headings differ";
  if (a.size() != b.size()) return std::to_string(a.size()) + " lines made, " + std::to_string(b.size()) + " committed";
  double worst = 0;
  std::string where;
  for (std::size_t k = 1; k < a.size(); ++k) {
    const std::vector<double> x = numbers(a[k]), y = numbers(b[k]);
    if (x.size() != y.size()) return "line " + std::to_string(k + 1) + " has another number of cells";
    for (std::size_t c = 0; c < x.size(); ++c)
      if (!(std::fabs(x[c] - y[c]) <= worst)) {
        worst = std::fabs(x[c] - y[c]);
        where = "line " + std::to_string(k + 1) + ", column " + std::to_string(c + 1);
      }
  }
  if (worst <= kDbTolerance) return {};
  char buf[160];
  std::snprintf(buf, sizeof buf, "a value moved by %.4f dB (%s)", worst, where.c_str());
  return buf;
}

// Why two PNGs differ, or empty.
std::string pngDifference(const fs::path& want, const fs::path& have) {
  cairo_surface_t* a = cairo_image_surface_create_from_png(want.c_str());
  cairo_surface_t* b = cairo_image_surface_create_from_png(have.c_str());
  std::string why;
  if (cairo_surface_status(a) != CAIRO_STATUS_SUCCESS || cairo_surface_status(b) != CAIRO_STATUS_SUCCESS) {
    why = "not a PNG cairo reads";
  } else if (cairo_image_surface_get_width(a) != cairo_image_surface_get_width(b) ||
             cairo_image_surface_get_height(a) != cairo_image_surface_get_height(b)) {
    why = "the sizes differ";
  } else {
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
    const unsigned char* pa = cairo_image_surface_get_data(a);
    const unsigned char* pb = cairo_image_surface_get_data(b);
    long differing = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto u = reinterpret_cast<const std::uint32_t*>(pa + y * sa)[x];
        const auto v = reinterpret_cast<const std::uint32_t*>(pb + y * sb)[x];
        for (int shift : {0, 8, 16})
          if (std::abs(int(u >> shift & 255) - int(v >> shift & 255)) > kChannelTolerance) {
            ++differing;
            break;
          }
      }
    if (differing > kPixelShare * w * h) why = std::to_string(differing) + " pixels differ";
  }
  cairo_surface_destroy(a);
  cairo_surface_destroy(b);
  return why;
}

int runScript(const std::string& q3amp, const std::string& script, const fs::path& out) {
  std::vector<std::string> args{"bash", script, out.string()};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"Q3AMP=" + q3amp};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("Q3AMP=", 0) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: manual_plots_test Q3AMP SCRIPT COMMITTED_FOLDER\n");
    return 2;
  }
  const std::string q3amp = argv[1], script = argv[2];
  const fs::path committed = argv[3];
  if (q3amp.empty() || ::access(q3amp.c_str(), X_OK) != 0) {
    std::printf("SKIPPED: q3amp is not built (%s)\n", q3amp.empty() ? "no target" : q3amp.c_str());
    return 77;
  }
  std::string t = (fs::temp_directory_path() / "manual_plots_XXXXXX").string();
  if (!::mkdtemp(t.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path fresh = t;
  int failures = 0;
  if (const int rc = runScript(q3amp, script, fresh); rc != 0) {
    std::printf("FAILED: %s ended with status %d\n", script.c_str(), rc);
    failures = 1;
  } else {
    const std::set<std::string> made = plotFiles(fresh), have = plotFiles(committed);
    for (const std::string& f : made)
      if (!have.count(f)) std::printf("FAILED: %s is made but not committed\n", f.c_str()), ++failures;
    for (const std::string& f : have)
      if (!made.count(f)) std::printf("FAILED: %s is committed but no longer made\n", f.c_str()), ++failures;
    for (const std::string& f : made) {
      if (!have.count(f)) continue;
      const std::string why = fs::path(f).extension() == ".csv" ? csvDifference(fresh / f, committed / f)
                                                                 : pngDifference(fresh / f, committed / f);
      if (!why.empty()) std::printf("FAILED: %s: %s\n", f.c_str(), why.c_str()), ++failures;
    }
    if (failures == 0) std::printf("the %zu plots in %s are what %s makes\n", have.size(), committed.c_str(), script.c_str());
  }
  if (failures > 0) std::printf("make them anew and commit them:  bash tools/manual_plots.sh\n");
  std::error_code ec;
  fs::remove_all(fresh, ec);
  return failures == 0 ? 0 : 1;
}
