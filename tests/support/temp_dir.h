// A fresh folder under the system temp directory, removed with everything in it at scope end.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The process's umask set to `mask` (by default the usual 022 of a login, under which files are
// made readable by everyone) for the scope, and put back at its end.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask = 022);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned saved_;
};

// The permission bits of a file or folder (links followed), 0 when it is missing.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace tavrin::testing
