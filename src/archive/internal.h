// Pieces shared by the packer and the unpacker: the zip record layout and a
// few system-call helpers. Not part of the module's interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "base/error.h"
#include "base/fs.h"

namespace quorvane::archive::internal {

// Zip record signatures and fixed sizes.
inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kCentralSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
inline constexpr uint32_t kDescriptorSig = 0x08074b50;
inline constexpr size_t kLocalSize = 30;
inline constexpr size_t kCentralSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kEnd64Size = 56;
inline constexpr size_t kEnd64LocatorSize = 20;
inline constexpr size_t kDescriptorSize = 16;

inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint16_t kMethodStore = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint8_t kCreatorFat = 0;
inline constexpr uint8_t kCreatorUnix = 3;
inline constexpr uint8_t kCreatorNtfs = 11;
inline constexpr uint8_t kCreatorVfat = 14;
inline constexpr uint8_t kCreatorMacOsx = 19;
inline constexpr uint16_t kZip64ExtraId = 0x0001;

inline uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const unsigned char* p) { return Get32(p) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}

// Writes all of `data` to `fd`, retrying short writes.
Status WriteAll(int fd, const char* data, size_t n, std::string_view path);

// Closes `fd` now and reports a failure of close (a late write error).
Status CloseChecked(UniqueFd& fd, std::string_view path);

// ASCII lower case.
std::string Lower(std::string_view s);

// What a status says of a file's size, times and identity.
FileStamp StampOf(const struct stat& st);

// An entry name that may become a path below a release: not empty, not
// absolute, no empty, "." or ".." element, no NUL byte.
bool SafeName(std::string_view name);
// Within kMaxNameBytes and kMaxNameElements (a trailing "/" of a directory
// entry does not count as an element).
bool NameWithinBounds(std::string_view name);
// A name for a message: the first 64 bytes of a long one.
std::string ShortName(std::string_view name);

// Directories that packing leaves out silently (".git", "node_modules", ...),
// by exact name.
bool IsSkippedDir(std::string_view name);
// Directories that hold credentials (".ssh", ".aws", ...), by exact name.
bool IsCredentialDir(std::string_view name);

}  // namespace quorvane::archive::internal
