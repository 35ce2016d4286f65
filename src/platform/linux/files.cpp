/*
 * Implements the platform file port on POSIX calls, reporting every failure as a FileError built
 * from errno or from a std::error_code. Plain reads and writes open by path. open_own_file is
 * stricter: it removes a link, special file or other user's file found at the path, opens with
 * O_NOFOLLOW, checks again through the descriptor, and narrows permissions to the given mode.
 * OwnFile owns the resulting descriptor until release hands it to the caller. write_file_atomic
 * writes a hidden temporary file in the same folder and renames it over the target. make_dirs
 * narrows permissions on folders it passes only when is_own_folder holds.
 */
#include "platform/ports/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/fd.hpp"
#include "platform/linux/write_all.hpp"
#include "platform/ports/paths.hpp"

namespace kronvik::platform {

namespace fs = std::filesystem;
using linux_io::Fd;
using linux_io::write_all;

namespace {

std::unexpected<FileError> fail(int error_number) {
  return std::unexpected(file_error_from_errno(error_number));
}

// Codes from the generic or system category go through the errno path, so the message takes the
// same "text (os error N)" form; codes from other categories keep their own code and message.
std::unexpected<FileError> fail(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fail(code.value());
  }
  return std::unexpected(FileError{code, code.message()});
}

FileResult<void> write_with_flags(const fs::path& path, std::string_view bytes, unsigned mode,
                                  int flags) {
  // The mode takes effect only when the file is created, and the umask still applies; an existing
  // file keeps its permissions.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(mode)));
  if (!fd.valid()) return fail(errno);
  if (const int error = write_all(fd.get(), bytes)) return fail(error);
  // A failed close counts as a failed write, so an error reported only at close is not lost.
  if (const int error = fd.reset()) return fail(error);
  return {};
}

// Takes from an open file or folder of this user every permission that `mode` does not grant;
// the owner's own bits and the special bits stay. Returns the error of the change (0 when
// none, or when nothing was to change or the file belongs to someone else).
int take_permissions_away(int fd, unsigned mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  // Someone else's file is left alone and still reported as success.
  if (info.st_uid != ::geteuid()) return 0;
  const mode_t current = info.st_mode & 07777;
  // With mode 0600, the bits that may be removed are 0777 & ~0600 = 0177; a current 04755 becomes
  // 04600, and a current 0400 stays 0400, since bits are only removed, never added.
  const mode_t narrowed = current & ~(0777 & ~static_cast<mode_t>(mode));
  if (narrowed == current) return 0;
  return ::fchmod(fd, narrowed) == 0 ? 0 : errno;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 fall through to the rejecting branch, because they could only encode ASCII in two
    // bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // Only the second byte has a narrower range: after E0 it must be at least A0, so E0 80 80
      // (an overlong form) fails; after ED it is at most 9F, which excludes the surrogates.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // After F0 the second byte must be at least 90 (no overlong forms); after F4 it is at most
      // 8F, which caps the result at U+10FFFF; F5 and above are rejected.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off at the end of the text counts as invalid.
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) return false;
    }
    i += length;
  }
  return true;
}
}  // namespace

FileError file_error_from_errno(int error_number) {
  return FileError{std::error_code(error_number, std::generic_category()),
                   fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

FileResult<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  std::string content;
  char buffer[16384];
  // Reads until end of file, retrying reads interrupted by a signal; an empty file yields an empty
  // string.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

FileResult<std::string> read_text_file(const fs::path& path) {
  auto content = read_file(path);
  if (!content) return content;
  if (!valid_utf8(*content)) {
    return std::unexpected(FileError{std::make_error_code(std::errc::illegal_byte_sequence),
                                     "stream did not contain valid UTF-8"});
  }
  return content;
}

FileResult<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_with_flags(path, bytes, mode, O_TRUNC);
}

FileResult<void> append_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_with_flags(path, bytes, mode, O_APPEND);
}

OwnFile::OwnFile(OwnFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), replaced_(other.replaced_) {}

// The source is left holding -1, so closing it later does nothing and the descriptor is never
// closed twice.
OwnFile& OwnFile::operator=(OwnFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    replaced_ = other.replaced_;
  }
  return *this;
}

// From here on the caller owns the descriptor; this object no longer closes it.
int OwnFile::release() { return std::exchange(fd_, -1); }

void OwnFile::close() {
  // The descriptor is cleared before closing, so fd_ is -1 even when close fails.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

FileResult<void> OwnFile::write(std::string_view bytes) const {
  if (const int error = write_all(fd_, bytes)) return fail(error);
  return {};
}

FileResult<void> OwnFile::write(std::string_view bytes, std::size_t& written) const {
  // Reset first, so the count reflects only this call.
  written = 0;
  if (const int error = write_all(fd_, bytes, &written)) return fail(error);
  return {};
}

FileResult<void> OwnFile::truncate(std::uint64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(errno);
  return {};
}

FileResult<OpenFileStatus> OwnFile::status() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(errno);
  return OpenFileStatus{static_cast<std::uint64_t>(info.st_size),
                        static_cast<std::uint64_t>(info.st_nlink)};
}

FileResult<OwnFile> open_own_file(const fs::path& path, unsigned mode, OwnFileAccess access) {
  const uid_t me = ::geteuid();
  // Looked at without following: whatever is not a regular file of this user goes first.
  FoundInstead replaced = FoundInstead::nothing;
  struct stat found {};
  // lstat does not follow links: a link is replaced, not its target; a folder is never removed and
  // fails with EISDIR.
  if (::lstat(path.c_str(), &found) == 0) {
    if (S_ISDIR(found.st_mode)) return fail(EISDIR);
    if (S_ISLNK(found.st_mode)) {
      replaced = FoundInstead::link;
    } else if (!S_ISREG(found.st_mode)) {
      replaced = FoundInstead::special_file;
    } else if (found.st_uid != me) {
      replaced = FoundInstead::other_users_file;
    }
    // Removing can fail, for example in a sticky folder where another user's file cannot be
    // unlinked; the open is then not attempted.
    if (replaced != FoundInstead::nothing && ::unlink(path.c_str()) != 0) return fail(errno);
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  // O_NOFOLLOW and the check after the open hold against anything put there in the meantime;
  // O_NONBLOCK keeps a pipe put there from blocking the open.
  const int flags = (access == OwnFileAccess::append ? O_WRONLY | O_APPEND : O_RDWR) | O_CREAT |
                    O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  OwnFile file(::open(path.c_str(), flags, static_cast<mode_t>(mode)), replaced);
  if (file.fd() < 0) return fail(errno);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return fail(errno);
  // Catches a file swapped in between the lstat and the open: anything not a regular file of this
  // user is refused with EPERM.
  if (!S_ISREG(info.st_mode) || info.st_uid != me) return fail(EPERM);
  const int status = ::fcntl(file.fd(), F_GETFL);
  // O_NONBLOCK was needed only for the open; it is cleared so later reads and writes block
  // normally.
  if (status < 0 || ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
  // An existing own file that had wider permissions is narrowed here, because the open's mode
  // applies only to new files.
  if (const int error = take_permissions_away(file.fd(), mode)) return fail(error);
  return file;
}

FileResult<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // For "cfg/a.json" this gives "cfg/.a.json.tmp-XXXXXX"; keeping it in the same folder keeps the
  // rename on one file system.
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return fail(errno);
  // Until the rename succeeds, the temporary file is ours to remove.
  auto give_up = [&](int error) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(error);
  };
  // mkstemp creates the file as 0600; fchmod sets the requested mode exactly, without the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return give_up(errno);
  if (const int error = write_all(fd.get(), bytes)) return give_up(error);
  // Flushed before the rename, so the name never points to content that is not yet on disk.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (const int error = fd.reset()) return give_up(error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  // Makes the rename itself durable; the new content is in place either way.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

FileResult<void> delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno);
  return {};
}

FileResult<void> delete_tree(const fs::path& path) {
  std::error_code error;
  // remove_all treats a missing path as nothing to remove, not as an error.
  fs::remove_all(path, error);
  if (error) return fail(error);
  return {};
}

FileResult<void> make_dirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return fail(ENOENT);
  fs::path current;
  // For an absolute path the first part is the root, and a trailing separator leaves an empty last
  // part; both are skipped.
  for (const auto& part : path.lexically_normal()) {
    current /= part;
    if (part == current.root_path() || part.empty()) continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int error = errno;
      // An existing entry is accepted only if it is a folder; stat follows links, so a link to a
      // folder also passes.
      if (error != EEXIST) return fail(error);
      struct stat info {};
      if (::stat(current.c_str(), &info) != 0) return fail(errno);
      if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
    }
    // An own folder made wider earlier (by hand, another umask, an older version) is narrowed;
    // through a descriptor, so that what is changed is the folder that was checked. Never
    // through a link: its target may be a folder shared on purpose, or someone else's.
    if (is_own_folder(current)) {
      Fd folder(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.valid()) (void)take_permissions_away(folder.get(), mode);
    }
  }
  return {};
}

FileResult<std::vector<DirEntry>> list_dir(const fs::path& path) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return fail(error);
  std::vector<DirEntry> entries;
  // increment reports errors through `error`; the check at the top of the body catches an error
  // that leaves the iterator short of the end, and the check after the loop catches one that ends
  // it.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(error);
    DirEntry entry{it->path()};
    std::error_code type_error;
    entry.is_dir = it->is_directory(type_error);
    // When the type cannot be read, is_dir stays false and type_unknown tells the caller that
    // false is not proof.
    entry.type_unknown = static_cast<bool>(type_error);
    entries.push_back(std::move(entry));
  }
  if (error) return fail(error);
  return entries;
}

FileResult<FileMetadata> file_metadata(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a folder reports is_dir and the target's size.
  if (::stat(path.c_str(), &info) != 0) return fail(errno);
  return FileMetadata{S_ISDIR(info.st_mode), S_ISREG(info.st_mode),
                      static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace kronvik::platform
