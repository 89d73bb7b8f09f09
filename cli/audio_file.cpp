// Audio files of the command-line host, through libsndfile.
#include "cli/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/text.h"

namespace q3amp {

namespace {

// What an output's extension asks for: a container and, for the lossy ones, the encoding they
// exist for (0: the input's encoding where the container takes it).
struct Kind {
  std::string ext;
  int container;
  int encoding;
};

// The names people give files, first, then every other container libsndfile writes, under the
// extension libsndfile gives it.
const std::vector<Kind>& writableKinds() {
  static const std::vector<Kind> kinds = [] {
    std::vector<Kind> k = {
        {"wav", SF_FORMAT_WAV, 0},    {"flac", SF_FORMAT_FLAC, 0},  {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},                   {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
        {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},          {"aiff", SF_FORMAT_AIFF, 0},
        {"aif", SF_FORMAT_AIFF, 0},   {"caf", SF_FORMAT_CAF, 0},    {"w64", SF_FORMAT_W64, 0},
        {"rf64", SF_FORMAT_RF64, 0},  {"au", SF_FORMAT_AU, 0},      {"snd", SF_FORMAT_AU, 0},
    };
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
      SF_FORMAT_INFO info{};
      info.format = i;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || !info.extension) continue;
      const std::string ext = info.extension;
      bool known = false;
      for (const Kind& x : k) known = known || x.ext == ext;
      if (!known) k.push_back({ext, info.format & SF_FORMAT_TYPEMASK, 0});
    }
    return k;
  }();
  return kinds;
}

// libsndfile's last error on f (on the last sf_open when null) as the end of a message: without
// the "Error : " some of its texts begin with and the final full stop.
std::string sndfileReason(SNDFILE* f) {
  std::string why = sf_strerror(f);
  if (why.rfind("Error : ", 0) == 0) why.erase(0, 8);
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  return why;
}

// Why libsndfile could not open path: the system's reason when there is one (no such file, no
// permission), else libsndfile's ("Format not recognised").
std::string whyUnreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::strerror(errno);
  struct stat st{};
  const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (dir) return std::strerror(EISDIR);
  return sndfileReason(nullptr);
}

// Ogg streams carry a serial number that libsndfile draws from the clock. The same render must
// give the same bytes, so every page of a finished Ogg file gets one fixed serial and its
// checksum again.
bool fixOggSerial(const std::string& path) {
  constexpr uint32_t kSerial = 0x51335033;
  std::string data, error;
  if (!readWholeFile(path, SIZE_MAX, data, error)) return false;
  auto crc = [](const unsigned char* p, size_t n) {
    static uint32_t table[256];
    if (table[1] == 0)
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
        table[i] = r;
      }
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) c = (c << 8) ^ table[((c >> 24) ^ p[i]) & 0xff];
    return c;
  };
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  size_t at = 0;
  while (at + 27 <= data.size() && data.compare(at, 4, "OggS") == 0) {
    const size_t segments = bytes[at + 26];
    if (at + 27 + segments > data.size()) return false;
    size_t body = 0;
    for (size_t k = 0; k < segments; ++k) body += bytes[at + 27 + k];
    const size_t size = 27 + segments + body;
    if (at + size > data.size()) return false;
    for (int k = 0; k < 4; ++k) bytes[at + 14 + k] = static_cast<unsigned char>(kSerial >> (8 * k));
    std::memset(bytes + at + 22, 0, 4);
    const uint32_t c = crc(bytes + at, size);
    for (int k = 0; k < 4; ++k) bytes[at + 22 + k] = static_cast<unsigned char>(c >> (8 * k));
    at += size;
  }
  if (at != data.size()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace

std::string writableExtensions() {
  std::string list;
  for (const Kind& k : writableKinds()) list += (list.empty() ? "" : " ") + k.ext;
  return list;
}

Status outputFormat(int inFormat, const std::string& out, int channels, int rate, int& format) {
  auto fits = [&](int f) {
    SF_INFO i{};
    i.samplerate = rate;
    i.channels = channels;
    i.format = f;
    return sf_format_check(&i) != 0;
  };
  format = 0;
  const std::string ext = extensionOf(out);
  if (ext.empty()) {
    // No extension: the input's format as it is.
    if (fits(inFormat)) format = inFormat;
  } else {
    const Kind* kind = nullptr;
    for (const Kind& k : writableKinds())
      if (k.ext == ext) kind = &k;
    if (!kind)
      return Status::usage("cannot write ." + ext + " files; OUT may end in " + writableExtensions());
    const int encodings[] = {kind->encoding, inFormat & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                             SF_FORMAT_FLOAT};
    for (int e : encodings)
      if (e != 0 && !format && fits(kind->container | e)) format = kind->container | e;
  }
  if (format == 0)
    return Status::failure("cannot write " + out + ": libsndfile has no such format for " + std::to_string(channels) +
                           (channels == 1 ? " channel" : " channels") + " at " + std::to_string(rate) + " Hz");
  return {};
}

bool holdsFloats(int format) {
  const int e = format & SF_FORMAT_SUBMASK;
  return e == SF_FORMAT_FLOAT || e == SF_FORMAT_DOUBLE;
}

Status SoundIn::open(const std::string& path) {
  f_.reset(sf_open(path.c_str(), SFM_READ, &info_));
  if (!f_) return Status::failure("cannot read " + path + ": " + whyUnreadable(path));
  return {};
}

// A frame that does not decode (a damaged FLAC, say) ends a read early, as the end of the file
// does: only sf_error tells the two apart.
int64_t SoundIn::readFrames(float* buf, int64_t n, std::string& error) {
  const sf_count_t got = sf_readf_float(f_.get(), buf, n);
  if (got < n && sf_error(f_.get()) != SF_ERR_NO_ERROR) {
    error = sndfileReason(f_.get());
    return -1;
  }
  return got;
}

int64_t SoundIn::read(float* buf, int64_t n, std::string& error) {
  if (channel_ == 0) return readFrames(buf, n, error);
  all_.resize(size_t(n) * info_.channels);
  const int64_t got = readFrames(all_.data(), n, error);
  for (int64_t k = 0; k < got; ++k) buf[k] = all_[k * info_.channels + channel_ - 1];
  return got;
}

Status SoundOut::open(const PendingFile& file, int format, int channels, int rate) {
  name_ = file.target();
  path_ = file.path();
  ogg_ = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  f_.reset(sf_open(file.path().c_str(), SFM_WRITE, &info));
  if (!f_) return Status::failure("cannot write " + name_ + ": " + sf_strerror(nullptr));
  // Same input, same bytes: no PEAK chunk (it carries a time stamp); and samples beyond full
  // scale clip instead of wrapping around in integer formats.
  sf_command(f_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  sf_command(f_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return {};
}

bool SoundOut::write(const float* buf, int64_t n, std::string& error) {
  if (sf_writef_float(f_.get(), buf, n) != n) {
    error = "cannot write " + name_ + ": " + sf_strerror(f_.get());
    return false;
  }
  return true;
}

Status SoundOut::close() {
  SNDFILE* f = f_.release();
  if (f && sf_close(f) != 0) return Status::failure("cannot write " + name_ + ": " + sf_strerror(nullptr));
  if (ogg_ && !fixOggSerial(path_)) return Status::failure("cannot write " + name_ + ": " + std::strerror(errno ? errno : EIO));
  return {};
}

}  // namespace q3amp
