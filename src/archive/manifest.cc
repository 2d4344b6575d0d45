/*
 * Converts between site manifests and their text form, and builds a manifest from a directory.
 * Reading parses each text, checks its name against those already seen, then filters, totals and
 * sorts what remains. Building leaves the choice of files to Survey and adds a digest to each,
 * from the cache where the stamp still matches. Both directions give entries in path order, which
 * ManifestDigest relies on because it hashes them in the order given.
 */
#include "archive/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "archive/digest_cache.h"
#include "archive/internal.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"

namespace quorvane::archive {
namespace {

using namespace internal;

bool allDigits(std::string_view s) {
  // Eighteen digits always fit in int64_t, so the later std::stoll cannot throw. An empty text, a
  // sign or a blank fails here.
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One entry's text, or nothing when it is not of the wire form.
std::optional<ManifestEntry> parseEntry(std::string_view text) {
  // Only the first three blanks separate fields, so "<digest> 3 644 a b.css" gives the path "a
  // b.css". A doubled blank before the size leaves that field empty, and the entry is refused.
  const size_t a = text.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const size_t c = text.find(' ', b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  const std::string_view digest = text.substr(0, a), size = text.substr(a + 1, b - a - 1),
                         mode = text.substr(b + 1, c - b - 1);
  if (!lowerHex64(digest) || !allDigits(size) || mode != "644") return std::nullopt;
  ManifestEntry e;
  e.sha256 = std::string(digest);
  e.size = std::stoll(std::string(size));
  e.mode = kFileMode;
  e.path = std::string(text.substr(c + 1));
  return e;
}

std::string_view baseOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string EntryText(const ManifestEntry& e) {
  std::string mode;
  // Octal digits are taken from the low end and put in front: 0644 is 420, giving 4, 4, then 6, so
  // "644". Mode 0 still yields one digit.
  for (int m = e.mode; m > 0 || mode.empty(); m /= 8) mode.insert(mode.begin(), char('0' + m % 8));
  return e.sha256 + " " + std::to_string(e.size) + " " + mode + " " + e.path;
}

Result<std::vector<ManifestEntry>> ReadManifest(const std::vector<std::string>& texts,
                                                const Limits& limits) {
  // The count first, so a hostile manifest costs no more than its text.
  if (limits.max_files > 0 && int64_t(texts.size()) > limits.max_files) {
    return InvalidError(
        Format("too many files: %d > %d", {int64_t(texts.size()), limits.max_files}));
  }
  enum class Kind { kFile, kDir };
  std::vector<ManifestEntry> out;
  out.reserve(texts.size());
  // Holds files and the directories their paths imply, under names without a trailing slash, so
  // one lookup finds both duplicates and clashes.
  std::unordered_map<std::string, Kind> seen;
  std::map<std::string, std::string> forbidden;
  int64_t total = 0;
  const std::string clash = "duplicate entry or file/directory clash: ";
  for (size_t i = 0; i < texts.size(); ++i) {
    auto e = parseEntry(texts[i]);
    if (!e) {
      return InvalidError(
          Format("manifest entry %d is not \"<sha256> <size> <mode> <path>\"", {int64_t(i + 1)}));
    }
    const std::string& name = e->path;
    if (!NameWithinBounds(name))
      return InvalidError("path in manifest is too long: " + ShortName(name));
    if (!SafeName(name)) return InvalidError("unsafe path in manifest: " + name);
    // Also catches a file named like a directory implied earlier: "a/b.html" followed by "a". The
    // reverse order is caught in the loop below.
    if (!seen.emplace(name, Kind::kFile).second) return InvalidError(clash + name);
    // Parents are visited from the deepest up: "x/y/z.html" records "x/y", then "x".
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      auto [it, added] = seen.emplace(name.substr(0, slash), Kind::kDir);
      if (it->second == Kind::kFile) return InvalidError(clash + it->first);
      if (!added) break;  // its ancestors were recorded with it
    }
    // Junk is dropped only after the name and clash checks, so a junk file with an unsafe or
    // repeated name still fails the manifest. It adds nothing to the total but has already counted
    // towards max_files.
    if (IsJunkFile(baseOf(name))) continue;
    // Refusals are gathered rather than returned, so the publisher sees them together. A malformed
    // or clashing entry further on still ends the read with its own error.
    if (std::string reason = Forbidden(name); !reason.empty()) {
      forbidden.emplace(name, std::move(reason));
      continue;
    }
    // A limit of zero or less switches this check off, as it does for the count and the total.
    if (limits.max_file_bytes > 0 && e->size > limits.max_file_bytes) {
      return InvalidError(
          Format("%s is over the per-file limit of %d bytes", {name, limits.max_file_bytes}));
    }
    // Sizes have at most 18 digits; the sum saturates rather than wraps.
    total = e->size > std::numeric_limits<int64_t>::max() - total
                ? std::numeric_limits<int64_t>::max()
                : total + e->size;
    out.push_back(std::move(*e));
  }
  // Comes before the total and the empty check, so a manifest holding only forbidden files is
  // reported as forbidden, not as empty.
  if (!forbidden.empty()) return ForbiddenError(forbidden);
  if (limits.max_archive_bytes > 0 && total > limits.max_archive_bytes) {
    return InvalidError(
        Format("site is %d bytes, over the limit of %d", {total, limits.max_archive_bytes}));
  }
  if (out.empty()) return InvalidError("manifest lists no publishable files");
  std::sort(out.begin(), out.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return out;
}

namespace {

// The digest of the file `f` of `dir`: remembered by `cache` while the
// file's stamp is the one the walk saw, else read, and remembered when it did
// not change while being read.
Result<std::string> digestOf(const std::string& dir, const Manifest::File& f, DigestCache* cache) {
  if (cache != nullptr) {
    if (auto known = cache->Find(f.path, f.stamp)) return std::move(*known);
  }
  const std::string path = dir + "/" + f.path;
  // O_NOFOLLOW makes the open fail if the file itself has been replaced by a symbolic link since
  // the walk.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat", path, errno);
  const FileStamp before = StampOf(st);
  TRY_ASSIGN(digest, Sha256FdHex(fd.get(), path));
  if (cache != nullptr && ::fstat(fd.get(), &st) == 0 && StampOf(st) == before) {
    // Stored under the stamp of the opened file, not the walk's, so the digest is tied to the
    // bytes that were read.
    cache->Put(f.path, before, digest);
  }
  return digest;
}

}  // namespace

Result<std::vector<ManifestEntry>> BuildManifest(const std::string& dir, const Limits& limits,
                                                 const PackOptions& opts,
                                                 std::vector<SkippedDir>* skipped,
                                                 DigestCache* cache) {
  PackOptions survey = opts;
  // With listing on, Survey would succeed and put the refusals into its result, which is not
  // examined here. Turning it off makes them an error.
  survey.list_refusals = false;
  TRY_ASSIGN(m, Survey(dir, limits, survey));
  // Handed over before hashing starts, so the caller has the list even if a file fails to read.
  if (skipped != nullptr) *skipped = std::move(m.skipped);
  std::vector<ManifestEntry> out;
  out.reserve(m.files.size());
  for (const Manifest::File& f : m.files) {
    // Cancellation is noticed between files; a file being hashed is finished first.
    if (opts.ctx != nullptr && opts.ctx->Done()) return opts.ctx->Err().error();
    TRY_ASSIGN(digest, digestOf(dir, f, cache));
    out.push_back(ManifestEntry{f.path, std::move(digest), f.size, kFileMode});
  }
  return out;
}

std::string ManifestDigest(const std::vector<ManifestEntry>& entries) {
  Sha256 h;
  for (const ManifestEntry& e : entries) {
    h.Update(EntryText(e));
    // The line feed marks where one entry's text ends and the next begins.
    h.Update("\n");
  }
  return h.FinalHex();
}

}  // namespace quorvane::archive
