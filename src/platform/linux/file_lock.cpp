#include "platform/ports/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kronvik::platform {

// flock, not fcntl locks: a flock belongs to the open file, so two holders in one process
// exclude each other as two processes do, and closing some other descriptor of the same file
// does not drop it.
FileResult<FileLock> lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return std::unexpected(file_error_from_errno(errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(file_error_from_errno(errno));
  }
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(handle_);  // drops the lock with the last descriptor of the open file
  handle_ = -1;
}

}  // namespace kronvik::platform
