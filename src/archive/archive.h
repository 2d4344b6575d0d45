// Site archives: the zip files in which a static site travels from a
// publisher's machine to the gateway.
//
// `Pack` turns a local directory into an archive (client side); `Unpack`
// checks an uploaded archive and extracts it into a new release directory
// (gateway side). Both apply the same rules: size and count limits, names that
// are never published (credentials, server control files, server-side code)
// and junk files that are silently left out.
//
// Errors: an archive that cannot be accepted is `archive_invalid` (400, text
// "invalid archive: <reason>"); forbidden content is `archive_forbidden_file`
// (400, the forbidden-files text below). Both are coded `Error`s, so callers
// can pass them on unchanged. File-system failures are plain errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::archive {

inline constexpr const char* kCodeInvalid = api::kArchiveInvalid;
inline constexpr const char* kCodeForbidden = api::kArchiveForbiddenFile;

// Limits on a site. A limit of 0 or less means no limit.
struct Limits {
  int64_t max_archive_bytes = 0;  // total uncompressed bytes of a site
  int64_t max_file_bytes = 0;     // bytes of one file
  int64_t max_files = 0;          // number of entries (Unpack) or files (Pack)
};

inline constexpr int64_t kDefaultMaxArchiveBytes = 524'288'000;  // 500 MB
inline constexpr int64_t kDefaultMaxFileBytes = 104'857'600;     // 100 MB
inline constexpr int64_t kDefaultMaxFiles = 20'000;

// No site needs longer or deeper names, and nginx could not serve them: an
// entry name beyond either bound is refused.
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxNameElements = 64;

// The default limits: 500 MB in all, 100 MB per file, 20,000 files.
Limits DefaultLimits();

struct Stats {
  int64_t files = 0;
  int64_t bytes = 0;
  // Lower-case hex SHA-256. Unpack: over, for each extracted file in archive
  // order, its content, a NUL byte and its name. Pack: over the archive bytes.
  std::string sha256;
};

// 400 archive_invalid "invalid archive: <reason>". Also used by the static
// lane to report a bad redirect rules file as an invalid archive.
Error InvalidError(std::string_view reason);

// 400 archive_forbidden_file with the text: "%d file(s) cannot be published:"
// then, for the first 12 paths in byte order, "\n  <path> (<reason>)", and when
// there are more, " ... and %d more" right after the twelfth line.
Error ForbiddenError(const std::map<std::string, std::string>& paths);

// 400 archive_invalid "no index.html at the root of the folder: ...": a folder
// packed with PackOptions::require_index has no home page.
Error NoIndexError();

// True when `e` (or a cause) is the corresponding coded error.
bool IsInvalid(const Error& e);
bool IsForbidden(const Error& e);

// Why `path` (slash-separated, relative to the site root) may never be
// published, or "" when it may. Matching is on the lower-cased path:
// "credential directory <elem>", "credential-like file", "server control file",
// "server-side code is never executed on the static lane".
std::string Forbidden(std::string_view path);

// True for the junk files that are silently left out (".DS_Store",
// "Thumbs.db", ".gitignore", ".gitattributes"), by exact base name.
bool IsJunkFile(std::string_view base_name);

// Checks the zip at `archive_path` and extracts it into `dest`, which must not
// hold any of the archive's files (every file is created exclusively; the
// caller makes sure `dest` is new). `dest` and its parents are created (0755).
//
// Every entry is checked before anything is written: names (relative, no
// empty, "." or ".." element, no NUL), duplicates and file/directory clashes,
// file types (regular files and directory entries only), forbidden names (all
// collected into one ForbiddenError), per-file and total declared sizes and
// the entry count. Extraction streams with fixed buffers, never follows a
// symbolic link, and verifies every entry's size and CRC-32 against what was
// actually inflated. Junk files are skipped; directory entries only count.
//
// On any failure after `dest` was created, `dest` is removed with everything
// in it. Archive problems are InvalidError (among the reasons: "not a valid
// zip archive", "unsafe path in archive: <name>", "path in archive is too
// long: <name>" (over kMaxNameBytes or kMaxNameElements; the name is cut
// short in the message), "<name> is larger than
// declared", "<name> is smaller than declared", "checksum mismatch in <name>",
// "corrupt data in <name>", "cannot read <name>" for an entry that cannot be
// decoded, "archive contains no publishable files"), forbidden names
// ForbiddenError, file-system failures plain errors naming the operation and
// path.
//
// `on_file`, when given, is called after each file is written and closed, with
// its name in the archive, its path on disk and the lower-case hex SHA-256 of
// its bytes; its failure ends the unpacking like any other.
using FileHook = std::function<Status(const std::string& name, const std::string& path,
                                      const std::string& sha256)>;
Result<Stats> Unpack(const std::string& archive_path, const std::string& dest, const Limits& limits,
                     const FileHook& on_file = {});

// Where `Pack` writes the archive.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all `n` bytes or fails.
  virtual Status Write(const char* data, size_t n) = 0;
};

// Writes to a file descriptor it does not own (a file, a pipe).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(const char* data, size_t n) override;

 private:
  int fd_;
};

// A tool directory left out of an archive, with the regular files below it.
struct SkippedDir {
  std::string path;  // relative, slash-separated
  int64_t files = 0;
};

// The files an archive of a directory holds, and what the walk left out.
// A file's size, times and identity as a walk saw them: what tells that a
// file changed without reading it.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileStamp&) const = default;
};

struct Manifest {
  struct File {
    std::string path;  // relative, slash-separated
    int64_t size = 0;
    FileStamp stamp;
  };
  std::vector<File> files;          // in archive (byte) order
  std::vector<SkippedDir> skipped;  // in walk order; empty unless asked for
  // Left out by the ignore rules, in walk order; a directory ends in "/".
  std::vector<std::string> excluded;
  // With PackOptions::list_refusals: each file that cannot be published and
  // why (forbidden, over the per-file limit), and what the site as a whole
  // breaks with the files that can ("too many files: ...").
  std::map<std::string, std::string> refused;
  std::vector<std::string> problems;
};

// How far a `Pack` has come: files finished, and bytes written so far (the
// pieces of a large file count as they go), out of the totals.
struct PackProgress {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t total_files = 0;
  int64_t total_bytes = 0;
};

struct PackOptions {
  // Threads that compress; 0 or less: one per processor. The archive's bytes
  // do not depend on it.
  int threads = 0;
  // When set and done, packing stops within a piece and fails with the
  // context's error.
  const Context* ctx = nullptr;
  // Called on the calling thread as the archive is written, within files too.
  std::function<void(const PackProgress&)> progress;
  // Counts the regular files below each skipped tool directory (a walk that
  // never follows a link) into `skipped`.
  bool count_skipped = false;
  // Ignore patterns added after those of the ignore file (ignore.h).
  std::vector<std::string> exclude;
  // Survey only: refusals are listed in the manifest instead of failing.
  bool list_refusals = false;
  // The site must have a home page: "index.html" (or "index.htm", which nginx
  // serves too) at the root once the ignore rules applied; else NoIndexError,
  // or a problem in the manifest when listing.
  bool require_index = false;
  // Pack only: when set, only these paths go into the archive. Every rule is
  // still checked against the whole directory first.
  const std::set<std::string>* only = nullptr;
};

// Packs the publishable files below `dir` into a zip written to `sink`.
//
// What the ignore rules (ignore.h: ".quorvaneignore" at the root of `dir`,
// then `opts.exclude`) match is left out before any other rule applies, so
// an excluded file is never refused; the ignore file itself never travels.
// An unreadable ignore file, or one over kMaxIgnoreFileBytes, fails the pack.
//
// Walks the tree without following any symbolic link below `dir` (links and
// other special files are left out silently), skips the usual tool directories
// (".git", "node_modules", ...) and junk files, and refuses forbidden names
// (a credential directory is recorded as "credential directory") with a
// ForbiddenError before a single byte is written. Entries are deflated, sorted
// by byte order of their path, mode 0644, with zero date and time and no extra
// fields, so an unchanged directory packs to byte-identical archives, whatever
// the number of threads. Files are compressed in parallel; memory stays
// bounded (a few MiB per thread) whatever the size of the site.
//
// Plain errors: "<dir> is not a directory", "directory contains no publishable
// files", "too many files: %d > %d", "%s is %d bytes, over the per-file limit
// of %d", "site is over the size limit of %d bytes", a file that changed while
// it was packed, an archive needing zip64 (4 GiB and more), walk, read and
// sink failures. On failure the sink may hold a partial archive.
//
// `skipped`, when given, receives the tool directories left out (with file
// counts when `opts.count_skipped`).
Result<Stats> Pack(const std::string& dir, Sink& sink, const Limits& limits,
                   const PackOptions& opts = {}, std::vector<SkippedDir>* skipped = nullptr);

// What `Pack` with the same limits would put into the archive, checked the
// same way and failing with the same errors, without writing anything.
Result<Manifest> Survey(const std::string& dir, const Limits& limits, const PackOptions& options);

}  // namespace quorvane::archive
