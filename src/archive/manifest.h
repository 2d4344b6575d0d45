// Site manifests: a site described by its files' paths, SHA-256 digests,
// sizes and modes instead of their bytes. A client sends one so that the
// gateway can say which contents it already holds; only the others travel,
// in an archive of just those files (archive.h).
//
// On the wire each file is one text "<sha256> <size> <mode> <path>": the
// digest in lower-case hex, the size in decimal bytes, the mode in octal
// (always 644: every published file is served read-only), and the path
// relative to the site root, slash-separated, taking the rest of the text
// (it may hold blanks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "base/error.h"

namespace quorvane::archive {

class DigestCache;

inline constexpr int kFileMode = 0644;

struct ManifestEntry {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  int mode = kFileMode;

  bool operator==(const ManifestEntry&) const = default;
};

// The wire text of one entry.
std::string EntryText(const ManifestEntry& e);

// Reads and checks a manifest as Unpack checks an archive's entries: every
// text well formed (a digest of 64 lower-case hex digits, a size from 0, the
// mode 644), names safe and within kMaxNameBytes and kMaxNameElements, no
// duplicate or file/directory clash, forbidden names collected into one
// ForbiddenError, the per-file, total and count limits. Junk files are
// dropped. The result is sorted by path. Errors are InvalidError ("manifest
// entry %d is not \"<sha256> <size> <mode> <path>\"", "unsafe path in
// manifest: <path>", "path in manifest is too long: <path>", "too many files:
// %d > %d", "<path> is over the per-file limit of %d bytes", "site is %d
// bytes, over the limit of %d", "manifest lists no publishable files") and
// ForbiddenError.
Result<std::vector<ManifestEntry>> ReadManifest(const std::vector<std::string>& texts,
                                                const Limits& limits);

// The manifest of what Pack with the same limits and options would put into
// an archive of `dir`, with each file's digest, sorted by path. Fails as Pack
// fails, and with the file system's errors. `skipped`, when given, receives
// the tool directories left out, as Pack gives them. `cache`, when given,
// saves reading the files it remembers unchanged and learns the others (the
// caller saves it).
Result<std::vector<ManifestEntry>> BuildManifest(const std::string& dir, const Limits& limits,
                                                 const PackOptions& opts,
                                                 std::vector<SkippedDir>* skipped = nullptr,
                                                 DigestCache* cache = nullptr);

// A digest of the whole manifest: the SHA-256 of every entry's text followed
// by a line feed, in the given order (sorted by path, as ReadManifest
// answers). Two sites with the same files have the same digest.
std::string ManifestDigest(const std::vector<ManifestEntry>& entries);

}  // namespace quorvane::archive
