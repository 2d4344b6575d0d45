// The multipart/form-data body of a publish, produced while it is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/byte_source.h"
#include "base/error.h"

namespace quorvane::client {

// Yields, in order: a form field `message` (only when the message is not
// empty), a file part `archive` with file name "site.zip" and type
// application/octet-stream holding the bytes of `archive` as they are read,
// and the closing boundary. Holds only the small framing texts; the archive
// passes straight through to the reader's buffer.
class MultipartUpload final : public api::ByteSource {
 public:
  // A fresh random boundary (60 hexadecimal characters). Fails only when the
  // random source does. `archive` must outlive the upload.
  static Result<MultipartUpload> Create(api::ByteSource& archive, std::string_view message);
  // With a given boundary (tests).
  MultipartUpload(api::ByteSource& archive, std::string_view message, std::string boundary);

  // A form field: name and text.
  using TextField = std::pair<std::string, std::string>;
  // The text `fields` in order, then the file part `archive` unless it is
  // null, then the closing boundary.
  static Result<MultipartUpload> Create(api::ByteSource* archive,
                                        const std::vector<TextField>& fields);
  MultipartUpload(api::ByteSource* archive, const std::vector<TextField>& fields,
                  std::string boundary);

  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;
  const std::string& boundary() const { return boundary_; }

  // The next bytes of the body; the archive's own error when it fails.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  enum class Phase { kHead, kArchive, kTail, kDone };

  // Copies from `text` at the current offset; moves to `next` at its end.
  size_t copyText(const std::string& text, char* buf, size_t n, Phase next);

  api::ByteSource* archive_;
  std::string boundary_;
  std::string head_;
  std::string tail_;
  Phase phase_ = Phase::kHead;
  size_t offset_ = 0;
};

}  // namespace quorvane::client
