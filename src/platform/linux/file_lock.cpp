#include "platform/ports/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/fd.hpp"

namespace kronvik::platform {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// flock, not fcntl locks: a flock belongs to the open file, so two holders in one process
// exclude each other as two processes do, and closing some other descriptor of the same file
// does not drop it. Taken without blocking and tried again after a short pause, so that the
// wait has an end. 0 or the errno.
int take(int fd, Deadline deadline) {
  constexpr auto PAUSE = std::chrono::milliseconds(20);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return error;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(PAUSE);
  }
  return 0;
}

// 0 when the path still names the open file, ENOENT when it names another or nothing, else
// the errno.
int still_named(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0) return errno;
  if (::lstat(path.c_str(), &named) != 0) return errno;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? 0 : ENOENT;
}

}  // namespace

// open_own_file looks at the path and removes what it found by name: two starts that both saw
// a planted file would each remove what stands there by then, the file the other has just made
// and locked included. So that step runs under a lock of the folder, held only for it. The
// lock is taken on the open file, so a file removed while a start waits on it (by hand) is no
// lock any more: the start opens the path again.
FileResult<TakenLock> lock_file(const std::filesystem::path& path,
                                std::chrono::milliseconds max_wait) {
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
  linux_io::Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(file_error_from_errno(errno));
  FoundInstead replaced = FoundInstead::nothing;
  for (;;) {
    if (const int error = take(folder.get(), deadline))
      return std::unexpected(file_error_from_errno(error));
    auto file = open_own_file(path, PRIVATE_FILE_MODE, OwnFileAccess::read_write);
    ::flock(folder.get(), LOCK_UN);
    if (!file) return std::unexpected(file.error());
    if (replaced == FoundInstead::nothing) replaced = file->replaced();
    const int fd = file->release();
    FileLock lock(fd);
    if (const int error = take(fd, deadline)) return std::unexpected(file_error_from_errno(error));
    const int error = still_named(fd, path);
    if (error == 0) return TakenLock{std::move(lock), replaced};
    if (error != ENOENT) return std::unexpected(file_error_from_errno(error));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(file_error_from_errno(ETIMEDOUT));
  }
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
