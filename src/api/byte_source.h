// A stream of bytes read once, from start to end: the archive of a publish,
// handed from the CLI to the client and from the gateway to the core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvane::api {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`. Returns how many were read (at least 1
  // when n > 0 and the stream has more), 0 at the end of the stream, or the
  // read failure. After the end or a failure the source is not read again.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A source over bytes held in memory (tests, small uploads).
class StringByteSource final : public ByteSource {
 public:
  explicit StringByteSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace quorvane::api
