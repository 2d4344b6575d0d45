// Releases and the content store: building a release from a manifest,
// comparing a release with one, what a site's releases hold, and linking the
// releases made before the store into it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "archive/manifest.h"
#include "archive/redirects.h"
#include "base/crash_point.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "lanes/static_sites/lane.h"
#include "lanes/static_sites/names.h"

namespace quorvane::static_sites {
namespace {

namespace fs = std::filesystem;

// The regular files below `dir` (never through a link), by path relative to
// it, with their identities and link counts.
struct FileInfo {
  // An inode number is unique only within its device, so two paths are the same file only when
  // `dev` and `ino` both match.
  dev_t dev;
  ino_t ino;
  // A count above 1 means the file has another name somewhere; LinkExistingReleases takes that as
  // already stored.
  nlink_t links;
};
using FileMap = std::unordered_map<std::string, FileInfo>;
FileMap filesBelow(const std::string& dir) {
  FileMap out;
  // Folders still to read, relative to `dir`; one is open at a time, so
  // neither descriptors nor the stack grow with the depth.
  std::vector<std::string> folders = {""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir((rel.empty() ? dir : dir + "/" + rel).c_str()),
                                          ::closedir);
    if (!d) continue;
    while (dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(path));
      } else if (S_ISREG(st.st_mode)) {
        out.emplace(std::move(path), FileInfo{st.st_dev, st.st_ino, st.st_nlink});
      }
    }
  }
  return out;
}

// Gives full paths in no particular order, and nothing when the directory cannot be read.
// `is_directory` follows links, so the symlink test is needed to keep linked directories out.
std::vector<std::string> releaseDirs(const std::string& site_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(site_dir + "/releases", ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) out.push_back(e.path().string());
  }
  return out;
}

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>()(uint64_t(id.second) * 0x9e3779b97f4a7c15ULL ^ uint64_t(id.first));
  }
};

// What a site's own releases hold, by file identity. The live release holds
// nearly every file of a new version, so it is read first, at the first
// question; the other releases are walked only for content it lacks (a file
// brought back from an older version), and then only once.
class Holdings {
 public:
  Holdings(std::string site_dir, std::string live_dir)
      : site_dir_(std::move(site_dir)), live_dir_(std::move(live_dir)) {}

  // The live release's files, read already by the caller.
  void Seed(const FileMap& live) {
    for (const auto& [path, info] : live) ids_.insert({info.dev, info.ino});
    read_ = Read::kLive;
  }

  bool Holds(const FileId& id) {
    if (read_ == Read::kNothing) {
      read_ = Read::kLive;
      if (!live_dir_.empty()) add(live_dir_);
    }
    if (ids_.count(id) > 0) return true;
    if (read_ == Read::kLive) {
      read_ = Read::kAll;
      for (const std::string& release : releaseDirs(site_dir_)) {
        if (release != live_dir_) add(release);
      }
    }
    return ids_.count(id) > 0;
  }
  // A file this publish brought: other paths with its content may link to it.
  void Add(const FileId& id) { ids_.insert(id); }

 private:
  enum class Read { kNothing, kLive, kAll };
  void add(const std::string& release) {
    for (const auto& [path, info] : filesBelow(release)) ids_.insert({info.dev, info.ino});
  }

  std::string site_dir_, live_dir_;
  Read read_ = Read::kNothing;
  std::unordered_set<FileId, FileIdHash> ids_;
};

}  // namespace

std::string Lane::liveReleaseDir(std::string_view host) const {
  auto site = siteDir(host);
  auto live = CurrentRelease(host);
  if (!site.ok() || !live.ok() || !*live) return "";
  return *site + "/releases/" + std::to_string(**live);
}

Result<Lane::ManifestStanding> Lane::PlanManifest(
    std::string_view host, const std::vector<archive::ManifestEntry>& entries,
    std::optional<int64_t> compare_with) const {
  if (!ValidHostName(host)) return Error::Plain(Format("%q is not a valid site host", {host}));
  TRY_ASSIGN(site, siteDir(host));
  std::string first = liveReleaseDir(host);
  if (compare_with) {
    auto dir = releaseDir(host, *compare_with);
    if (!dir.ok()) return std::move(dir).error();
    first = std::move(*dir);
  }
  auto files = first.empty() ? FileMap() : filesBelow(first);
  Holdings holdings(site, first);
  holdings.Seed(files);
  ManifestStanding standing;
  for (const archive::ManifestEntry& e : entries) {
    // Content the store lacks is held by no site: no walk for it.
    auto id = content_->IdOf(e.sha256);
    if (id && holdings.Holds(*id)) standing.held.insert(e.sha256);
    if (!compare_with) continue;
    auto it = files.find(e.path);
    if (it == files.end()) {
      ++standing.changed;
      continue;
    }
    if (!id || id->first != it->second.dev || id->second != it->second.ino) ++standing.changed;
    files.erase(it);
  }
  standing.changed = compare_with ? standing.changed + int64_t(files.size())  // removed
                                  : int64_t(entries.size());
  return standing;
}

Result<bool> Lane::SameAsRelease(std::string_view host, int64_t num,
                                 const std::vector<archive::ManifestEntry>& entries) const {
  TRY_ASSIGN(dir, releaseDir(host, num));
  for (const archive::ManifestEntry& e : entries) {
    struct stat st;
    auto id = content_->IdOf(e.sha256);
    if (!id || ::lstat((dir + "/" + e.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != id->first || st.st_ino != id->second) {
      return false;
    }
  }
  // Every path matched: the same only without others beside them.
  return filesBelow(dir).size() == entries.size();
}

Result<archive::Stats> Lane::StageManifest(std::string_view host, int64_t num,
                                           const std::vector<archive::ManifestEntry>& entries,
                                           const std::string& zip_path) {
  TRY_ASSIGN(dir, releaseDir(host, num));
  TRY_ASSIGN(site, siteDir(host));
  const std::string h(host);
  if (!pin(h, num)) return Error::Plain(Format("release %d already exists", {num}));
  const std::string staging = site + "/staging/" + std::to_string(num);
  auto fail = [&](Error e) {
    (void)RemoveAll(staging);
    unpin(h, num);
    content_->Sweep();
    return e;
  };
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    unpin(h, num);
    return Error::Plain(Format("release %d already exists", {num}));
  }
  Status parents = MakeDirs(site + "/releases", 0755);
  if (parents.ok()) parents = MakeDirs(site + "/staging", 0755);
  if (!parents.ok()) return fail(parents.error());
  (void)RemoveAll(staging);  // a leftover of a run that died

  // Only this site's own files may be reused: knowing a digest must not be
  // enough to publish what another site holds.
  Holdings allowed(site, liveReleaseDir(host));
  std::unordered_map<std::string_view, const archive::ManifestEntry*> wanted;
  wanted.reserve(entries.size());
  int64_t bytes = 0;
  for (const auto& e : entries) {
    wanted.emplace(e.path, &e);
    bytes += e.size;
  }

  // The files sent: each must be in the manifest with the same digest.
  std::unordered_set<std::string> received;
  if (!zip_path.empty()) {
    auto unpacked = archive::Unpack(
        zip_path, staging, cfg_.limits,
        [&](const std::string& name, const std::string& path, const std::string& sha256) -> Status {
          auto it = wanted.find(name);
          if (it == wanted.end()) return archive::InvalidError(name + " is not in the manifest");
          if (it->second->sha256 != sha256) {
            return archive::InvalidError(name + " does not match its digest in the manifest");
          }
          received.insert(name);
          TRY(content_->Adopt(path, sha256));
          // Other paths with the same content link to this one.
          if (auto id = content_->IdOf(sha256)) allowed.Add(*id);
          return {};
        });
    if (!unpacked.ok()) return fail(std::move(unpacked).error());
  } else if (Status made = MakeDirs(staging, 0755); !made.ok()) {
    return fail(made.error());
  }

  // The files not sent come from the store; each folder is made once.
  std::unordered_set<std::string_view> folders;
  auto allow = [&](const FileId& id) { return allowed.Holds(id); };
  for (const auto& e : entries) {
    if (received.count(e.path) > 0) continue;
    const std::string target = staging + "/" + e.path;
    if (const size_t slash = e.path.rfind('/'); slash != std::string::npos) {
      const std::string_view folder = std::string_view(e.path).substr(0, slash);
      if (folders.insert(folder).second) {
        if (Status made = MakeDirs(staging + "/" + std::string(folder), 0755); !made.ok()) {
          return fail(made.error());
        }
      }
    }
    auto linked = content_->LinkOut(e.sha256, target, allow);
    if (!linked.ok()) return fail(std::move(linked).error());
    if (!*linked) {
      return fail(archive::InvalidError(
          e.path + " was not uploaded and the gateway does not hold its content for this site"));
    }
  }

  auto rules = archive::ParseRedirects(staging);
  if (!rules.ok()) return fail(archive::InvalidError(rules.error().Text()));
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    return fail(ErrnoError("rename " + staging, dir, errno));
  }
  CrashPoint("stage.after-rename");
  archive::Stats stats;
  stats.files = int64_t(entries.size());
  stats.bytes = bytes;
  stats.sha256 = archive::ManifestDigest(entries);
  return stats;
}

Result<int64_t> Lane::LinkExistingReleases(const Context& ctx) {
  // Written once every release was linked; later starts skip the walk.
  const std::string done_marker = content_->Dir() + "/.releases-linked";
  struct stat st;
  if (::stat(done_marker.c_str(), &st) == 0) return int64_t(0);
  int64_t linked = 0, releases = 0;
  std::error_code ec;
  for (const auto& site : fs::directory_iterator(SitesDir(), ec)) {
    for (const std::string& release : releaseDirs(site.path().string())) {
      int64_t here = 0;
      for (const auto& [path, info] : filesBelow(release)) {
        // Leaves before the marker is written, so the next start walks again and skips what is
        // already linked.
        if (ctx.Done()) return ctx.Err().error();
        // A file with another link is in the store already.
        if (info.links > 1) continue;
        const std::string file = release + "/" + path;
        auto digest = Sha256FileHex(file);
        if (!digest.ok()) {
          log_->Warn("content store: cannot read a release file",
                     {{"path", file}, {"err", digest.error().Text()}});
          continue;
        }
        TRY(content_->Adopt(file, *digest));
        if (++linked == 1) CrashPoint("content.after-first-link");
        ++here;
      }
      if (here > 0) {
        ++releases;
        log_->Info("content store: linked an existing release",
                   {{"path", release}, {"files", here}});
      }
    }
  }
  // Comes before the marker, so a run that dies while sweeping is repeated at the next start.
  const int64_t swept = content_->Sweep();
  TRY(WriteFile(done_marker, "1\n", 0644));
  log_->Info("content store: existing releases linked",
             {{"releases", releases}, {"files", linked}, {"unused_removed", swept}});
  return linked;
}

}  // namespace quorvane::static_sites
