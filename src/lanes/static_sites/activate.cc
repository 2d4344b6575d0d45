// Changing what nginx serves: the steps of one change (its checks and
// rendering, its new files, putting the old ones back), the host programs
// (test, reload), and Activate, Deactivate and Purge, which hand their change
// to a reload cycle (cycle.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/crash_point.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "lanes/static_sites/lane.h"
#include "lanes/static_sites/pending.h"

namespace quorvane::static_sites {

const ErrorTag kActivateFailed{"activation failed"};

std::string ActivateError::Text() const {
  std::string text = step + " failed: " + err.Text();
  std::string_view out = TrimSpace(output);
  if (!out.empty()) {
    text += "\n";
    text += out;
  }
  return text;
}

Error ActivateError::ToError() const { return Error::Sentinel(kActivateFailed, Text()); }

std::string ActivateStep(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->tag() != &kActivateFailed) continue;
    for (std::string_view step : {kStepConfigTest, kStepReload, kStepVerify}) {
      if (StartsWith(cur->message(), std::string(step) + " failed: ")) return std::string(step);
    }
  }
  return "";
}

namespace {

constexpr auto kProgramDeadline = std::chrono::seconds(60);
constexpr const char* kProgramPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The target of the link at `path`: nothing when there is no link.
Result<std::optional<std::string>> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ErrnoError("readlink", path, errno);
  }
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}

// Points `link` at `target` in one step: readers see the old or the new link,
// never none.
Status swapLink(const std::string& target, const std::string& link) {
  const std::string tmp = link + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", tmp, errno);
  int rc;
  do {
    rc = ::symlink(target.c_str(), tmp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError("symlink " + target, tmp, errno);
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp, link, err);
  }
  return {};
}

Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return {};
}

// The first name of `names` that nginx's output calls a conflicting server
// name ("conflicting server name \"x\" on 1.2.3.4:80, ignored"); "" if none.
std::string conflictingName(std::string_view output, const std::vector<std::string>& names) {
  static constexpr std::string_view kWarning = "conflicting server name \"";
  for (size_t at = output.find(kWarning); at != std::string_view::npos;
       at = output.find(kWarning, at + 1)) {
    size_t start = at + kWarning.size();
    size_t end = output.find('"', start);
    if (end == std::string_view::npos) break;
    std::string name = ToLower(output.substr(start, end - start));
    for (const auto& n : names) {
      if (n == name) return name;
    }
  }
  return "";
}

Error programFailure(const ProcessResult& r) {
  if (r.timed_out) return Error::Plain("deadline exceeded; the program was killed");
  if (r.signal != 0) return Error::Plain(Format("signal: %d", {r.signal}));
  return Error::Plain(Format("exit status %d", {r.exit_code}));
}

}  // namespace

Lane::ProgramRun Lane::runProgram(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  ProcessSpec spec;
  if (cfg_.sudo.empty()) {
    spec.path = program;
    spec.args = args;
  } else {
    // -n: a missing sudo rule fails at once instead of prompting.
    spec.path = cfg_.sudo;
    spec.args = {"-n", program};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  spec.env = {kProgramPath};
  spec.timeout = kProgramDeadline;
  spec.combine_output = true;

  Context run_ctx = ctx.WithTimeout(kProgramDeadline);
  ProgramRun run;
  auto result = runner_->Run(run_ctx, spec);
  if (!result.ok()) {
    run.status = result.error();
  } else {
    run.output = std::move(result->out);
    if (result->exit_code != 0 || result->signal != 0 || result->timed_out) {
      run.status = programFailure(*result);
    }
  }
  log_->Debug("exec", {{"cmd", program},
                       {"args", args},
                       {"err", run.status.ok() ? std::string() : run.status.error().Text()}});
  return run;
}

std::vector<std::string> Lane::servedNames(const Site& site, std::span<const int64_t> previews,
                                           bool with_aliases) const {
  std::vector<std::string> names = {site.host};
  if (with_aliases) names.insert(names.end(), site.aliases.begin(), site.aliases.end());
  if (cfg_.previews) {
    for (int64_t num : previews) names.push_back(site.PreviewHost(num));
  }
  return names;
}

Status Lane::configTest(const Context& ctx, const std::vector<std::string>& names) {
  const auto started = std::chrono::steady_clock::now();
  ProgramRun test = runProgram(ctx, cfg_.nginx_bin, {"-t"});
  last_test_time_ = std::chrono::steady_clock::now() - started;
  if (!test.status.ok()) {
    return ActivateError{std::string(kStepConfigTest), test.output, test.status.error()}.ToError();
  }
  if (std::string taken = conflictingName(test.output, names); !taken.empty()) {
    Error why = Error::Plain(Format("another server block already answers for %s", {taken}));
    return ActivateError{std::string(kStepConfigTest), test.output, why}.ToError();
  }
  return {};
}

Status Lane::reload(const Context& ctx) {
  ProgramRun run = runProgram(ctx, cfg_.systemctl, {"reload", "nginx"});
  if (!run.status.ok()) {
    return ActivateError{std::string(kStepReload), run.output, run.status.error()}.ToError();
  }
  clearReloadPending();
  return {};
}

std::optional<int64_t> Lane::releaseOfLink(std::string_view target) {
  constexpr std::string_view kPrefix = "releases/";
  if (!StartsWith(target, kPrefix)) return std::nullopt;
  const std::string digits(target.substr(kPrefix.size()));
  // Only the form swapLink writes: no sign, no leading zero, no other path.
  if (!AllDigits(digits) || digits[0] == '0' || digits.size() > 18) return std::nullopt;
  return std::stoll(digits);
}

Result<std::optional<int64_t>> Lane::CurrentRelease(std::string_view host) const {
  TRY_ASSIGN(site, siteDir(host));
  TRY_ASSIGN(target, readLink(site + "/current"));
  const std::optional<int64_t> num = target ? releaseOfLink(*target) : std::nullopt;
  if (!num || !ReleaseExists(host, *num)) return std::optional<int64_t>();
  return num;
}

Status Lane::writeBlock(const std::string& path, std::string_view text) {
  // Written under tmp/ and renamed, so nginx's include of nginx/*.conf never
  // sees a half-written or leftover temporary file.
  return WriteFileAtomic(path, text, 0644, TmpDir());
}

void Lane::restoreFiles(const SavedState& saved) {
  if (Live()) markReloadPending();
  if (!saved.link_path.empty()) {
    Status s = saved.link_target ? swapLink(*saved.link_target, saved.link_path)
                                 : removeIfPresent(saved.link_path);
    if (!s.ok()) {
      log_->Warn("restore current link", {{"host", saved.host}, {"err", s.error().Text()}});
    }
  }
  Status s =
      saved.conf ? writeBlock(saved.conf_path, *saved.conf) : removeIfPresent(saved.conf_path);
  if (!s.ok()) log_->Warn("restore nginx block", {{"host", saved.host}, {"err", s.error().Text()}});
}

void Lane::reloadAfterRestore() {
  if (!Live()) return;
  // Runs to the end even when the callers were cancelled: nginx must serve
  // the files that were put back.
  if (Status s = reload(Context::Background()); !s.ok()) {
    log_->Warn("reload after restore", {{"err", s.error().Text()}});
  }
}

namespace {

// The block file as it is now: its content, or nothing when there is none.
Result<std::optional<std::string>> readBlock(const std::string& path) {
  auto text = ReadFile(path);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (IsNotExist(text.error())) return std::optional<std::string>();
  return std::move(text).error();
}

}  // namespace

// --- One change's steps ------------------------------------------------------

// Checks and rendering: nothing changes yet, so a failure here needs no undo.
Status Lane::prepare(Pending& p) {
  const SiteChange& c = p.change;
  p.saved.host = c.site.host;
  TRY_ASSIGN(conf_path, confPath(c.site.host));
  p.saved.conf_path = conf_path;
  if (c.kind == SiteChange::Kind::kPurge) return {};

  if (c.kind == SiteChange::Kind::kActivate) {
    TRY_ASSIGN(site_dir, siteDir(c.site.host));
    TRY_ASSIGN(release, releaseDir(c.site.host, c.version));
    struct stat st;
    if (::stat(release.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::Plain(Format("release %d is not staged", {c.version}));
    }
    p.saved.link_path = site_dir + "/current";
    TRY_ASSIGN(old_link, readLink(p.saved.link_path));
    p.saved.link_target = std::move(old_link);
  }
  TRY_ASSIGN(old_conf, readBlock(p.saved.conf_path));
  p.saved.conf = std::move(old_conf);

  const bool live = c.kind == SiteChange::Kind::kActivate;
  if (live) {
    TRY_ASSIGN(block, RenderLive(c.site, c.version, c.previews));
    p.block = std::move(block);
    p.expected = std::to_string(c.version);
  } else {
    TRY_ASSIGN(block, RenderTombstone(c.site, c.previews));
    p.block = std::move(block);
    p.expected = "offline";
  }
  p.names = servedNames(c.site, c.previews, live);
  return {};
}

// The change's new files: for an activation the link first (the live block
// serves whatever `current` points at), then the block. On failure the files
// are as they were.
Status Lane::writeNewFiles(Pending& p) {
  switch (p.change.kind) {
    case SiteChange::Kind::kPurge:
      return removeIfPresent(p.saved.conf_path);
    case SiteChange::Kind::kDeactivate:
      TRY(writeBlock(p.saved.conf_path, p.block));
      CrashPoint("deactivate.after-block-write");
      return {};
    case SiteChange::Kind::kActivate:
      break;
  }
  TRY(swapLink("releases/" + std::to_string(p.change.version), p.saved.link_path));
  CrashPoint("activate.after-link-swap");
  if (Status written = writeBlock(p.saved.conf_path, p.block); !written.ok()) {
    restoreFiles(p.saved);
    return written.error().WithContext("write nginx block");
  }
  CrashPoint("activate.after-block-write");
  return {};
}

// The change's block as it will be (`fresh`) or as it was, while the cycle
// looks for the blocks that nginx refuses.
Status Lane::putBlock(Pending& p, bool fresh) {
  if (fresh) {
    return p.purge() ? removeIfPresent(p.saved.conf_path) : writeBlock(p.saved.conf_path, p.block);
  }
  return p.saved.conf ? writeBlock(p.saved.conf_path, *p.saved.conf)
                      : removeIfPresent(p.saved.conf_path);
}

void Lane::finish(Pending& p, Result<Warnings> outcome) {
  // Whatever happened, the release no longer waits for its activation.
  if (p.change.kind == SiteChange::Kind::kActivate) unpin(p.host(), p.change.version);
  p.outcome = std::move(outcome);
}

// --- The public changes --------------------------------------------------------

Result<Warnings> Lane::Activate(const Context& ctx, const Site& site, int64_t version,
                                std::span<const int64_t> previews, const Record& record) {
  SiteChange c;
  c.kind = SiteChange::Kind::kActivate;
  c.site = site;
  c.version = version;
  c.previews.assign(previews.begin(), previews.end());
  c.record = record;
  std::vector<SiteChange> one;
  one.push_back(std::move(c));
  return std::move(submit(ctx, std::move(one)).front());
}

Status Lane::Deactivate(const Context& ctx, const Site& site, std::span<const int64_t> previews) {
  SiteChange c;
  c.kind = SiteChange::Kind::kDeactivate;
  c.site = site;
  c.previews.assign(previews.begin(), previews.end());
  std::vector<SiteChange> one;
  one.push_back(std::move(c));
  auto out = submit(ctx, std::move(one));
  if (!out.front().ok()) return std::move(out.front()).error();
  return {};
}

Status Lane::Purge(const Context& ctx, std::string_view host) {
  SiteChange c;
  c.kind = SiteChange::Kind::kPurge;
  c.site.host = std::string(host);
  std::vector<SiteChange> one;
  one.push_back(std::move(c));
  auto out = submit(ctx, std::move(one));
  if (!out.front().ok()) return std::move(out.front()).error();
  return {};
}

std::vector<Result<Warnings>> Lane::ApplyChanges(const Context& ctx,
                                                 std::vector<SiteChange> changes) {
  return submit(ctx, std::move(changes));
}

void Lane::markReloadPending() {
  const std::string path = journalPath();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid())
    log_->Warn("mark reload pending", {{"err", ErrnoError("create", path, errno).Text()}});
}

void Lane::clearReloadPending() {
  const std::string path = journalPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_->Warn("clear reload pending", {{"err", ErrnoError("remove", path, errno).Text()}});
  }
}

Result<bool> Lane::FinishInterruptedChange(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st;
  if (!Live() || ::stat(journalPath().c_str(), &st) != 0) return false;
  if (Status tested = configTest(ctx, {}); !tested.ok()) {
    const std::vector<SavedState> saved = readJournal();
    if (saved.empty()) return tested.error();
    std::string hosts;
    for (const SavedState& s : saved) {
      restoreFiles(s);
      hosts += (hosts.empty() ? "" : " ") + s.host;
    }
    log_->Info("nginx refused the files an interrupted change left; their previous files are back",
               {{"hosts", hosts}});
    TRY(configTest(ctx, {}));
  }
  TRY(reload(ctx));
  return true;
}

}  // namespace quorvane::static_sites
