#include "platform/ports/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kronvik::platform {

// flock, not fcntl locks: a flock belongs to the open file, so two holders in one process
// exclude each other as two processes do, and closing some other descriptor of the same file
// does not drop it. Taken without blocking and tried again after a short pause, so that the
// wait has an end.
FileResult<TakenLock> lock_file(const std::filesystem::path& path,
                                std::chrono::milliseconds max_wait) {
  constexpr auto PAUSE = std::chrono::milliseconds(20);
  auto file = open_own_file(path, PRIVATE_FILE_MODE, OwnFileAccess::read_write);
  if (!file) return std::unexpected(file.error());
  const FoundInstead replaced = file->replaced();
  const int fd = file->release();
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return std::unexpected(file_error_from_errno(error));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(file_error_from_errno(ETIMEDOUT));
    std::this_thread::sleep_for(PAUSE);
  }
  return TakenLock{std::move(lock), replaced};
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
