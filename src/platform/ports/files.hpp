#pragma once
// Small file-system helpers with errors as values. The program's own folders are private to
// the user (0700); state files are written atomically.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kronvik::platform {

struct FileError {
  std::error_code code;
  // The system's error text, e.g. "No such file or directory (os error 2)".
  std::string message;
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned DEFAULT_FILE_MODE = 0644;

// The whole file as bytes.
FileResult<std::string> read_file(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8 (error text "stream did not contain valid UTF-8").
FileResult<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes (mode applies when the file is created).
FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                            unsigned mode = DEFAULT_FILE_MODE);
// Appends the bytes in one write, creating the file when missing.
FileResult<void> append_file(const std::filesystem::path& path, std::string_view bytes,
                             unsigned mode = DEFAULT_FILE_MODE);

// What open_own_file found at the path in place of a regular file of this user.
enum class FoundInstead { nothing, link, other_users_file, special_file };

// What fstat tells of an open file.
struct OpenFileStatus {
  std::uint64_t size = 0;
  // The names the file has; 0 once it was deleted while open.
  std::uint64_t links = 0;
};

// An open file of the program's own; closes itself. Move-only.
class OwnFile {
 public:
  OwnFile() = default;
  OwnFile(int fd, FoundInstead replaced) : fd_(fd), replaced_(replaced) {}
  OwnFile(OwnFile&& other) noexcept;
  OwnFile& operator=(OwnFile&& other) noexcept;
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  ~OwnFile() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release();
  void close();
  // What stood at the path and was removed before the file was made anew.
  FoundInstead replaced() const { return replaced_; }
  // Writes all the bytes (at the end for a file opened for appending).
  FileResult<void> write(std::string_view bytes) const;
  // The same; `written` tells how many bytes reached the file, also when the write failed
  // part-way (a full disk).
  FileResult<void> write(std::string_view bytes, std::size_t& written) const;
  // Cuts the file to `length` bytes.
  FileResult<void> truncate(std::uint64_t length = 0) const;
  FileResult<OpenFileStatus> status() const;

 private:
  int fd_ = -1;
  FoundInstead replaced_ = FoundInstead::nothing;
};

enum class OwnFileAccess { append, read_write };

// Opens a file of the program's own (a log file, the start lock), creating it with `mode`
// when missing and taking from it every permission `mode` does not grant. Never through a
// symbolic link: a link (dangling or not), a pipe or other special file, or a file of another
// user at the path is removed and the file made anew, which replaced() tells. A folder at the
// path, or a file that still is not a regular file of this user once opened, is an error.
FileResult<OwnFile> open_own_file(const std::filesystem::path& path, unsigned mode,
                                  OwnFileAccess access = OwnFileAccess::append);
// Replaces the file as a whole: a temporary file in the same folder, written, flushed to disk
// and renamed over the target. On any failure the old file stays as it was.
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode = PRIVATE_FILE_MODE);

FileResult<void> delete_file(const std::filesystem::path& path);
// Deletes a folder with everything in it.
FileResult<void> delete_tree(const std::filesystem::path& path);

// Creates the folder and every missing parent; the created ones get `mode`. Those on the way
// that are the program's own (is_own_folder: the data and config folders and what lies
// beneath) lose every permission `mode` does not grant, even when they existed before; a
// folder of another user, one that cannot be changed, and a symbolic link to a folder are
// used as they are (the link is followed for the path, never for the change).
FileResult<void> make_dirs(const std::filesystem::path& path, unsigned mode = PRIVATE_DIR_MODE);

struct DirEntry {
  std::filesystem::path path;  // full path
  // Entries whose type cannot be read are still listed, with this set.
  bool type_unknown = false;
  bool is_dir = false;
};
// The entries directly in the folder (no "." or ".."), in the system's order.
FileResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path);

struct FileMetadata {
  bool is_dir = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};
// Follows symbolic links.
FileResult<FileMetadata> file_metadata(const std::filesystem::path& path);

// The error value for an errno, with its text.
FileError file_error_from_errno(int error_number);

}  // namespace kronvik::platform
