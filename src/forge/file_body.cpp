/*
 * Serves an HTTP body from a file by position: the reader adds the body offset to `start` and uses
 * pread, so the descriptor's own position is neither used nor moved.
 */
#include "forge/file_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kestrin {

HttpBodySource file_body(int fd, std::uint64_t start, std::uint64_t length,
                         std::optional<FileBodyFailure>& failure) {
  auto read = [fd, start, length, &failure](std::uint64_t offset, char* into,
                                            std::size_t size) -> std::optional<std::size_t> {
    // Caps the read at the end of the range: with length 10 and offset 8, a 4096-byte buffer gets
    // 2 bytes, and at offset 10 the answer is 0.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset));
    for (;;) {
      const ssize_t n = ::pread(fd, into, wanted, static_cast<off_t>(start + offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = FileBodyFailure{errno};
        return std::nullopt;
      }
      if (n == 0 && wanted > 0) {
        failure = FileBodyFailure{0};
        return std::nullopt;
      }
      return static_cast<std::size_t>(n);
    }
  };
  return HttpBodySource{length, std::move(read)};
}

}  // namespace kestrin
