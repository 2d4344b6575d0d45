#include "lanes/static_sites/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace quorvane::static_sites {
namespace {

const Site kSite{"meetup.z1.test", "meetup", "z1.test", {"meetup.example.org"}};

BlockSettings settings(bool previews = false, std::string_view real_ip_from = "") {
  return BlockSettings{"/srv/q", "10.0.0.5:80", real_ip_from, "CF-Connecting-IP", previews};
}

TEST(RenderLiveBlock, PlainSiteIsTheWholeFormat) {
  auto text = RenderLiveBlock(settings(), kSite, 4, {}, {});
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            R"(# Managed by quorvane. Do not edit; changes are overwritten on the next publish.
server {
    listen 10.0.0.5:80;
    server_name meetup.z1.test meetup.example.org;
    root /srv/q/sites/meetup.z1.test/current;
    index index.html index.htm;

    access_log /srv/q/logs/meetup.z1.test.access.log quorvane;
    error_log  /srv/q/logs/meetup.z1.test.error.log warn;

    charset utf-8;
    client_max_body_size 1m;
    absolute_redirect off;
    add_header X-Content-Type-Options nosniff always;
    add_header X-Quorvane-Version "4" always;

    location = /_redirects { return 404; }
    location ~ /\. { return 404; }
    location ~* \.(php[0-9]?|phtml|phar|phps|cgi|pl|py|sh|rb|asp|aspx|jsp)$ { return 404; }
    location ~* \.(css|js|mjs|png|jpe?g|gif|svg|webp|avif|ico|woff2?|ttf|otf|mp4|webm|pdf|json|xml|txt)$ {
        expires 7d;
        add_header Cache-Control "public" always;
        add_header X-Content-Type-Options nosniff always;
        add_header X-Quorvane-Version "4" always;
        try_files $uri =404;
    }
    error_page 404 /404.html;
    error_page 403 =404 /404.html;
    location / { try_files $uri $uri/ $uri.html =404; }
}

)");
  // 30 lines (no real-address or redirect lines), the empty line, the final break.
  EXPECT_EQ(Split(*text, '\n').size(), 32u);
}

TEST(RenderLiveBlock, RedirectsAndRealAddressLines) {
  std::vector<archive::Redirect> rules = {{"/old", "/new", 301},
                                          {"/2019/", "https://example.org:8443/a?b=c#d", 302}};
  auto text = RenderLiveBlock(settings(false, "172.16.0.1"), kSite, 9, rules, {});
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_NE(text->find("    absolute_redirect off;\n"
                       "    set_real_ip_from 172.16.0.1;\n"
                       "    real_ip_header CF-Connecting-IP;\n"
                       "    add_header X-Content-Type-Options nosniff always;\n"),
            std::string::npos);
  EXPECT_NE(text->find("    add_header X-Quorvane-Version \"9\" always;\n\n"
                       "    location = /old { return 301 /new; }\n"
                       "    location = /2019/ { return 302 https://example.org:8443/a?b=c#d; }\n"
                       "    location = /_redirects { return 404; }\n"),
            std::string::npos);
}

TEST(RenderLiveBlock, RefusesARuleThatCouldBreakTheBlock) {
  std::vector<archive::Redirect> rules = {{"/old", "/new; } server { listen 1", 301}};
  EXPECT_FALSE(RenderLiveBlock(settings(), kSite, 1, rules, {}).ok());
}

TEST(RenderLiveBlock, PreviewBlocksFollowInTheGivenOrder) {
  const std::vector<int64_t> previews = {5, 3};
  auto text = RenderLiveBlock(settings(true, "172.16.0.1"), kSite, 5, {}, previews);
  ASSERT_TRUE(text.ok());
  size_t live_end = text->find("\n}\n");
  ASSERT_NE(live_end, std::string::npos);
  std::string rest = text->substr(live_end + 3);
  EXPECT_EQ(rest, R"(
server {
    listen 10.0.0.5:80;
    server_name meetup--v5.z1.test;
    root /srv/q/sites/meetup.z1.test/releases/5;
    index index.html index.htm;
    access_log /srv/q/logs/meetup.z1.test.access.log quorvane;
    charset utf-8;
    set_real_ip_from 172.16.0.1;
    real_ip_header CF-Connecting-IP;
    add_header X-Content-Type-Options nosniff always;
    add_header X-Robots-Tag "noindex, nofollow" always;
    add_header X-Quorvane-Version "5" always;
    location = /_redirects { return 404; }
    location ~ /\. { return 404; }
    location ~* \.(php[0-9]?|phtml|phar|phps|cgi|pl|py|sh|rb|asp|aspx|jsp)$ { return 404; }
    error_page 404 /404.html;
    error_page 403 =404 /404.html;
    location / { try_files $uri $uri/ $uri.html =404; }
}

server {
    listen 10.0.0.5:80;
    server_name meetup--v3.z1.test;
    root /srv/q/sites/meetup.z1.test/releases/3;
    index index.html index.htm;
    access_log /srv/q/logs/meetup.z1.test.access.log quorvane;
    charset utf-8;
    set_real_ip_from 172.16.0.1;
    real_ip_header CF-Connecting-IP;
    add_header X-Content-Type-Options nosniff always;
    add_header X-Robots-Tag "noindex, nofollow" always;
    add_header X-Quorvane-Version "3" always;
    location = /_redirects { return 404; }
    location ~ /\. { return 404; }
    location ~* \.(php[0-9]?|phtml|phar|phps|cgi|pl|py|sh|rb|asp|aspx|jsp)$ { return 404; }
    error_page 404 /404.html;
    error_page 403 =404 /404.html;
    location / { try_files $uri $uri/ $uri.html =404; }
}

)");
}

TEST(RenderLiveBlock, PreviewNumbersIgnoredWhenPreviewsAreOff) {
  const std::vector<int64_t> previews = {5, 3};
  auto with = RenderLiveBlock(settings(false), kSite, 5, {}, previews);
  auto without = RenderLiveBlock(settings(false), kSite, 5, {}, {});
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ(*with, *without);
}

TEST(RenderTombstoneBlock, Format) {
  const std::vector<int64_t> previews = {4, 2};
  std::string off = RenderTombstoneBlock(settings(false), kSite, previews);
  EXPECT_EQ(off,
            "# Managed by quorvane. This site was taken offline; its files are kept for restore.\n"
            "server {\n"
            "    listen 10.0.0.5:80;\n"
            "    server_name meetup.z1.test;\n"
            "    access_log /srv/q/logs/meetup.z1.test.access.log quorvane;\n"
            "    add_header X-Quorvane-Version \"offline\" always;\n"
            "    location / {\n"
            "        default_type text/html;\n"
            "        return 410 '" +
                TombstonePage("meetup.z1.test") +
                "';\n"
                "    }\n"
                "}\n");
  std::string on = RenderTombstoneBlock(settings(true), kSite, previews);
  EXPECT_NE(on.find("    server_name meetup.z1.test meetup--v4.z1.test meetup--v2.z1.test;\n"),
            std::string::npos);
  EXPECT_EQ(on.find("meetup.example.org"), std::string::npos);  // aliases stop being answered
}

TEST(TombstonePage, OneSafeLineWithBothTexts) {
  std::string page = TombstonePage("meetup.z1.test");
  // It sits inside a single-quoted nginx string.
  EXPECT_EQ(page.find_first_of("'\\$\n\r"), std::string::npos);
  for (std::string_view part :
       {"lang=\"pt-BR\"", "charset=\"utf-8\"", "<title>meetup.z1.test</title>", "max-width:40rem",
        "<h1>Este hotsite foi desativado</h1>",
        "Os arquivos foram guardados e o administrador pode restaurá-lo.",
        "<p lang=\"en\"><em>This hotsite has been taken offline. Its files are kept and the "
        "administrator can restore it.</em></p>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace quorvane::static_sites
