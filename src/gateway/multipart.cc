#include "gateway/multipart.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "http/media_type.h"

namespace quorvane::gateway {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kMaxBoundary = 200;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> MultipartReader::FormDataBoundary(std::string_view content_type) {
  const http::MediaType media = http::ParseMediaType(content_type);
  if (media.type != "multipart/form-data") return std::nullopt;
  for (const auto& [k, v] : media.params) {
    if (k != "boundary") continue;
    if (v.empty() || v.size() > kMaxBoundary) return std::nullopt;
    if (v.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(api::ByteSource& body, std::string boundary)
    : body_(body), delim_("\r\n--" + boundary), buf_(kBufferBytes + delim_.size()) {
  // The first boundary line has no line break before it; supplying one lets
  // the preamble be skipped like the rest of a part.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

Status MultipartReader::fill() {
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  if (end_ == buf_.size()) return {};
  TRY_ASSIGN(n, body_.Read(buf_.data() + end_, buf_.size() - end_));
  if (n == 0) eof_ = true;
  end_ += n;
  return {};
}

MultipartReader::Follows MultipartReader::boundaryFollows() const {
  // A delimiter counts only when "--" or blanks and a line break follow it;
  // anything else is part of the content.
  size_t i = beg_ + delim_.size();
  if (end_ - i < 2) return Follows::kMore;
  if (buf_[i] == '-' && buf_[i + 1] == '-') return Follows::kYes;
  while (i < end_ && isSpace(buf_[i])) ++i;
  if (end_ - i < 2) return buffered() == buf_.size() ? Follows::kNo : Follows::kMore;
  return buf_[i] == '\r' && buf_[i + 1] == '\n' ? Follows::kYes : Follows::kNo;
}

Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (part_done_ || finished_ || n == 0) return size_t{0};
  for (;;) {
    if (clear_ == 0) {
      // Look for the delimiter in what is buffered.
      const char* base = buf_.data() + beg_;
      const void* hit = ::memmem(base, buffered(), delim_.data(), delim_.size());
      if (hit != nullptr && hit != base) {
        clear_ = static_cast<const char*>(hit) - base;
      } else if (hit != nullptr) {
        Follows f = boundaryFollows();
        if (f == Follows::kMore && !eof_) {
          TRY(fill());
          continue;
        }
        if (f == Follows::kYes) {
          beg_ += delim_.size();
          part_done_ = true;
          return size_t{0};
        }
        clear_ = 1;  // not a boundary: its first byte is content
      } else if (buffered() >= delim_.size()) {
        // A delimiter may start in the last delim-1 bytes; keep those back.
        clear_ = buffered() - (delim_.size() - 1);
      }
    }
    if (clear_ > 0) {
      size_t k = std::min(n, clear_);
      std::memcpy(out, buf_.data() + beg_, k);
      beg_ += k;
      clear_ -= k;
      return k;
    }
    if (eof_) return Error::Plain("unexpected EOF");
    TRY(fill());
  }
}

Result<std::string> MultipartReader::headerLine(size_t* header_bytes) {
  for (;;) {
    const char* base = buf_.data() + beg_;
    const void* hit = ::memmem(base, buffered(), "\r\n", 2);
    if (hit != nullptr) {
      size_t len = static_cast<const char*>(hit) - base;
      *header_bytes += len + 2;
      if (*header_bytes > kMaxPartHeaderBytes) {
        return Error::Plain(Format("part headers over %d bytes", {kMaxPartHeaderBytes}));
      }
      std::string line(base, len);
      beg_ += len + 2;
      return line;
    }
    if (*header_bytes + buffered() > kMaxPartHeaderBytes) {
      return Error::Plain(Format("part headers over %d bytes", {kMaxPartHeaderBytes}));
    }
    if (eof_) return Error::Plain("unexpected EOF");
    TRY(fill());
  }
}

Result<std::optional<MultipartReader::Part>> MultipartReader::Next() {
  if (finished_) return std::optional<Part>();
  // Skip the rest of the current part (or the preamble).
  char scratch[8192];
  while (!part_done_) {
    TRY_ASSIGN(n, Read(scratch, sizeof scratch));
    if (n == 0 && !part_done_) return Error::Plain("unexpected EOF");
  }
  // After the delimiter: "--" closes the body; else padding and a line break.
  while (buffered() < 2 && !eof_) TRY(fill());
  if (buffered() >= 2 && buf_[beg_] == '-' && buf_[beg_ + 1] == '-') {
    finished_ = true;
    return std::optional<Part>();
  }
  // The rest of the boundary line is blanks (checked when it was found).
  size_t header_bytes = 0;
  TRY(headerLine(&header_bytes));
  header_bytes = 0;

  Part part;
  for (;;) {
    TRY_ASSIGN(line, headerLine(&header_bytes));
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Error::Plain(Format("malformed part header line %q", {line}));
    }
    std::string name = ToLower(TrimSpace(std::string_view(line).substr(0, colon)));
    if (name != "content-disposition") continue;
    const http::MediaType disposition =
        http::ParseMediaType(std::string_view(line).substr(colon + 1));
    if (disposition.type != "form-data") continue;
    for (const auto& [k, v] : disposition.params) {
      if (k == "name") part.name = v;
      if (k == "filename") part.filename = v;
    }
  }
  part_done_ = false;
  clear_ = 0;
  return std::optional<Part>(std::move(part));
}

}  // namespace quorvane::gateway
