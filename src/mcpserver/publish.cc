// publish_site: packs a directory (a local one, or the inline files written
// into a fresh temporary directory) and publishes it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "api/error.h"
#include "archive/archive.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"
#include "mcpserver/tools_internal.h"
#include "service/publish_dir.h"

namespace quorvane::mcpserver::internal {
namespace {

Error invalid(std::string message) {
  return api::NewError(api::kInvalidRequest, std::move(message));
}

// Go's StdEncoding ignores line breaks inside the text; agents wrap long
// base64 content.
Result<std::string> decodeBase64(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (char c : content) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  return DecodeBase64Std(text);
}

Status writeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Writes the inline files below `root`. Paths are cleaned lexically and must
// stay inside the site; a later file replaces an earlier one of the same path.
Status writeInlineFiles(const std::string& root, const std::vector<Args>& files) {
  for (const Args& f : files) {
    const std::string given = f.Str("path");
    const std::string clean = CleanPath(given);
    if (clean == "." || StartsWith(clean, "..") || StartsWith(clean, "/") ||
        clean.find('\0') != std::string::npos) {
      return invalid("unsafe file path: " + given);
    }
    std::string bytes = f.Str("content");
    if (f.Str("encoding") == "base64") {
      auto decoded = decodeBase64(bytes);
      if (!decoded.ok()) return invalid("invalid base64 for " + given);
      bytes = std::move(*decoded);
    }
    const std::string target = root + "/" + clean;
    const size_t slash = clean.rfind('/');
    if (slash != std::string::npos) TRY(MakeDirs(root + "/" + clean.substr(0, slash), 0755));
    TRY(writeFile(target, bytes));
  }
  return OkStatus();
}

// Tells the caller how far the publish got, on a scale of 100: packing,
// sending the archive, going live.
class ProgressReports final : public service::PublishWatcher {
 public:
  explicit ProgressReports(const Context& ctx) : ctx_(ctx) {}
  void PackStarted() override { report(0, "packing the files"); }
  void Packed(int64_t files, int64_t archive_bytes,
              const std::vector<archive::SkippedDir>&) override {
    report(10, Format("packed %d files into %d bytes", {files, archive_bytes}));
  }
  void Created(const api::Site& site) override { report(15, "created " + site.host); }
  void Planned(const service::PublishPlanned& p) override {
    if (p.unchanged) return report(15, "nothing changed since the live version");
    report(15, Format("%d of %d files changed; sending %d of %d bytes",
                      {p.files_changed, p.files, p.upload_bytes, p.total_bytes}));
  }
  void Sending(int64_t sent, int64_t total, bool done) override {
    if (done) return report(90, "going live");
    // Whole steps only: a report for every chunk would flood the caller.
    const double share = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1;
    report(20 + static_cast<int>(69 * share), Format("uploading: %d of %d bytes", {sent, total}));
  }

 private:
  void report(double progress, std::string message) {
    ctx_.ReportProgress({progress, 100, std::move(message)});
  }
  Context ctx_;
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& elem : Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

ToolResult PublishSite(const Tools& t, const Context& ctx, const Args& a) {
  std::string path = a.Str("path");
  const std::vector<Args> files = a.Records("files");

  // The gateway never reads its own machine's files for a caller.
  if (!path.empty() && !t.options().allow_local_paths) {
    return t.Err("publish_site", invalid("this lane cannot read local paths; pass files inline"));
  }
  std::optional<TempDir> inline_dir;  // removed when the tool returns
  if (path.empty()) {
    if (files.empty()) return t.Err("publish_site", invalid("provide either path or files"));
    auto dir = TempDir::Create(t.options().temp_dir, "quorvane-inline-");
    if (!dir.ok()) return t.Err("publish_site", dir.error());
    inline_dir.emplace(std::move(*dir));
    Status written = writeInlineFiles(inline_dir->path(), files);
    if (!written.ok()) return t.Err("publish_site", written.error());
    path = inline_dir->path();
  }

  service::DirectoryPublish request;
  request.dir = path;
  request.host = service::TargetHost(a.Str("host"), a.Str("zone"));
  request.message = a.Str("message");
  request.create = a.Bool("create");
  request.title = a.Str("title");
  request.force = a.Bool("force");
  request.temp_dir = t.options().temp_dir;
  // Inline files are a new folder each time: nothing worth remembering.
  if (!inline_dir) request.cache_dir = t.options().cache_dir;
  ProgressReports progress(ctx);
  auto receipt = service::PublishDirectory(ctx, t.svc(), request, &progress);
  if (!receipt.ok()) return t.Err("publish_site", receipt.error());
  return Tools::Ok(*receipt, Blurb(receipt->share_blurb, receipt->next_steps));
}

}  // namespace quorvane::mcpserver::internal
