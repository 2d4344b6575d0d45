#include "service/publish_dir.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "api/error.h"
#include "archive/digest_cache.h"
#include "archive/manifest.h"
#include "base/crash_point.h"
#include "base/format.h"
#include "base/fs.h"
#include "lanes/static_sites/names.h"

namespace quorvane::service {
namespace {

// The packed archive, read once from its start, reporting each piece sent.
// A cancelled context ends it, wherever the service reads it.
class ArchiveSource final : public api::ByteSource {
 public:
  ArchiveSource(const Context& ctx, int fd, int64_t size, PublishWatcher* watcher)
      : ctx_(ctx), fd_(fd), size_(size), watcher_(watcher) {}
  Result<size_t> Read(char* buf, size_t n) override {
    TRY(ctx_.Err());
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrnoError("read", "archive", errno);
      sent_ += got;
      if (watcher_ != nullptr) watcher_->Sending(sent_, size_, got == 0);
      return static_cast<size_t>(got);
    }
  }

 private:
  Context ctx_;
  int fd_;
  int64_t size_;
  PublishWatcher* watcher_;
  int64_t sent_ = 0;
};

// Whether the site exists; a lookup failure other than not_found is the
// answer, and so is a missing site that may not be created.
Result<bool> lookUp(const Context& ctx, Service& service, const DirectoryPublish& r) {
  auto existing = service.GetSite(ctx, r.host);
  if (existing.ok()) return true;
  if (!api::IsCode(existing.error(), api::kNotFound)) return std::move(existing).error();
  if (r.create) return false;
  if (r.missing_hint.empty()) return std::move(existing).error();
  const Error* e = existing.error().FindCoded();
  return Error::Coded(e->code(), e->status(), e->message(), r.missing_hint);
}

// The name of a site about to be created, checked as the gateway will check
// it, so that a bad name fails before the long work; the gateway still has
// the last word.
Status checkNewName(const Context& ctx, Service& service, const std::string& host) {
  const size_t dot = host.find('.');
  const std::string slug = host.substr(0, dot);
  const std::string zone = dot == std::string::npos ? "" : host.substr(dot + 1);
  if (!static_sites::ValidSlug(slug)) {
    return api::NewError(
        api::kInvalidSlug, Format("slug %q is invalid", {slug}),
        "use 1-63 lowercase letters, digits and single hyphens, e.g. meetup-fortaleza-2026");
  }
  TRY_ASSIGN(z, service.Zones(ctx, api::NoArgs{}));
  for (const std::string& r : z.reserved_slugs) {
    if (r == slug) return api::Errorf(api::kSlugReserved, "slug %q is reserved", {slug});
  }
  bool served = zone.empty() || z.zones.empty();
  for (const std::string& served_zone : z.zones) served = served || served_zone == zone;
  if (!served) {
    return api::Errorf(api::kZoneUnknown, "zone %q is not served here; choose one of %s",
                       {zone, Join(z.zones, ", ")});
  }
  return {};
}

// Packs the directory into `zip` and answers the archive's size, with the
// file left at its start for the upload.
Result<int64_t> pack(const Context& ctx, const DirectoryPublish& r, const TempFile& zip,
                     PublishWatcher& watcher) {
  archive::FdSink sink(zip.fd());
  archive::PackOptions options;
  options.ctx = &ctx;
  options.count_skipped = watcher.WantsSkippedCounts();
  options.exclude = r.exclude;
  options.require_index = true;
  options.progress = [&](const archive::PackProgress& p) { watcher.Packing(p); };
  std::vector<archive::SkippedDir> skipped;
  // The client-side default limits, whatever the gateway applies itself.
  auto packed = archive::Pack(r.dir, sink, archive::DefaultLimits(), options, &skipped);
  if (ctx.Done()) return ctx.Err().error();
  if (!packed.ok()) return PackRefusal(packed.error(), r.pack_hint);
  const off_t size = ::lseek(zip.fd(), 0, SEEK_END);
  if (size < 0 || ::lseek(zip.fd(), 0, SEEK_SET) < 0) return ErrnoError("seek", zip.path(), errno);
  watcher.Packed(packed->files, size, skipped);
  return static_cast<int64_t>(size);
}

// A static site for the host: the slug is its first label and the zone the
// rest; a bare slug leaves the zone to the gateway.
Result<api::Site> create(const Context& ctx, Service& service, const DirectoryPublish& r) {
  api::CreateSiteRequest req;
  const size_t dot = r.host.find('.');
  req.slug = r.host.substr(0, dot);
  if (dot != std::string::npos) req.zone = r.host.substr(dot + 1);
  req.kind = "static";
  req.title = r.title;
  return service.CreateSite(ctx, req);
}

}  // namespace

std::string TargetHost(std::string_view site, std::string_view zone) {
  std::string host = ToLower(TrimSpace(site));
  const std::string z = ToLower(TrimSpace(zone));
  if (!z.empty() && host.find('.') == std::string::npos) host += "." + z;
  return host;
}

Error PackRefusal(const Error& e, std::string hint) {
  const Error* coded = e.FindCoded();
  // A folder with no home page is not refused for a file it holds.
  if (archive::IsInvalid(e)) {
    return api::NewError(api::kArchiveInvalid, coded ? coded->message() : e.Text(),
                         "publish the folder that holds the site's index.html (a build's "
                         "output, such as dist/ or public/), or add one");
  }
  return api::NewError(api::kArchiveForbiddenFile, coded ? coded->message() : e.Text(),
                       std::move(hint));
}

bool IsOldGateway(const Error& e) {
  // A gateway without the route answers its router's plain 404 (or 405),
  // which carries no error code of its own.
  const Error* coded = e.FindCoded();
  return coded != nullptr && coded->code() == api::kInternal &&
         (coded->status() == 404 || coded->status() == 405);
}

namespace {

archive::PackOptions packOptions(const Context& ctx, const DirectoryPublish& r) {
  archive::PackOptions options;
  options.ctx = &ctx;
  options.exclude = r.exclude;
  options.require_index = true;
  return options;
}

// The whole directory in one archive: for a gateway without manifests.
Result<api::PublishReceipt> publishArchive(const Context& ctx, Service& service,
                                           const DirectoryPublish& r, const std::string& host,
                                           PublishWatcher& watch) {
  TRY_ASSIGN(zip, TempFile::Create(r.temp_dir, "quorvane-pack-"));
  TRY_ASSIGN(size, pack(ctx, r, zip, watch));
  CrashPoint("publish.before-upload");
  ArchiveSource source(ctx, zip.fd(), size, &watch);
  return service.Publish(ctx, host, source, size, r.message);
}

// The paths whose content must travel: one per missing digest.
std::set<std::string> pathsToSend(const std::vector<archive::ManifestEntry>& entries,
                                  const std::vector<std::string>& missing,
                                  PublishPlanned& planned) {
  std::set<std::string> wanted(missing.begin(), missing.end());
  std::set<std::string> paths;
  for (const auto& e : entries) {
    planned.total_bytes += e.size;
    if (wanted.erase(e.sha256) == 0) continue;
    paths.insert(e.path);
    planned.upload_bytes += e.size;
  }
  planned.uploads = int64_t(paths.size());
  return paths;
}

}  // namespace

Result<api::PublishReceipt> PublishDirectory(const Context& ctx, Service& service,
                                             const DirectoryPublish& request,
                                             PublishWatcher* watcher) {
  PublishWatcher quiet;
  PublishWatcher& watch = watcher != nullptr ? *watcher : quiet;
  bool exists = true;
  if (request.create || request.look_up_first) {
    TRY_ASSIGN(found, lookUp(ctx, service, request));
    exists = found;
  }
  if (!exists) TRY(checkNewName(ctx, service, request.host));
  // Every file's digest first: a refused directory fails before anything
  // is created or sent.
  watch.PackStarted();
  archive::PackOptions survey = packOptions(ctx, request);
  survey.count_skipped = watch.WantsSkippedCounts();
  PublishPlanned planned;
  archive::DigestCache digests = archive::DigestCache::Open(request.cache_dir, request.dir);
  auto entries = archive::BuildManifest(request.dir, archive::DefaultLimits(), survey,
                                        &planned.skipped, &digests);
  if (ctx.Done()) return ctx.Err().error();
  if (!entries.ok()) return PackRefusal(entries.error(), request.pack_hint);
  // A cache that cannot be written costs the next publish a full read.
  (void)digests.Save();
  std::string host = request.host;
  if (!exists) {
    TRY_ASSIGN(created, create(ctx, service, request));
    host = created.host;
    watch.Created(created);
  }
  std::vector<std::string> texts;
  texts.reserve(entries->size());
  for (const auto& e : *entries) texts.push_back(archive::EntryText(e));
  auto plan = service.PlanPublish(ctx, host, texts);
  if (!plan.ok()) {
    if (IsOldGateway(plan.error())) return publishArchive(ctx, service, request, host, watch);
    return std::move(plan).error();
  }
  planned.files = int64_t(entries->size());
  planned.files_changed = plan->files_changed;
  planned.unchanged = plan->unchanged;
  const std::set<std::string> send = pathsToSend(*entries, plan->missing, planned);
  watch.Planned(planned);
  if (send.empty()) {
    CrashPoint("publish.before-upload");
    // Nothing travels; the gateway goes live from what it holds.
    if (!planned.unchanged || request.force) watch.Sending(0, 0, true);
    return service.PublishManifest(ctx, host, texts, nullptr, 0, request.message, request.force);
  }
  // Only the missing files, packed by the same rules as a whole archive.
  TRY_ASSIGN(zip, TempFile::Create(request.temp_dir, "quorvane-pack-"));
  archive::FdSink sink(zip.fd());
  archive::PackOptions options = packOptions(ctx, request);
  options.only = &send;
  options.progress = [&](const archive::PackProgress& p) { watch.Packing(p); };
  auto packed = archive::Pack(request.dir, sink, archive::DefaultLimits(), options);
  if (ctx.Done()) return ctx.Err().error();
  if (!packed.ok()) return PackRefusal(packed.error(), request.pack_hint);
  const off_t size = ::lseek(zip.fd(), 0, SEEK_END);
  if (size < 0 || ::lseek(zip.fd(), 0, SEEK_SET) < 0) return ErrnoError("seek", zip.path(), errno);
  CrashPoint("publish.before-upload");
  ArchiveSource source(ctx, zip.fd(), size, &watch);
  return service.PublishManifest(ctx, host, texts, &source, size, request.message, request.force);
}

}  // namespace quorvane::service
