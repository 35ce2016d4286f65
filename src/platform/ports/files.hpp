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
// Creates the file empty with `mode` when missing, and takes from an existing file of this
// user every permission that `mode` does not grant. Fails when the file cannot be opened for
// writing.
FileResult<void> restrict_file(const std::filesystem::path& path, unsigned mode);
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
// folder of another user, or one that cannot be changed, is used as it is.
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
