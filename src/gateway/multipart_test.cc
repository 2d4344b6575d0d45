/*
 * Runs MultipartReader over in-memory bodies and compares the parsed parts with flat strings. A
 * source hands the body out in small pieces, and a helper drives the reader in the order it needs:
 * Next for a part's headers, then Read until it gives 0, then Next again until no part is left.
 * Errors from either call become text in the same list, so one comparison covers both good and
 * broken bodies. The lookup of the boundary in a Content-Type value is tested on its own.
 */
#include "gateway/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::gateway {
namespace {

// Hands out at most `step` bytes per read, so delimiters straddle reads.
class Trickle final : public api::ByteSource {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once pos_ reaches the end of the data this gives 0, which the reader takes as the end of the
    // stream.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Every part as "name|filename|body", or "error: <text>" where reading stopped.
std::vector<std::string> parts(const std::string& body, size_t step,
                               const std::string& boundary = "XyZ") {
  Trickle src(body, step);
  MultipartReader r(src, boundary);
  std::vector<std::string> out;
  for (;;) {
    auto next = r.Next();
    if (!next.ok()) {
      out.push_back("error: " + next.error().Text());
      return out;
    }
    if (!next->has_value()) return out;
    std::string text = (*next)->name + "|" + (*next)->filename + "|";
    // Seven bytes is less than either body in the first test, so one run of content has to be
    // handed out over several Read calls.
    char buf[7];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok()) {
        out.push_back(text + "error: " + n.error().Text());
        return out;
      }
      if (*n == 0) break;
      text.append(buf, *n);
    }
    out.push_back(text);
  }
}

TEST(Multipart, PartsAcrossEveryReadSize) {
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"message\"\r\n"
      "\r\n"
      "hello\r\n--XyZ-not-yet\r\n"
      "--XyZ  \r\n"
      "content-type: application/zip\r\n"
      "CONTENT-DISPOSITION: form-data; filename=\"a;b.zip\"; name=archive\r\n"
      "\r\n"
      "\r\n\r\n--Xy\r\n-\r\n"
      "--XyZ--\r\n"
      "epilogue";
  const std::vector<std::string> want = {"message||hello\r\n--XyZ-not-yet",
                                         "archive|a;b.zip|\r\n\r\n--Xy\r\n-"};
  // The delimiter is 7 bytes (CR, LF, two dashes, XyZ), so the small steps cut it at varying
  // places, while 100000 delivers the whole body in one read.
  for (size_t step : {1, 2, 3, 5, 8, 64, 100000}) {
    EXPECT_EQ(parts(body, step), want) << step;
  }
}

TEST(Multipart, FramingErrors) {
  const std::string big_header(kMaxPartHeaderBytes, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"no boundary at all", "error: unexpected EOF"},
      {"--XyZ junk\r\n\r\nx\r\n--XyZ--", ""},  // no real boundary before the closing one
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
       "a||error: unexpected EOF"},
      {"--XyZ\r\nContent-Disposition: form-data", "error: unexpected EOF"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       "error: malformed part header line \"no colon here\""},
      {"--XyZ\r\nX-Big: " + big_header + "\r\n\r\nx\r\n--XyZ--",
       "error: part headers over 16384 bytes"},
  };
  // Each result is joined into one string. The part named a therefore shows its name before the
  // error, since its headers were read before the stream ended, and the junk case gives an empty
  // string because Next meets the closing boundary first.
  for (const auto& [body, want] : cases) {
    std::string got;
    for (const auto& p : parts(body, 3)) got += p;
    EXPECT_EQ(got, want) << body.substr(0, 60);
  }
}

TEST(Multipart, BoundaryOfTheContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/zip", nullptr},
      {"", nullptr},
  };
  for (const auto& [ct, want] : cases) {
    // A null want stands for no boundary at all, which is also the answer to an empty boundary
    // value.
    auto b = MultipartReader::FormDataBoundary(ct);
    if (want == nullptr) {
      EXPECT_FALSE(b.has_value()) << ct;
    } else {
      EXPECT_EQ(b.value_or("<none>"), want) << ct;
    }
  }
}

}  // namespace
}  // namespace quorvane::gateway
