// Files of the command-line host that appear complete or not at all: every file q3amp writes goes
// to a temporary name beside its target, reaches the disk, and is renamed onto the target; an error
// or an interruption leaves the target untouched and no temporary file behind. Also the small file
// questions the jobs ask: a whole file read, the same file under two names, an absolute path.
#pragma once

#include <cstddef>
#include <string>

#include "cli/status.h"

namespace q3amp {

// A temporary file ".NAME.q3amp-XXXXXX" beside the target NAME; commit() flushes it to the disk and
// renames it onto the target. Until then the target is untouched, and the destructor (or a second
// interrupting signal) removes the temporary file.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  Status create(const std::string& target);
  // Writes text into the temporary file (after create).
  Status write(const std::string& text);
  const std::string& path() const { return temp_; }
  const std::string& target() const { return target_; }
  Status commit();

 private:
  std::string target_;
  std::string temp_;
};

// Writes text to target through a PendingFile.
Status writeTextFile(const std::string& target, const std::string& text);

// True when a and b name the same existing file (same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// Appends path's contents to data, stopping once more than limit bytes are read (the caller judges
// what it got). False with "cannot read PATH: why" (a folder, a missing file, a read error).
bool readWholeFile(const std::string& path, std::size_t limit, std::string& data, std::string& error);

// path with every link and "." or ".." resolved; path itself when that fails.
std::string absolutePath(const std::string& path);

}  // namespace q3amp
