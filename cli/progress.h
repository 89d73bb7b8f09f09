// The progress bar of the command-line host: "[#########...........]  42 %  21.3x real time  0:03 left"
// on stderr, for renders that take more than about a second, redrawn at most ten times a second, with
// a final newline once shown.
#pragma once

#include <chrono>
#include <cstdint>

namespace q3amp {

class Progress {
 public:
  // rate: frames per second of the audio; total: frames the render will run, <= 0 when unknown
  // (no bar then, as when not enabled).
  Progress(bool enabled, double rate, int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done: frames rendered so far.
  void update(int64_t done);

 private:
  using Clock = std::chrono::steady_clock;
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  bool enabled_;
  bool shown_ = false;
  double rate_;
  int64_t total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

}  // namespace q3amp
