/*
 * Creates new owner-only files in a folder chosen by private_file_dir. That folder is
 * XDG_RUNTIME_DIR when usable_runtime_dir accepts it; otherwise it is PRIVATE_RUN_FOLDER under
 * data_dir(), which is created, checked and set to PRIVATE_DIR_MODE on every call.
 * create_private_file creates, writes and closes the file in one go, and removes it again on any
 * failure.
 */
#include "platform/ports/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/write_all.hpp"
#include "platform/ports/paths.hpp"

namespace kronvik::platform {

namespace fs = std::filesystem;
using linux_io::write_all;

namespace {

// A folder of ours that no other user can put files in or swap ours out of.
bool usable_runtime_dir(const fs::path& path) {
  if (!path.is_absolute()) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // 022 are the group and other write bits, so 0700 or 0755 pass, while 0775 gives 020 and is
  // refused.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

}  // namespace

FileResult<fs::path> private_file_dir() {
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && usable_runtime_dir(*runtime))
    return fs::path(*runtime);
  auto data = data_dir();
  if (!data) return std::unexpected(file_error_from_errno(ENOENT));
  const fs::path own = *data / PRIVATE_RUN_FOLDER;
  if (auto made = make_dirs(own, PRIVATE_DIR_MODE); !made) return std::unexpected(made.error());
  struct stat info {};
  // lstat does not follow links, so a symlink put at this name fails the S_ISDIR check below and
  // gives EPERM.
  if (::lstat(own.c_str(), &info) != 0) return std::unexpected(file_error_from_errno(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return std::unexpected(file_error_from_errno(EPERM));
  if ((info.st_mode & 07777) != PRIVATE_DIR_MODE && ::chmod(own.c_str(), PRIVATE_DIR_MODE) != 0)
    return std::unexpected(file_error_from_errno(errno));
  return own;
}

FileResult<fs::path> create_private_file(std::string_view name, std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(file_error_from_errno(EINVAL));
  auto dir = private_file_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / std::string(name);
  // With O_CREAT, O_EXCL fails with EEXIST on any existing name, a symlink included, so nothing
  // already there is written through or overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(PRIVATE_FILE_MODE));
  if (fd < 0) return std::unexpected(file_error_from_errno(errno));
  // The umask can only take bits away; this sets exactly 0600 before any byte is written.
  int error = ::fchmod(fd, static_cast<mode_t>(PRIVATE_FILE_MODE)) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return std::unexpected(file_error_from_errno(error));
  }
  return path;
}

}  // namespace kronvik::platform
