#pragma once
// A request body read straight from an open file into the HTTP layer's send
// buffer: no copy of it is held, and a repeated request reads it again.
#include <cstdint>
#include <optional>

#include "forge/http_client.hpp"

namespace kestrin {

// Why a file body ended the transfer.
struct FileBodyFailure {
  int error = 0;  // the read's errno; 0: the file ended before the body did
};

// `length` bytes of the file `fd` from `start` on. A failed read, or a file that ends before them, ends
// the transfer and is left in `failure`. The descriptor and `failure` must outlive the request.
HttpBodySource file_body(int fd, std::uint64_t start, std::uint64_t length,
                         std::optional<FileBodyFailure>& failure);

}  // namespace kestrin
