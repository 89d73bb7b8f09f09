// Audio files of the command-line host, through libsndfile: an input file read whole or one channel
// of it, the format an output takes from its input and its extension, and an output file written into
// a PendingFile (so it appears complete or not at all), byte for byte the same for the same render.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/status.h"

namespace q3amp {

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

// The format OUT is written in: the container its extension names (.wav .flac .ogg .opus .mp3 .aiff
// .caf .w64 .rf64 .au and every other one libsndfile writes), in IN's sample encoding where the
// container takes it, else 24-bit PCM (Vorbis for .ogg, Opus for .opus, MPEG layer III for .mp3);
// IN's own format when OUT has no extension. Usage for an extension that names no format it can
// write (the message lists those); failure when the container cannot hold this rate and channels.
Status outputFormat(int inFormat, const std::string& out, int channels, int rate, int& format);
// The extensions outputFormat takes, space-separated, the common ones first.
std::string writableExtensions();
// Whether a format stores floating-point samples, which hold values beyond full scale.
bool holdsFloats(int format);

// An audio file being read: all its channels interleaved, or one of them alone.
class SoundIn {
 public:
  // False with "cannot read PATH: why" (the system's reason when there is one, else libsndfile's).
  Status open(const std::string& path);
  // Rate, channels, frames and format as libsndfile reports them.
  const SF_INFO& info() const { return info_; }
  // Reads only channel (1-based) from now on; 0 reads all channels.
  void pick(int channel) { channel_ = channel; }
  // Reads up to n frames into buf; the count read, 0 at the end, -1 when a frame does not decode
  // (a damaged FLAC, say), with libsndfile's reason in error.
  int64_t read(float* buf, int64_t n, std::string& error);

 private:
  int64_t readFrames(float* buf, int64_t n, std::string& error);
  SndFile f_;
  SF_INFO info_{};
  int channel_ = 0;
  std::vector<float> all_;  // the frames of every channel, when one is picked
};

// An audio file being written into a PendingFile.
class SoundOut {
 public:
  Status open(const PendingFile& file, int format, int channels, int rate);
  // False with "cannot write NAME: why".
  bool write(const float* buf, int64_t n, std::string& error);
  // Closes the file; the PendingFile's commit then makes it appear.
  Status close();

 private:
  SndFile f_;
  std::string name_;
  std::string path_;
  bool ogg_ = false;
};

}  // namespace q3amp
