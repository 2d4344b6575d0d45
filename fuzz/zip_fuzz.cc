// Unpacks each input as an uploaded archive into a fresh directory, then
// removes what was written.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/archive.h"
#include "base/fs.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root = [] {
    char tmpl[] = "/tmp/qv-fuzz-zip-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  std::string zip = root + "/upload.zip";
  if (!WriteFileAtomic(zip, std::string_view(reinterpret_cast<const char*>(data), size)).ok()) {
    std::abort();
  }
  archive::Limits limits{1 << 24, 1 << 22, 1000};
  (void)archive::Unpack(zip, root + "/release", limits);
  if (!RemoveAll(root + "/release").ok()) std::abort();
  return 0;
}
