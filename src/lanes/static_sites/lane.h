// The static lane: every published version of every static site as its own
// release directory under the data root, a `current` link at the live one, and
// one generated nginx server block per site, changed only through nginx's own
// configuration test, a service reload and a check of the served
// `X-Quorvane-Version` header.
//
// Layout under the data root:
//   sites/<host>/releases/<num>/   the files of version num, once complete
//   sites/<host>/staging/<num>/    a version being unpacked
//   sites/<host>/current           link to releases/<num> of the live version
//   nginx/<host>.conf              the site's server block (live or tombstone)
//   logs/<host>.access.log         nginx's logs of the site
//   tmp/                           uploads in flight and files being replaced
//   content/                       every release file once, by digest (content_store.h)
//   allowed-hosts.txt              the host allowlist
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "lanes/static_sites/content_store.h"

namespace quorvane {
class Logger;
class ProcessRunner;
}  // namespace quorvane

namespace quorvane::archive {
struct ManifestEntry;
}

namespace quorvane::static_sites {

struct VerifyOptions;

struct Config {
  std::string root;             // the data root; required (made absolute)
  std::string listen;           // address of every generated `listen` directive
  std::string mode;             // "live" (default) or anything else, e.g. "dryrun"
  std::string nginx_bin;        // default "/usr/sbin/nginx"
  std::string systemctl;        // default "/usr/bin/systemctl"
  std::string sudo;             // empty runs the programs directly
  std::string regen_allowlist;  // run after the allowlist changes; empty: none
  bool previews = false;        // every retained version gets a preview host
  std::string real_ip_from;     // edge proxy address; empty leaves real-IP lines out
  std::string real_ip_header;   // default "CF-Connecting-IP"
  archive::Limits limits;       // all three zero: the archive defaults
  Logger* logger = nullptr;     // default: a logger on standard error
  // The zones sites live under. They reach nginx text inside host names, so
  // each must be a valid host name; an empty list checks nothing.
  std::vector<std::string> zones;
  ProcessRunner* runner = nullptr;  // default: the real process runner
  // nginx's pid file, whose master tells when a reload has settled (its old
  // workers stopped accepting); an unreadable file leaves that to the served
  // header alone.
  std::string nginx_pid_file;  // default "/run/nginx.pid"
  // How long a reload cycle about to start waits for the changes of releases
  // that other sites are staging at that moment: a burst of publishes then
  // shares one reload. A lone publish never waits.
  std::chrono::milliseconds staging_wait{100};
  // A release pinned, or an upload announced, longer ago than this while its
  // site has no change waiting waits for a slow caller: it is not about to
  // join a cycle, and no cycle waits for it.
  std::chrono::milliseconds staging_recent{5000};
};

// The lane's view of a site: host = slug + "." + zone, in lower case.
struct Site {
  std::string host;
  std::string slug;
  std::string zone;
  std::vector<std::string> aliases;  // custom domains, in the store's order

  // slug + "--v" + num + "." + zone.
  std::string PreviewHost(int64_t num) const;
};

using Warnings = std::vector<std::string>;

// The warning of an activation in any mode but "live".
inline constexpr std::string_view kDryRunWarning = "dry-run mode: nginx was not reloaded";

// Steps an activation can fail in.
inline constexpr std::string_view kStepConfigTest = "nginx config test";
inline constexpr std::string_view kStepReload = "nginx reload";
inline constexpr std::string_view kStepVerify = "post-reload verification";

// Carried by every activation failure of a host-program step.
extern const ErrorTag kActivateFailed;

// A failed step of Activate, Deactivate or Purge. Its text is
// "<step> failed: <error>" and, when the program printed anything, a line break
// and that output trimmed of surrounding white space.
struct ActivateError {
  std::string step;
  std::string output;
  Error err;

  std::string Text() const;
  // The error value (tagged kActivateFailed) with this text.
  Error ToError() const;
};

// The step named by an activation failure anywhere in `e`'s chain; empty when
// `e` is not one.
std::string ActivateStep(const Error& e);

// Safe to share between threads. Changes to what nginx serves (Activate,
// Deactivate, Purge, ApplyChanges) go through reload cycles, one at a time:
// the changes that arrive while a cycle runs join the next one, which writes
// all their files, tests and reloads nginx once and verifies every site in
// parallel; each caller still gets the outcome its change alone would have
// had. The allowlist and the pinned releases have locks of their own.
class Lane {
 public:
  // Fills the defaults, checks every setting that is written into nginx text
  // (root, listen, zones, real-IP address and header: no white space and none
  // of ; { } # ' " $ \), and creates sites/, nginx/, logs/ and tmp/ (0755).
  // Fails with "hotsite: Root is required", a message naming a bad setting, or
  // the file system's error.
  static Result<std::unique_ptr<Lane>> New(Config cfg);
  ~Lane();

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  bool Live() const { return cfg_.mode == "live"; }
  bool PreviewsEnabled() const { return cfg_.previews; }
  const archive::Limits& Limits() const { return cfg_.limits; }
  const std::string& Root() const { return cfg_.root; }
  std::string SitesDir() const;
  std::string NginxDir() const;
  std::string LogsDir() const;
  std::string TmpDir() const;
  std::string AllowlistPath() const;

  // --- Releases -------------------------------------------------------------

  // Unpacks the uploaded zip at `zip_path` into sites/<host>/staging/<num>,
  // checks its _redirects file and renames it to sites/<host>/releases/<num>. Fails with "release
  // <num> already exists" (nothing touched), the archive's own errors (nothing left behind), or an
  // invalid-archive error whose reason is the redirect error's text (the
  // release is removed). While a release is being staged, and from then until
  // it is activated or discarded, PruneReleases never removes it.
  Result<archive::Stats> Stage(std::string_view host, int64_t num, const std::string& zip_path);

  // Builds release <num> from a manifest, like Stage: the files of the zip at
  // `zip_path` ("" when none was sent) are unpacked, each must be one of the
  // manifest's paths with the manifest's digest, and every other path is
  // linked from the content store, which must hold its digest among the files
  // of this site's own releases (a digest alone never reaches another site's
  // files). Fails with the archive's errors, and with invalid-archive errors
  // "<path> is not in the manifest", "<path> does not match its digest in the
  // manifest" and "<path> was not uploaded and the gateway does not hold its
  // content for this site". The statistics' digest is the manifest's
  // (archive::ManifestDigest).
  Result<archive::Stats> StageManifest(std::string_view host, int64_t num,
                                       const std::vector<archive::ManifestEntry>& entries,
                                       const std::string& zip_path);

  // How a manifest stands against the site's releases, in one read of
  // release <compare_with>: the digests whose content the store holds among
  // the files of the site's releases (what a client need not send again),
  // and the paths added, changed or removed against release <compare_with>
  // (every path when there is none). A file the store cannot vouch for (its
  // copy is not linked) counts as changed.
  struct ManifestStanding {
    std::set<std::string> held;
    int64_t changed = 0;
  };
  Result<ManifestStanding> PlanManifest(std::string_view host,
                                        const std::vector<archive::ManifestEntry>& entries,
                                        std::optional<int64_t> compare_with) const;

  // True when release <num> holds exactly the manifest's files, each linked
  // to the stored copy of its digest. Stops at the first difference.
  Result<bool> SameAsRelease(std::string_view host, int64_t num,
                             const std::vector<archive::ManifestEntry>& entries) const;

  // Says that a change of `host` is on its way (its files are being
  // received): a reload cycle about to start waits a moment for it
  // (Config::staging_wait). Expected until Done or the object goes, and only
  // for a few seconds: a slow upload must not hold back the cycles of every
  // other site for as long as it lasts. Once staging starts, the staged
  // release says so itself.
  using ExpectedSince = std::multimap<std::string, std::chrono::steady_clock::time_point>;
  class Expected {
   public:
    Expected(Expected&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)), it_(o.it_) {}
    Expected& operator=(Expected&&) = delete;
    ~Expected() { Done(); }
    void Done();

   private:
    friend class Lane;
    Expected(Lane* lane, ExpectedSince::iterator it) : lane_(lane), it_(it) {}
    Lane* lane_;
    ExpectedSince::iterator it_;
  };
  Expected Expect(std::string_view host);

  // For start-up: links the files of releases made before the content store
  // into it (each file hashed once, then replaced by a link in one rename),
  // then removes stored files no release needs. Resumable: a run that stops
  // half way leaves whole files, and the next one skips what is linked. Logs
  // what it did; answers the number of files linked.
  Result<int64_t> LinkExistingReleases(const Context& ctx);

  ContentStore& Content() { return *content_; }

  // Removes sites/<host>/releases/<num> and everything in it; errors ignored.
  // The release that `current` points at is never removed (logged instead).
  // Stored content no release needs any more goes with it.
  void DiscardRelease(std::string_view host, int64_t num);

  // The version whose release sites/<host>/current points at; nothing when
  // there is no link, or it points at anything but an existing releases/<num>.
  Result<std::optional<int64_t>> CurrentRelease(std::string_view host) const;

  // Removes sites/<host>/current; true when there was one to remove.
  Result<bool> ClearCurrent(std::string_view host);

  // True when nginx/<host>.conf exists.
  Result<bool> HasBlock(std::string_view host) const;

  // For start-up, before any request: removes what a run that died left
  // behind, the files under tmp/ last written before `before` and everything
  // under sites/*/staging/. Each removal is logged.
  void RemoveLeftovers(std::chrono::system_clock::time_point before);

  // True when sites/<host>/releases/<num> is a directory.
  bool ReleaseExists(std::string_view host, int64_t num) const;

  // Removes every directory in sites/<host>/releases whose name is not one of
  // `keep` in decimal, except releases being staged or staged and not yet
  // activated (see Stage). Callers pass every version that must keep its
  // files, including versions still uploading. Files and links stay; a listing
  // failure or a failed single removal is ignored. Stored content that no
  // release needs any more is removed after.
  void PruneReleases(std::string_view host, std::span<const int64_t> keep);

  // Removes sites/<host> with everything in it (errors ignored), and the
  // stored content no other release needs. For a purged site, after Purge.
  void RemoveSiteFiles(std::string_view host);

  // --- Server blocks --------------------------------------------------------

  // The live block of `site` at `version` (with one preview block per number
  // of `previews` in order, when previews are enabled). Fails when an alias is
  // not a valid host name ("alias %q is not a valid hostname"), the site's
  // names or a version number are not valid, or the release's _redirects
  // cannot be read or holds a bad rule.
  Result<std::string> RenderLive(const Site& site, int64_t version,
                                 std::span<const int64_t> previews) const;
  // The tombstone block of a deleted site (preview hosts listed when previews
  // are enabled; aliases never). Fails only on invalid site names or numbers.
  Result<std::string> RenderTombstone(const Site& site, std::span<const int64_t> previews) const;

  // True when nginx/<host>.conf is missing, unreadable or differs in any byte
  // from the current rendering; a rendering error is returned. No lock taken.
  Result<bool> Stale(const Site& site, int64_t version, std::span<const int64_t> previews) const;
  Result<bool> TombstoneStale(const Site& site, std::span<const int64_t> previews) const;

  // --- Changing what nginx serves (in reload cycles, one at a time) --------

  // Makes release `version` live: swaps `current`, writes the block, tests and
  // reloads nginx, and checks that the host serves the version header. On any
  // failure after the link was touched the previous link and block are put back
  // byte for byte (or removed when there were none) and, in live mode, nginx is
  // reloaded once more; the error names the failed step (ActivateError).
  // Outside live mode returns the single warning kDryRunWarning and runs no
  // program. Fails with "release <num> is not staged" when the release is
  // missing, changing nothing.
  //
  // `record`, when given, runs last, inside the reload cycle, once nginx serves
  // the version: the caller's write of the new state. When it fails the
  // previous link and block are put back as for a failed verification and its
  // error is returned, so nginx never serves a state that was not recorded.
  using Record = std::function<Status()>;
  Result<Warnings> Activate(const Context& ctx, const Site& site, int64_t version,
                            std::span<const int64_t> previews, const Record& record = {});

  // Replaces the block by the tombstone; in live mode tests, reloads and
  // verifies the header "offline", restoring the previous block on failure.
  // Never touches `current` or the releases.
  Status Deactivate(const Context& ctx, const Site& site, std::span<const int64_t> previews);

  // Removes nginx/<host>.conf (a missing file is fine); in live mode then tests
  // and reloads nginx. Nothing is verified or restored.
  Status Purge(const Context& ctx, std::string_view host);

  // One change for ApplyChanges: what Activate, Deactivate or Purge take.
  struct SiteChange {
    enum class Kind { kActivate, kDeactivate, kPurge };
    Kind kind = Kind::kActivate;
    Site site;                      // kPurge reads only `host`
    int64_t version = 0;            // kActivate
    std::vector<int64_t> previews;  // kActivate, kDeactivate
    Record record;                  // kActivate
  };
  // Applies every change with the outcome, in the same order, that Activate,
  // Deactivate or Purge alone would give it (a Purge or Deactivate answers no
  // warnings). Changes of different sites share one reload cycle; a block
  // that nginx refuses fails only its own change: the cycle tests the others
  // again without it. Two changes of one site run in order, in two cycles.
  std::vector<Result<Warnings>> ApplyChanges(const Context& ctx, std::vector<SiteChange> changes);

  // The changes waiting for the next reload cycle; for tests and metrics.
  size_t Waiting() const;

  // --- Other host files -----------------------------------------------------

  // Writes allowed-hosts.txt (a header line, then the hosts sorted, one a line)
  // through allowed-hosts.txt.tmp and a rename; then, in live mode and when
  // configured, runs the allowlist program. One lock covers the write, the
  // rename and the program, so two runs never overlap. Hosts that are not
  // valid host names are left out and logged. Fails with the write or rename
  // error, or "allowlist regeneration: <error>: <output>".
  Status WriteAllowlist(const Context& ctx, std::span<const std::string> hosts);

  // For start-up: when the last run died between changing nginx's files and
  // reloading nginx with them (the marker file nginx-reload-pending says so),
  // tests and reloads nginx now, so that what it serves is what its files
  // say. When nginx refuses what the run left (a block of its that nginx
  // would have refused), the files that run was changing are first put back
  // as they were before it. True when it reloaded. Only in live mode.
  Result<bool> FinishInterruptedChange(const Context& ctx);

  // The last `n` lines of logs/<host>.access.log (read from at most its last
  // 4 MiB), oldest first. A missing file gives an empty list.
  Result<std::vector<std::string>> TailLog(std::string_view host, int n) const;

 private:
  explicit Lane(Config cfg);

  // What one run of a host program gave.
  struct ProgramRun {
    std::string output;  // standard output and error together
    Status status;
  };
  struct SavedState;
  struct Pending;

  // Paths; each checks the host against the host-name grammar first.
  Result<std::string> siteDir(std::string_view host) const;
  Result<std::string> releaseDir(std::string_view host, int64_t num) const;
  Result<std::string> confPath(std::string_view host) const;
  Status checkSite(const Site& site) const;

  ProgramRun runProgram(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args);
  // The names the site's blocks answer for: host, aliases (unless a
  // tombstone) and, when previews are on, the preview hosts.
  std::vector<std::string> servedNames(const Site& site, std::span<const int64_t> previews,
                                       bool with_aliases) const;
  Status writeBlock(const std::string& path, std::string_view text);
  // Puts back the link and the block as they were; no reload.
  void restoreFiles(const SavedState& saved);
  // Reloads nginx after files were put back, whatever the caller's context;
  // its outcome is logged, not returned.
  void reloadAfterRestore();
  // nginx -t; the error is an ActivateError of the test step. A test that
  // passes while warning about a conflicting server name among `names`
  // fails: nginx would silently leave one of the two blocks unserved.
  Status configTest(const Context& ctx, const std::vector<std::string>& names);
  // The reload; the error is an ActivateError of the reload step. Clears the
  // reload-pending marker once nginx took the files.
  Status reload(const Context& ctx);

  // One reload cycle (cycle.cc). submit queues changes and waits for their
  // outcomes, running cycles itself while none runs; runCycle holds mu_.
  std::vector<Result<Warnings>> submit(const Context& ctx, std::vector<SiteChange> changes);
  std::vector<Pending*> takeGroup();
  // Before a cycle starts: waits a moment, under queue_mu_, for the changes
  // of releases other sites are staging right now (each would otherwise
  // need a cycle of its own).
  void awaitStaging(std::unique_lock<std::mutex>& queue_lock);
  bool changesOnTheirWay() const;
  void runCycle(const std::vector<Pending*>& group);
  std::vector<Pending*> passConfigTest(const std::vector<Pending*>& members);
  void isolateCulprits(std::span<Pending* const> set, std::vector<Pending*>& accepted);
  std::vector<Pending*> verifyServed(const std::vector<Pending*>& members,
                                     const VerifyOptions& opts);
  // Every name the blocks of `set` answer for.
  static std::vector<std::string> namesOf(std::span<Pending* const> set);
  // The release number of a `current` link's target, when it has the one
  // form the lane writes (releases/<number>).
  static std::optional<int64_t> releaseOfLink(std::string_view target);

  // Steps of one change in a cycle (activate.cc).
  Status prepare(Pending& p);
  Status writeNewFiles(Pending& p);
  Status putBlock(Pending& p, bool fresh);
  void finish(Pending& p, Result<Warnings> outcome);
  // The marker of files changed ahead of the reload that loads them: set
  // before a change to the link or blocks, cleared once nginx reloaded.
  void markReloadPending();
  void clearReloadPending();
  // The marker as a journal of the files a cycle is about to change, as
  // they were (reload_journal.cc); written durably before the first of them
  // changes. readJournal answers nothing for a bare marker.
  std::string journalPath() const;
  void writeJournal(std::span<Pending* const> members);
  std::vector<SavedState> readJournal() const;

  // False when the release is pinned already.
  bool pin(const std::string& host, int64_t num);
  void unpin(const std::string& host, int64_t num);
  bool pinned(const std::string& host, int64_t num) const;

  // The directory of the release `current` points at; "" when none is live.
  std::string liveReleaseDir(std::string_view host) const;

  Config cfg_;
  std::unique_ptr<Logger> own_logger_;
  std::unique_ptr<ProcessRunner> own_runner_;
  Logger* log_;
  ProcessRunner* runner_;

  std::mutex mu_;  // held by a reload cycle: one nginx change at a time
  // How long the last nginx -t took (under mu_): a reload parses as long.
  std::chrono::steady_clock::duration last_test_time_{};

  mutable std::mutex queue_mu_;  // guards the three below
  std::condition_variable queue_cv_;
  std::deque<Pending*> queue_;  // waiting for the next cycle, oldest first
  ExpectedSince expected_;      // hosts whose files are being received
  bool cycle_running_ = false;

  std::mutex allowlist_mu_;     // the allowlist's write, rename and program run
  std::string allowlist_done_;  // the text last written and merged, under allowlist_mu_
  mutable std::mutex pins_mu_;
  // Releases staging or staged, with the moment each was pinned.
  std::map<std::pair<std::string, int64_t>, std::chrono::steady_clock::time_point> pins_;
  std::unique_ptr<ContentStore> content_;
};

}  // namespace quorvane::static_sites
