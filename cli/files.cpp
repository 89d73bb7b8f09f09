// Files of the command-line host that appear complete or not at all, and whole-file reading.
#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "cli/interrupt.h"

namespace q3amp {

namespace {

// Drops path from the list a second signal removes (while holding its lock).
void forgetPending(std::vector<std::string>& pending, const std::string& path) {
  const auto it = std::find(pending.begin(), pending.end(), path);
  if (it != pending.end()) pending.erase(it);
}

}  // namespace

PendingFile::~PendingFile() {
  if (temp_.empty()) return;
  const PendingList pending = lockPendingList();
  unlink(temp_.c_str());
  forgetPending(pending.paths, temp_);
}

Status PendingFile::create(const std::string& target) {
  target_ = target;
  if (target.empty()) return Status::failure("cannot write a file without a name");
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + name + ".q3amp-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = -1;
  {
    const PendingList pending = lockPendingList();
    pending.paths.reserve(pending.paths.size() + 1);  // no throw between the file and its entry
    fd = mkstemp(buf.data());
    if (fd >= 0) pending.paths.emplace_back(buf.data());
  }
  if (fd < 0) return Status::failure("cannot write " + target + ": " + std::strerror(errno));
  temp_ = buf.data();
  // mkstemp makes the file private; the finished file gets the permissions any new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return {};
}

Status PendingFile::commit() {
  if (temp_.empty()) return Status::failure("cannot write " + target_ + ": nothing was written");
  // The contents reach the disk before the name does: after a crash or a power cut the target is
  // the old file or the complete new one, never a new name over missing data.
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::failure("cannot write " + target_ + ": " + std::strerror(errno));
  const bool synced = fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return Status::failure("cannot write " + target_ + ": " + std::strerror(err));
  const PendingList pending = lockPendingList();
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Status::failure("cannot write " + target_ + ": " + std::strerror(errno));
  forgetPending(pending.paths, temp_);
  temp_.clear();
  return {};
}

Status PendingFile::write(const std::string& text) {
  FILE* f = std::fopen(temp_.c_str(), "wb");
  if (!f) return Status::failure("cannot write " + target_ + ": " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !written)
    return Status::failure("cannot write " + target_ + ": " + std::strerror(written ? errno : err));
  return {};
}

Status writeTextFile(const std::string& target, const std::string& text) {
  PendingFile file;
  if (Status s = file.create(target); !s.ok()) return s;
  if (Status s = file.write(text); !s.ok()) return s;
  return file.commit();
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool readWholeFile(const std::string& path, size_t limit, std::string& data, std::string& error) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "cannot read " + path + ": " + std::strerror(EISDIR);
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char chunk[4096];
  while (f.read(chunk, sizeof chunk) || f.gcount() > 0) {
    data.append(chunk, static_cast<size_t>(f.gcount()));
    if (data.size() > limit) return true;  // the caller judges what it got
  }
  if (f.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string absolutePath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : path;
  std::free(real);
  return out;
}

}  // namespace q3amp
