#pragma once
// An exclusive lock on a file, between the processes of one user: one holds it, the others
// wait for it. The lock goes with its holder, so a process that is killed frees it.
#include <filesystem>

#include "platform/ports/files.hpp"

namespace kronvik::platform {

// A held lock, or none (default-constructed, moved from, released). Move-only.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return handle_ >= 0; }
  // Lets the next waiter in; nothing when none is held.
  void release();

 private:
  int handle_ = -1;
};

// Opens the file, creating it (0600) when missing in a folder that must exist, and waits until
// this process holds its lock. The file itself stays: removing it would let a later start lock
// a new file while a waiter still waits on the old one.
FileResult<FileLock> lock_file(const std::filesystem::path& path);

}  // namespace kronvik::platform
