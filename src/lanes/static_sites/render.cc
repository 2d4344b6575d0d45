#include "lanes/static_sites/render.h"

namespace quorvane::static_sites {
namespace {

// Locations answering 404 for server-side code that is never executed here.
constexpr std::string_view kCodeLocation =
    "    location ~* \\.(php[0-9]?|phtml|phar|phps|cgi|pl|py|sh|rb|asp|aspx|jsp)$ { return 404; "
    "}\n";

constexpr std::string_view kAssetLocation =
    "    location ~* "
    "\\.(css|js|mjs|png|jpe?g|gif|svg|webp|avif|ico|woff2?|ttf|otf|mp4|webm|pdf|json|xml|txt)$ {\n";

class Text {
 public:
  Text& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Text& operator<<(int64_t n) {
    out_.append(std::to_string(n));
    return *this;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

void realIPLines(Text& t, const BlockSettings& s) {
  if (s.real_ip_from.empty()) return;
  t << "    set_real_ip_from " << s.real_ip_from << ";\n";
  t << "    real_ip_header " << s.real_ip_header << ";\n";
}

void accessLog(Text& t, const BlockSettings& s, std::string_view host) {
  t << "    access_log " << s.root << "/logs/" << host << ".access.log quorvane;\n";
}

Status liveServer(Text& t, const BlockSettings& s, const Site& site, int64_t version,
                  std::span<const archive::Redirect> redirects) {
  t << "# Managed by quorvane. Do not edit; changes are overwritten on the next publish.\n";
  t << "server {\n";
  t << "    listen " << s.listen << ";\n";
  t << "    server_name " << site.host;
  for (const std::string& alias : site.aliases) t << " " << alias;
  t << ";\n";
  t << "    root " << s.root << "/sites/" << site.host << "/current;\n";
  t << "    index index.html index.htm;\n";
  t << "\n";
  accessLog(t, s, site.host);
  t << "    error_log  " << s.root << "/logs/" << site.host << ".error.log warn;\n";
  t << "\n";
  t << "    charset utf-8;\n";
  t << "    client_max_body_size 1m;\n";
  t << "    absolute_redirect off;\n";
  realIPLines(t, s);
  t << "    add_header X-Content-Type-Options nosniff always;\n";
  t << "    add_header X-Quorvane-Version \"" << version << "\" always;\n";
  t << "\n";
  for (const archive::Redirect& r : redirects) {
    TRY_ASSIGN(location, archive::NginxLocation(r));
    t << "    " << location << "\n";
  }
  t << "    location = /_redirects { return 404; }\n";
  t << "    location ~ /\\. { return 404; }\n";
  t << kCodeLocation;
  t << kAssetLocation;
  t << "        expires 7d;\n";
  t << "        add_header Cache-Control \"public\" always;\n";
  t << "        add_header X-Content-Type-Options nosniff always;\n";
  t << "        add_header X-Quorvane-Version \"" << version << "\" always;\n";
  t << "        try_files $uri =404;\n";
  t << "    }\n";
  t << "    error_page 404 /404.html;\n";
  t << "    error_page 403 =404 /404.html;\n";
  t << "    location / { try_files $uri $uri/ $uri.html =404; }\n";
  t << "}\n";
  return {};
}

void previewServer(Text& t, const BlockSettings& s, const Site& site, int64_t num) {
  t << "server {\n";
  t << "    listen " << s.listen << ";\n";
  t << "    server_name " << site.PreviewHost(num) << ";\n";
  t << "    root " << s.root << "/sites/" << site.host << "/releases/" << num << ";\n";
  t << "    index index.html index.htm;\n";
  accessLog(t, s, site.host);
  t << "    charset utf-8;\n";
  realIPLines(t, s);
  t << "    add_header X-Content-Type-Options nosniff always;\n";
  t << "    add_header X-Robots-Tag \"noindex, nofollow\" always;\n";
  t << "    add_header X-Quorvane-Version \"" << num << "\" always;\n";
  t << "    location = /_redirects { return 404; }\n";
  t << "    location ~ /\\. { return 404; }\n";
  t << kCodeLocation;
  t << "    error_page 404 /404.html;\n";
  t << "    error_page 403 =404 /404.html;\n";
  t << "    location / { try_files $uri $uri/ $uri.html =404; }\n";
  t << "}\n";
}

}  // namespace

Result<std::string> RenderLiveBlock(const BlockSettings& s, const Site& site, int64_t version,
                                    std::span<const archive::Redirect> redirects,
                                    std::span<const int64_t> previews) {
  Text t;
  TRY(liveServer(t, s, site, version, redirects));
  if (s.previews) {
    for (int64_t num : previews) {
      t << "\n";
      previewServer(t, s, site, num);
    }
  }
  t << "\n";
  return t.Take();
}

std::string RenderTombstoneBlock(const BlockSettings& s, const Site& site,
                                 std::span<const int64_t> previews) {
  Text t;
  t << "# Managed by quorvane. This site was taken offline; its files are kept for restore.\n";
  t << "server {\n";
  t << "    listen " << s.listen << ";\n";
  t << "    server_name " << site.host;
  if (s.previews) {
    for (int64_t num : previews) t << " " << site.PreviewHost(num);
  }
  t << ";\n";
  accessLog(t, s, site.host);
  t << "    add_header X-Quorvane-Version \"offline\" always;\n";
  t << "    location / {\n";
  t << "        default_type text/html;\n";
  t << "        return 410 '" << TombstonePage(site.host) << "';\n";
  t << "    }\n";
  t << "}\n";
  return t.Take();
}

std::string TombstonePage(std::string_view host) {
  std::string page;
  page += "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  page += "<title>";
  page += host;
  page += "</title><style>body{font-family:system-ui,-apple-system,sans-serif;";
  page += "max-width:40rem;margin:4rem auto 0;padding:0 1rem;line-height:1.5}</style>";
  page += "</head><body><h1>Este hotsite foi desativado</h1>";
  page += "<p>Os arquivos foram guardados e o administrador pode restaurá-lo.</p>";
  page += "<p lang=\"en\"><em>This hotsite has been taken offline. Its files are kept and the ";
  page += "administrator can restore it.</em></p></body></html>";
  return page;
}

}  // namespace quorvane::static_sites
