// Construction, the layout under the data root, releases and server-block
// rendering. Changes to what nginx serves are in activate.cc; the allowlist and
// the access-log tail in host_files.cc.
#include "lanes/static_sites/lane.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "archive/redirects.h"
#include "base/crash_point.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "lanes/static_sites/names.h"
#include "lanes/static_sites/render.h"

namespace quorvane::static_sites {
namespace {

constexpr const char* kDefaultNginx = "/usr/sbin/nginx";
constexpr const char* kDefaultSystemctl = "/usr/bin/systemctl";
constexpr const char* kDefaultRealIPHeader = "CF-Connecting-IP";
constexpr const char* kDefaultNginxPidFile = "/run/nginx.pid";

// New calls this for the listen address and the real-IP address only when they are set, because
// the message counts an empty value as a bad one.
Status checkSetting(std::string_view name, std::string_view value) {
  if (SafeNginxValue(value)) return {};
  return Error::Plain(
      Format("hotsite: %s %q cannot be written into nginx configuration: it must not be empty or "
             "hold white space or any of ; { } # ' \" $ \\",
             {name, value}));
}

// Follows links, so a link to a directory counts; a path that cannot be examined for whatever
// reason reads as no directory.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Site::PreviewHost(int64_t num) const { return PreviewHostName(slug, num, zone); }

// log_ and runner_ point either at the caller's objects, which must then outlive the lane, or at
// the defaults owned here. log_ has to be set before content_ is built, since the store is handed
// that pointer.
Lane::Lane(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.logger == nullptr) own_logger_ = std::make_unique<Logger>();
  if (cfg_.runner == nullptr) own_runner_ = std::make_unique<SpawnRunner>();
  log_ = cfg_.logger != nullptr ? cfg_.logger : own_logger_.get();
  runner_ = cfg_.runner != nullptr ? cfg_.runner : own_runner_.get();
  content_ = std::make_unique<ContentStore>(cfg_.root + "/content", log_);
}

// Defined here and not in the header, where Logger and ProcessRunner are only declared: destroying
// the unique_ptr members needs the complete types.
Lane::~Lane() = default;

Result<std::unique_ptr<Lane>> Lane::New(Config cfg) {
  // Defaults first, so the checks below see what will be written.
  if (cfg.root.empty()) return Error::Plain("hotsite: Root is required");
  if (cfg.mode.empty()) cfg.mode = "live";
  if (cfg.nginx_bin.empty()) cfg.nginx_bin = kDefaultNginx;
  if (cfg.systemctl.empty()) cfg.systemctl = kDefaultSystemctl;
  if (cfg.real_ip_header.empty()) cfg.real_ip_header = kDefaultRealIPHeader;
  if (cfg.nginx_pid_file.empty()) cfg.nginx_pid_file = kDefaultNginxPidFile;
  // The defaults replace the limits only as a set. A config with max_files = 10 and the other two
  // at zero keeps those zeros as they are.
  if (cfg.limits.max_archive_bytes == 0 && cfg.limits.max_file_bytes == 0 &&
      cfg.limits.max_files == 0) {
    cfg.limits = archive::DefaultLimits();
  }

  // nginx resolves a relative root against its own prefix, not ours.
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(cfg.root, ec);
  if (ec) return Error::Plain(Format("hotsite: data root %q: %s", {cfg.root, ec.message()}));
  // Works on the text alone, without following links. "/srv/./web/" becomes "/srv/web/" here and
  // "/srv/web" after the loop below, so the paths built by appending "/sites" hold no double
  // slash; a root of "/" is left whole by the size check.
  cfg.root = root.lexically_normal().string();
  while (cfg.root.size() > 1 && cfg.root.back() == '/') cfg.root.pop_back();

  // Every setting below is written into nginx text as it is.
  TRY(checkSetting("data root", cfg.root));
  if (!cfg.listen.empty()) TRY(checkSetting("Listen", cfg.listen));
  // The header name is checked only together with the address, because without an address no
  // real-IP lines are written at all.
  if (!cfg.real_ip_from.empty()) {
    TRY(checkSetting("RealIPFrom", cfg.real_ip_from));
    TRY(checkSetting("RealIPHeader", cfg.real_ip_header));
  }
  for (const std::string& zone : cfg.zones) {
    if (!ValidHostName(zone)) {
      return Error::Plain(Format("hotsite: zone %q is not a valid host name", {zone}));
    }
  }

  // The constructor is private, so make_unique cannot reach it. cfg is moved from here on; the
  // directories below come from the lane's own copy.
  std::unique_ptr<Lane> lane(new Lane(std::move(cfg)));
  for (const std::string& dir :
       {lane->SitesDir(), lane->NginxDir(), lane->LogsDir(), lane->TmpDir()}) {
    TRY(MakeDirs(dir, 0755));
  }
  TRY(lane->content_->Create());
  return lane;
}

std::string Lane::SitesDir() const { return cfg_.root + "/sites"; }
std::string Lane::NginxDir() const { return cfg_.root + "/nginx"; }
std::string Lane::LogsDir() const { return cfg_.root + "/logs"; }
std::string Lane::TmpDir() const { return cfg_.root + "/tmp"; }
std::string Lane::AllowlistPath() const { return cfg_.root + "/allowed-hosts.txt"; }

// --- Paths -------------------------------------------------------------------

Result<std::string> Lane::siteDir(std::string_view host) const {
  // The host goes into the path unchanged, so this check is what keeps a slash or a ".." in a
  // caller's string from naming another directory.
  if (!ValidHostName(host)) return Error::Plain(Format("%q is not a valid site host", {host}));
  return SitesDir() + "/" + std::string(host);
}

Result<std::string> Lane::releaseDir(std::string_view host, int64_t num) const {
  // Only the form of the number is checked, not that the release is on disk: host
  // "blog.example.com" and number 3 give <root>/sites/blog.example.com/releases/3 whether or not
  // it was ever staged.
  if (num < 1) return Error::Plain(Format("%d is not a version number", {num}));
  TRY_ASSIGN(dir, siteDir(host));
  return dir + "/releases/" + std::to_string(num);
}

Result<std::string> Lane::confPath(std::string_view host) const {
  if (!ValidHostName(host)) return Error::Plain(Format("%q is not a valid site host", {host}));
  return NginxDir() + "/" + std::string(host) + ".conf";
}

Status Lane::checkSite(const Site& site) const {
  // The host must equal the joined names byte for byte: slug "blog" under zone "example.com"
  // passes only as "blog.example.com", so a block's file name and its server name cannot drift
  // apart.
  if (!ValidSlug(site.slug) || !ValidHostName(site.zone) ||
      site.host != site.slug + "." + site.zone) {
    return Error::Plain(Format("site %q is not slug %q under zone %q with valid names",
                               {site.host, site.slug, site.zone}));
  }
  for (const std::string& alias : site.aliases) {
    if (!ValidAlias(alias)) {
      return Error::Plain(Format("alias %q is not a valid hostname", {alias}));
    }
  }
  return {};
}

// --- Releases ------------------------------------------------------------------

Result<archive::Stats> Lane::Stage(std::string_view host, int64_t num,
                                   const std::string& zip_path) {
  TRY_ASSIGN(dir, releaseDir(host, num));
  TRY_ASSIGN(site, siteDir(host));
  const std::string h(host);
  // Pinned before the directory appears, so no prune can catch it half made.
  if (!pin(h, num)) return Error::Plain(Format("release %d already exists", {num}));
  // Every failure from here on gives the pin back, or a retry of the same number would be refused
  // as existing. The return above must not do so: that pin belongs to an earlier staging.
  auto fail = [&](Error e) {
    unpin(h, num);
    return e;
  };

  struct stat st;
  // Looks at the entry itself, so even a dangling link counts as taken. The check is needed
  // because rename would quietly replace an empty directory of that name.
  if (::lstat(dir.c_str(), &st) == 0) {
    return fail(Error::Plain(Format("release %d already exists", {num})));
  }
  Status parents = MakeDirs(site + "/releases", 0755);
  if (parents.ok()) parents = MakeDirs(site + "/staging", 0755);
  if (!parents.ok()) return fail(parents.error());

  // Unpacked beside the releases and renamed in whole: releases/<num> exists
  // only once every file of it is written and checked, so nothing can serve
  // or restore a version that is still arriving.
  const std::string staging = site + "/staging/" + std::to_string(num);
  (void)RemoveAll(staging);  // a leftover of a run that died
  // Each file joins the content store as it is written.
  auto stats =
      archive::Unpack(zip_path, staging, cfg_.limits,
                      [this](const std::string&, const std::string& path,
                             const std::string& sha256) { return content_->Adopt(path, sha256); });
  if (!stats.ok()) return fail(std::move(stats).error());

  // Parsed while still under staging/, so a release with a bad rule never appears under releases/,
  // where RenderLive would fail on it each time.
  auto rules = archive::ParseRedirects(staging);
  if (!rules.ok()) {
    (void)RemoveAll(staging);
    return fail(archive::InvalidError(rules.error().Text()));
  }
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    // Built before the clean-up, which may overwrite errno.
    Error e = ErrnoError("rename " + staging, dir, errno);
    (void)RemoveAll(staging);
    return fail(std::move(e));
  }
  CrashPoint("stage.after-rename");
  // The pin outlives a successful return. It keeps PruneReleases away from a release no caller
  // lists yet, and changesOnTheirWay reads it as a sign that this site's change is about to join a
  // cycle.
  return stats;
}

void Lane::DiscardRelease(std::string_view host, int64_t num) {
  auto dir = releaseDir(host, num);
  if (!dir.ok()) return;
  // The live release stays whatever the caller believes: removing it would
  // leave the site serving nothing.
  if (auto cur = CurrentRelease(host); cur.ok() && *cur == num) {
    log_->Warn("kept the release that current points at", {{"host", host}, {"version", num}});
  } else if (RemoveAll(*dir).ok()) {
    content_->Sweep();
  }
  // Unpins whether the release was removed, kept as the live one or could not be removed. A bad
  // host or number has returned above, and Stage makes the same check before it pins.
  unpin(std::string(host), num);
}

// Removes the link only, never the release it points at. Trying the removal and reading errno
// leaves no gap between a check and the act.
Result<bool> Lane::ClearCurrent(std::string_view host) {
  TRY_ASSIGN(site, siteDir(host));
  const std::string link = site + "/current";
  if (::unlink(link.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrnoError("remove", link, errno);
}

Result<bool> Lane::HasBlock(std::string_view host) const {
  TRY_ASSIGN(path, confPath(host));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only a missing file means no block. Other errors, such as a denied permission, are returned so
  // that they are not taken for a site without one.
  if (errno == ENOENT) return false;
  return ErrnoError("stat", path, errno);
}

void Lane::RemoveLeftovers(std::chrono::system_clock::time_point before) {
  // Uploads and block files in flight when the last run ended.
  std::error_code ec;
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(TmpDir(), ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file written exactly at `before` stays; only strictly older ones go, so an upload of the
    // present run is not taken.
    if (written >= before) continue;
    if (RemoveAll(e.path().string()).ok()) {
      log_->Info("recovery: removed leftover", {{"path", e.path().string()}});
    }
  }
  // Releases that were still unpacking.
  for (const auto& site : fs::directory_iterator(SitesDir(), ec)) {
    const std::string staging = site.path().string() + "/staging";
    std::error_code inner;
    // No age is compared here, unlike under tmp/, so a Stage running at the same time would lose
    // its files. A site without a staging directory sets `inner` and the loop runs zero times.
    for (const auto& e : fs::directory_iterator(staging, inner)) {
      if (RemoveAll(e.path().string()).ok()) {
        log_->Info("recovery: removed leftover", {{"path", e.path().string()}});
      }
    }
  }
}

bool Lane::ReleaseExists(std::string_view host, int64_t num) const {
  auto dir = releaseDir(host, num);
  return dir.ok() && isDir(*dir);
}

void Lane::PruneReleases(std::string_view host, std::span<const int64_t> keep) {
  auto site = siteDir(host);
  if (!site.ok()) return;
  const std::string releases = *site + "/releases";
  // Compared as text, so a directory named "007" is not protected by a 7 in `keep`.
  std::unordered_set<std::string> kept;
  for (int64_t num : keep) kept.insert(std::to_string(num));

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(releases.c_str()), ::closedir);
  if (!d) return;
  // Names are gathered first and removed after, because deleting entries while readdir walks the
  // same directory may make it skip or repeat some.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || kept.count(name) > 0) continue;
    std::string path = releases + "/" + name;
    struct stat st;
    // A link to a directory is not a directory to lstat, so it is left in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    doomed.push_back(name);
  }
  bool removed = false;
  for (const std::string& name : doomed) {
    // A release still staging or waiting for its activation is never pruned.
    char* end = nullptr;
    // A name is a release number only when it survives the round trip: "12abc" stops at the "a",
    // "007" comes back as "7", and a number too large is clamped and comes back different. Such
    // names cannot be pinned and are removed. The pin is looked up just before each removal, so
    // one taken since the listing still counts.
    long long num = std::strtoll(name.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && std::to_string(num) == name &&
        pinned(std::string(host), num)) {
      continue;
    }
    if (RemoveAll(releases + "/" + name).ok()) removed = true;
  }
  CrashPoint("prune.before-sweep");
  // One sweep after all removals, and none when nothing went.
  if (removed) content_->Sweep();
}

// Takes releases, staging and the `current` link together, but leaves the pins, the logs and
// nginx/<host>.conf. A block still in place would point nginx at files that are gone.
void Lane::RemoveSiteFiles(std::string_view host) {
  auto dir = siteDir(host);
  if (dir.ok() && RemoveAll(*dir).ok()) content_->Sweep();
}

// A second pin of the same release changes nothing, not even the time of the first.
// changesOnTheirWay takes pins_mu_ while it holds queue_mu_, so code holding pins_mu_ must never
// take queue_mu_.
bool Lane::pin(const std::string& host, int64_t num) {
  std::lock_guard<std::mutex> lock(pins_mu_);
  return pins_.emplace(std::make_pair(host, num), std::chrono::steady_clock::now()).second;
}

void Lane::unpin(const std::string& host, int64_t num) {
  std::lock_guard<std::mutex> lock(pins_mu_);
  pins_.erase({host, num});
}

bool Lane::pinned(const std::string& host, int64_t num) const {
  std::lock_guard<std::mutex> lock(pins_mu_);
  return pins_.count({host, num}) > 0;
}

// --- Rendering -------------------------------------------------------------------

namespace {

// Filled by position: several neighbours are strings, so two swapped values would still compile
// and end up in the wrong directives.
BlockSettings settingsOf(const Config& cfg) {
  return BlockSettings{cfg.root, cfg.listen, cfg.real_ip_from, cfg.real_ip_header, cfg.previews};
}

}  // namespace

Result<std::string> Lane::RenderLive(const Site& site, int64_t version,
                                     std::span<const int64_t> previews) const {
  TRY(checkSite(site));
  TRY_ASSIGN(release, releaseDir(site.host, version));
  // Preview numbers are only checked for range; a release that was pruned is still listed when the
  // caller names it.
  for (int64_t num : previews) {
    if (num < 1) return Error::Plain(Format("%d is not a version number", {num}));
  }
  TRY_ASSIGN(rules, archive::ParseRedirects(release));
  return RenderLiveBlock(settingsOf(cfg_), site, version, rules, previews);
}

Result<std::string> Lane::RenderTombstone(const Site& site,
                                          std::span<const int64_t> previews) const {
  // Aliases are not listed in a tombstone, so only the site's own names count.
  Site bare{site.host, site.slug, site.zone, {}};
  // With the aliases dropped, a site whose alias RenderLive refuses can still be taken offline.
  TRY(checkSite(bare));
  for (int64_t num : previews) {
    if (num < 1) return Error::Plain(Format("%d is not a version number", {num}));
  }
  return RenderTombstoneBlock(settingsOf(cfg_), bare, previews);
}

namespace {

// A file that cannot be read counts as different, so the answer leads to a rewrite and never to an
// error.
Result<bool> differsFromFile(const std::string& path, const std::string& text) {
  auto current = ReadFile(path);
  return !current.ok() || *current != text;
}

}  // namespace

Result<bool> Lane::Stale(const Site& site, int64_t version,
                         std::span<const int64_t> previews) const {
  TRY_ASSIGN(text, RenderLive(site, version, previews));
  TRY_ASSIGN(path, confPath(site.host));
  return differsFromFile(path, text);
}

// Live block and tombstone share one file per host, so a site still served live is reported stale
// here, just as a tombstone is by Stale.
Result<bool> Lane::TombstoneStale(const Site& site, std::span<const int64_t> previews) const {
  TRY_ASSIGN(text, RenderTombstone(site, previews));
  TRY_ASSIGN(path, confPath(site.host));
  return differsFromFile(path, text);
}

}  // namespace quorvane::static_sites
