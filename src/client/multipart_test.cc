/*
 * Pulls whole multipart bodies out of MultipartUpload and compares them byte for byte with literal
 * expected texts. Each body test puts an in-memory or failing source under an upload, reads it to
 * the end through drain, and checks either the text or the error. The fixed boundary "B" makes the
 * expected text exact; one separate test covers the random boundary. An upload keeps only a
 * pointer to its source, so each source is declared before the upload that reads it.
 */
#include "client/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::client {
namespace {

// Reads the whole upload with reads of at most `chunk` bytes.
Result<std::string> drain(MultipartUpload& up, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    TRY_ASSIGN(n, up.Read(buf.data(), buf.size()));
    // Zero bytes means the end of the body, so Read must not return 0 between two phases. If an
    // empty archive gave a 0 of its own, the closing boundary would be missing from the result.
    if (n == 0) return out;
    // Only the first n bytes are new; a short read leaves bytes of an earlier read behind them.
    out.append(buf.data(), n);
  }
}

TEST(MultipartUploadTest, FramesMessageFirstThenArchive) {
  struct Case {
    const char* name;
    std::string message;
    std::string archive;
    std::string want;
  };
  const Case cases[] = {
      {"message and archive", "first\r\nrelease", "PK\x03\x04zip",
       "--B\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nfirst\r\nrelease\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"site.zip\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04zip\r\n--B--\r\n"},
      {"no message part when empty", "", "zip",
       "--B\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"site.zip\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\nzip\r\n--B--\r\n"},
      {"empty archive", "", "",
       "--B\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"site.zip\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n"},
  };
  for (const Case& c : cases) {
    // Tiny reads cross every boundary between framing and archive bytes.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      // Reading uses up both the source and the upload, so each chunk size gets a new pair.
      api::StringByteSource archive(c.archive);
      MultipartUpload up(archive, c.message, "B");
      auto got = drain(up, chunk);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MultipartUploadTest, TextFieldsAndNoArchive) {
  api::StringByteSource archive("zip");
  const std::vector<MultipartUpload::TextField> fields = {{"force", "true"},
                                                          {"manifest", "{\"files\":[]}"}};
  MultipartUpload with(&archive, fields, "B");
  auto got = drain(with, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "--B\r\nContent-Disposition: form-data; name=\"force\"\r\n\r\ntrue\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"files\":[]}\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"site.zip\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nzip\r\n--B--\r\n");

  // With a null archive the closing boundary follows the line break of the last field directly.
  MultipartUpload without(nullptr, fields, "B");
  got = drain(without, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "--B\r\nContent-Disposition: form-data; name=\"force\"\r\n\r\ntrue\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"files\":[]}\r\n"
            "--B--\r\n");
}

TEST(MultipartUploadTest, FreshRandomBoundary) {
  api::StringByteSource a(""), b("");
  auto one = MultipartUpload::Create(a, "");
  auto two = MultipartUpload::Create(b, "");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->boundary().size(), 60u);
  // Sixty random hexadecimal digits do not repeat by chance in practice, so equal values would
  // mean the boundary is not random.
  EXPECT_NE(one->boundary(), two->boundary());
  EXPECT_EQ(one->ContentType(), "multipart/form-data; boundary=" + one->boundary());
}

// Gives one byte and then fails, so the error arrives when the framing and part of the archive are
// already out, not at the first read.
class FailingSource : public api::ByteSource {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Error::Plain("disk went away");
    sent_ = true;
    buf[0] = 'x';
    return size_t{1};
  }

 private:
  bool sent_ = false;
};

TEST(MultipartUploadTest, ArchiveFailureIsTheUploadsFailure) {
  FailingSource archive;
  MultipartUpload up(archive, "", "B");
  auto got = drain(up, 4096);
  ASSERT_FALSE(got.ok());
  // The whole text is compared, so context added by the upload on the way would fail here.
  EXPECT_EQ(got.error().Text(), "disk went away");
}

}  // namespace
}  // namespace quorvane::client
