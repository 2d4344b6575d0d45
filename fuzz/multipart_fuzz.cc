// Reads each input as a multipart/form-data upload: the first line (up to
// 70 bytes) is the boundary, the rest the body, handed over in pieces of
// varying size as a network would.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/byte_source.h"
#include "gateway/multipart.h"

using namespace quorvane;

namespace {

// Hands out the body in pieces whose sizes come from the body itself.
class Trickle : public api::ByteSource {
 public:
  explicit Trickle(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= s_.size()) return size_t{0};
    size_t step = 1 + static_cast<unsigned char>(s_[pos_]) % 97;
    size_t k = std::min({n, step, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return 0;
  std::string boundary(in.substr(0, nl));
  (void)gateway::MultipartReader::FormDataBoundary("multipart/form-data; boundary=" + boundary);
  Trickle body(in.substr(nl + 1));
  gateway::MultipartReader reader(body, boundary);
  char buf[4096];
  for (int parts = 0; parts < 100; ++parts) {
    auto part = reader.Next();
    if (!part.ok() || !part->has_value()) return 0;
    while (true) {
      auto got = reader.Read(buf, sizeof buf);
      if (!got.ok() || *got == 0) break;
    }
  }
  return 0;
}
