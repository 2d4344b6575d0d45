/*
 * Produces a multipart/form-data body piece by piece, so that the archive is never held as a
 * whole. The constructor prepares the text before and after the archive, and Read moves through
 * head, archive and tail, keeping its place between calls. ContentType names the same boundary and
 * must accompany the body. The archive is only pointed to, so it has to outlive the upload.
 */
#include "client/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/crypto.h"

namespace quorvane::client {

Result<MultipartUpload> MultipartUpload::Create(api::ByteSource& archive,
                                                std::string_view message) {
  // 30 random bytes give 60 hex digits, within the 70 characters that multipart allows for a
  // boundary.
  TRY_ASSIGN(random, RandomBytes(30));
  return MultipartUpload(archive, message, HexEncode(random));
}

namespace {

std::vector<MultipartUpload::TextField> messageField(std::string_view message) {
  if (message.empty()) return {};
  return {{"message", std::string(message)}};
}

}  // namespace

MultipartUpload::MultipartUpload(api::ByteSource& archive, std::string_view message,
                                 std::string boundary)
    // The message goes first: the gateway only counts a message that
    // precedes the archive.
    : MultipartUpload(&archive, messageField(message), std::move(boundary)) {}

Result<MultipartUpload> MultipartUpload::Create(api::ByteSource* archive,
                                                const std::vector<TextField>& fields) {
  TRY_ASSIGN(random, RandomBytes(30));
  return MultipartUpload(archive, fields, HexEncode(random));
}

MultipartUpload::MultipartUpload(api::ByteSource* archive, const std::vector<TextField>& fields,
                                 std::string boundary)
    : archive_(archive), boundary_(std::move(boundary)) {
  for (const auto& [name, text] : fields) {
    head_ += "--" + boundary_ + "\r\n";
    head_ += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    head_ += text;
    head_ += "\r\n";
  }
  // Each text field already ends with a line break, so the closing boundary starts without one
  // here. After an archive, the tail has to supply it.
  if (archive_ == nullptr) {
    tail_ = "--" + boundary_ + "--\r\n";
    return;
  }
  head_ += "--" + boundary_ + "\r\n";
  head_ += "Content-Disposition: form-data; name=\"archive\"; filename=\"site.zip\"\r\n";
  head_ += "Content-Type: application/octet-stream\r\n\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

std::string MultipartUpload::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

size_t MultipartUpload::copyText(const std::string& text, char* buf, size_t n, Phase next) {
  // A small buffer takes the text in slices; offset_ returns to 0 at the end so that the next text
  // starts from its beginning.
  const size_t k = std::min(n, text.size() - offset_);
  std::memcpy(buf, text.data() + offset_, k);
  offset_ += k;
  if (offset_ == text.size()) {
    phase_ = next;
    offset_ = 0;
  }
  return k;
}

Result<size_t> MultipartUpload::Read(char* buf, size_t n) {
  while (n > 0) {
    switch (phase_) {
      case Phase::kHead:
        return copyText(head_, buf, n, Phase::kArchive);
      case Phase::kArchive: {
        if (archive_ == nullptr) {
          phase_ = Phase::kTail;
          break;
        }
        TRY_ASSIGN(got, archive_->Read(buf, n));
        // A 0 from the archive must not be returned, since the reader would take it for the end of
        // the whole body.
        if (got > 0) return got;
        phase_ = Phase::kTail;  // end of the archive: go on with the closing boundary
        break;
      }
      case Phase::kTail:
        return copyText(tail_, buf, n, Phase::kDone);
      case Phase::kDone:
        return size_t{0};
    }
  }
  return size_t{0};
}

}  // namespace quorvane::client
