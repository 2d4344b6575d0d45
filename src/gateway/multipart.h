// A streaming reader of multipart/form-data bodies: parts are handed over one
// at a time and their bodies read as streams, so an archive part flows to disk
// as it arrives and memory stays one fixed buffer whatever the upload's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/byte_source.h"
#include "base/error.h"

namespace quorvane::gateway {

// Part headers beyond this many bytes are a framing error.
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

class MultipartReader {
 public:
  // The boundary of a Content-Type "multipart/form-data; boundary=...", or
  // nothing when the type is another one or has no usable boundary.
  static std::optional<std::string> FormDataBoundary(std::string_view content_type);

  // Reads from `body` (not owned; must outlive the reader).
  MultipartReader(api::ByteSource& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  struct Part {
    std::string name;      // the form name of its form-data disposition
    std::string filename;  // "" when none
  };

  // Skips whatever is left of the current part (or the preamble) and reads
  // the next part's headers. Nothing at the closing boundary. A delimiter
  // that is not followed by "--" or blanks and a line break is content.
  // Framing errors: a stream that ends early, a header line without a colon,
  // headers over kMaxPartHeaderBytes, and the body's own read errors.
  Result<std::optional<Part>> Next();

  // Reads the current part's body: at least one byte while it has more, 0 at
  // its end. A stream that ends inside the part is an error.
  Result<size_t> Read(char* buf, size_t n);

 private:
  enum class Follows { kYes, kNo, kMore };
  Status fill();
  // Whether the delimiter at beg_ is a real boundary.
  Follows boundaryFollows() const;
  size_t buffered() const { return end_ - beg_; }
  Result<std::string> headerLine(size_t* header_bytes);

  api::ByteSource& body_;
  std::string delim_;  // "\r\n--" + boundary
  std::vector<char> buf_;
  size_t beg_ = 0;
  size_t end_ = 0;
  size_t clear_ = 0;  // bytes from beg_ known to hold no delimiter start
  bool eof_ = false;
  bool part_done_ = false;
  bool finished_ = false;
};

// The current part of a reader as a byte source.
class PartSource final : public api::ByteSource {
 public:
  explicit PartSource(MultipartReader& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  MultipartReader& r_;
};

}  // namespace quorvane::gateway
