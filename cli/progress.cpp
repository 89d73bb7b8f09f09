// The progress bar of the command-line host.
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace q3amp {

// A total of zero or less also turns the bar off, so update() never divides by zero.
Progress::Progress(bool enabled, double rate, int64_t total) : enabled_(enabled && total > 0), rate_(rate), total_(total) {}

Progress::~Progress() {
  if (shown_) std::fputc('\n', stderr);
}

void Progress::update(int64_t done) {
  if (!enabled_) return;
  const double elapsed = seconds(Clock::now() - start_);
  const double fraction = std::min(1.0, double(done) / double(total_));
  if (!shown_) {
    // Shown once the whole render looks like taking more than about a second.
    if (elapsed < 0.3 || fraction <= 0.0 || elapsed / fraction < 1.0 || fraction >= 1.0) return;
    shown_ = true;
  } else if (done < total_ && seconds(Clock::now() - last_) < 0.1) {
    // The last call, with done at total_, skips this limit, so a bar already on screen ends at 100
    // %.
    return;
  }
  last_ = Clock::now();
  constexpr int kWidth = 30;
  // With 96000 of 480000 frames done at 48000 Hz after 0.5 s, 6 of the 30 cells fill, the speed is
  // 4.0x and 2 s are left.
  const int filled = static_cast<int>(fraction * kWidth);
  const double speed = elapsed > 0.0 ? double(done) / rate_ / elapsed : 0.0;
  const double left = speed > 0.0 ? double(total_ - done) / rate_ / speed : 0.0;
  const long s = std::lround(left);
  // The carriage return redraws the same line, and the trailing spaces cover the end of a longer
  // earlier text.
  std::fprintf(stderr, "\r[%s%s] %3d %%  %.1fx real time  %ld:%02ld left  ", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), static_cast<int>(fraction * 100.0), speed, s / 60, s % 60);
  std::fflush(stderr);
}

}  // namespace q3amp
