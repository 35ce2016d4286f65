#pragma once
// An exclusive lock on a file, between the processes of one user: one holds it, the others
// wait for it, for a while. The lock goes with its holder, so a process that is killed frees
// it; one that is stopped or hangs does not, hence the bounded wait.
#include <chrono>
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

struct TakenLock {
  FileLock lock;
  // What stood where the file belongs and was removed (open_own_file).
  FoundInstead replaced = FoundInstead::nothing;
};

// Opens the file as open_own_file does (0600, created when missing in a folder that must
// exist; a link or someone else's file in its place is made anew) and waits up to `max_wait`
// until this process holds its lock; a lock still held by another after that is the error
// std::errc::timed_out. The look at the path and what it removes happen under a short lock of
// the folder (taken within the same bound), so that two callers never remove each other's new
// file; the lock returned is on the file the path names once it is held (one removed while
// waiting is opened anew). The file itself stays: removing it would let a later start lock a
// new file while a waiter still waits on the old one.
FileResult<TakenLock> lock_file(const std::filesystem::path& path,
                                std::chrono::milliseconds max_wait);

}  // namespace kronvik::platform
