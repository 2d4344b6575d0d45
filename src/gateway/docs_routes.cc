// The plain resources beside the API: the landing, the documentation site,
// the two files for AI agents, the favicons, the downloads and the installer.
#include "base/format.h"
#include "gateway/core.h"
#include "gateway/server.h"
#include "gateway/web_pages.h"
#include "http/fileserver.h"

namespace quorvane::gateway {

// The documentation and download routes depend on separate directories; an empty setting leaves
// its group out, and without documentation the root answers with a plain-text note.
void Server::docsRoutes() {
  const std::string docs = cfg_.docs_dir;
  const std::string dl = cfg_.downloads_dir;
  // The handler owns its copy of the path, since it runs after this function has returned.
  auto file = [this](const std::string& pattern, std::string path) {
    mux_.Handle(pattern, [path = std::move(path)](http::ResponseWriter& w, http::Request& r) {
      http::ServeFile(w, r, path);
    });
  };

  if (!docs.empty()) {
    // Temporary, unlike the 301 below: browsers may cache a permanent redirect, and the root
    // serves something else when docs_dir is empty.
    mux_.Handle("GET /{$}", [](http::ResponseWriter& w, http::Request& r) {
      http::Redirect(w, r, "/docs/", 302);
    });
    mux_.Handle("GET /docs", [](http::ResponseWriter& w, http::Request& r) {
      http::Redirect(w, r, "/docs/", 301);
    });
    mux_.Handle("GET /docs/", http::FileServer({docs, "/docs/", /*clean_urls=*/true}));
    // For example, "llms.txt" is served at /llms.txt from the file of that name directly under
    // docs_dir.
    for (const char* name : {"llms.txt", "skill.md", "favicon.ico", "favicon.svg"}) {
      file(std::string("GET /") + name, docs + "/" + name);
    }
  } else {
    // Formatted once at registration; the handler keeps its own copy.
    std::string note = Format(
        "quorvane gateway %s\n\nDocs: %s/docs/\nInstall: curl -fsSL %s/install.sh | sh\n"
        "MCP: %s/mcp (bearer token or OAuth sign-in)\n",
        {cfg_.version, core_->cfg().public_url, core_->cfg().public_url, core_->cfg().public_url});
    mux_.Handle("GET /{$}", [note](http::ResponseWriter& w, http::Request& r) {
      w.headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.headers().Set("Content-Length", std::to_string(note.size()));
      w.WriteHeader(200);
      // A HEAD request gets the same headers, including the full length, but no body.
      if (r.method() != "HEAD") (void)w.Write(note);
    });
  }

  if (!dl.empty()) {
    mux_.Handle("GET /dl/{$}", [this, dl](http::ResponseWriter& w, http::Request& r) {
      web_->DownloadsPage(w, r, dl);
    });
    mux_.Handle("GET /dl/", http::FileServer({dl, "/dl/", /*clean_urls=*/false}));
    // The installer is read from the downloads directory but answers at the root, outside /dl/.
    file("GET /install.sh", dl + "/install.sh");
  }
}

}  // namespace quorvane::gateway
