#pragma once
// The whole of `bytes` to a file descriptor, across short writes and interruptions.
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kronvik::platform::linux_io {

// 0, or the errno of the write that failed. `done`, when given, counts the bytes written, also
// those before a failure.
inline int write_all(int fd, std::string_view bytes, std::size_t* done = nullptr) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (done) *done += static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace kronvik::platform::linux_io
