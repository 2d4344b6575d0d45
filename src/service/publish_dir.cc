#include "service/publish_dir.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "api/error.h"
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
  watcher.PackStarted();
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
  TRY_ASSIGN(zip, TempFile::Create(request.temp_dir, "quorvane-pack-"));
  TRY_ASSIGN(size, pack(ctx, request, zip, watch));
  std::string host = request.host;
  if (!exists) {
    TRY_ASSIGN(created, create(ctx, service, request));
    host = created.host;
    watch.Created(created);
  }
  CrashPoint("publish.before-upload");
  ArchiveSource source(ctx, zip.fd(), size, &watch);
  return service.Publish(ctx, host, source, size, request.message);
}

}  // namespace quorvane::service
