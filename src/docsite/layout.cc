// The one page layout of the documentation site.
#include "base/format.h"
#include "base/json_writer.h"
#include "docsite/internal.h"

namespace quorvane::docsite::internal {
namespace {

// Escapes plain text for element content and quoted attributes. Values that are already markup or
// script, such as the body, are added without it, since escaping would show their tags as text.
std::string e(std::string_view s) { return HtmlEscape(s); }

// Both label sets, for the page script (copy buttons in either language).
std::string labelsJson() {
  JsonWriter jw(0);
  jw.BeginObject();
  // Yields one object per language, with "pt" holding "copy" as "Copiar", "copyPrompt" as "Copiar
  // prompt" and "copied" as "Copiado". The page script depends on these key names, so they have to
  // change together.
  for (auto [key, l] : {std::pair{"pt", &PtLabels()}, std::pair{"en", &EnLabels()}}) {
    jw.Key(key);
    jw.BeginObject();
    jw.Key("copy");
    jw.String(l->copy);
    jw.Key("copyPrompt");
    jw.String(l->copy_prompt);
    jw.Key("copied");
    jw.String(l->copied);
    jw.EndObject();
  }
  jw.EndObject();
  return jw.Take();
}

void head(const Page& p, std::string& o) {
  o += "<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (p.landing) {
    o += "<title>quorvane</title>\n"
         "<meta name=\"description\" content=\"Seu agente de IA publica hotsites, sites "
         "WordPress e o site da comunidade Velloria. Your AI agent publishes hotsites, WordPress "
         "sites and the Velloria community site.\">\n";
  } else {
    o += "<title>" + e(p.title) + " · quorvane</title>\n";
  }
  // Written only for pages that hold both languages. As an inline script in the head it runs
  // before the body is parsed.
  if (p.landing || p.shared) o += "<script>" + std::string(HeadScript()) + "</script>\n";
  o += "<link rel=\"icon\" href=\"" + e(p.root) + "favicon.svg\" type=\"image/svg+xml\">\n";
  o += "<link rel=\"icon\" href=\"" + e(p.root) +
       "favicon-32.png\" type=\"image/png\" sizes=\"32x32\">\n";
  o += "<link rel=\"apple-touch-icon\" href=\"" + e(p.root) + "apple-touch-icon.png\">\n";
  o += "<meta name=\"theme-color\" content=\"#f5efe6\" media=\"(prefers-color-scheme: light)\">\n"
       "<meta name=\"theme-color\" content=\"#1d1814\" media=\"(prefers-color-scheme: dark)\">\n";
  // Browsers fetch fonts in anonymous CORS mode, so without crossorigin the preloaded copy would
  // not match the later request and the font would be loaded twice.
  o += "<link rel=\"preload\" href=\"" + e(p.root) +
       "fonts/lexend-latin.woff2\" as=\"font\" type=\"font/woff2\" crossorigin>\n";
  // The version is part of the address, so a changed version makes browsers fetch the stylesheet
  // again instead of using a cached copy.
  o += "<link rel=\"stylesheet\" href=\"" + e(p.root) + "style.css?v=" + e(p.css_version) + "\">\n";
  o += "<link rel=\"alternate\" type=\"text/markdown\" href=\"" + e(p.raw_path) + "\">\n";
  o += "</head>\n";
}

void header(const Page& p, std::string& o) {
  o += "<header class=\"top\">\n";
  if (!p.landing) {
    o += "<button class=\"menu\" type=\"button\" aria-expanded=\"false\" aria-label=\"Menu\">"
         "☰</button>\n";
  }
  o += "<a class=\"brand\" href=\"" + e(p.root) + "index.html\"><img src=\"" + e(p.root) +
       "favicon.svg\" alt=\"\">quorvane</a>\n<span class=\"tag\">Velloria</span>\n"
       "<span class=\"spacer\"></span>\n<div class=\"lang\">\n";
  // Pages that hold both languages switch in place with buttons. The others link to their
  // counterpart, so pt_url and en_url are read only for them.
  if (p.landing || p.shared) {
    o += "<button type=\"button\" data-set-lang=\"pt\" lang=\"pt-BR\" title=\"Ler em português\" "
         "aria-pressed=\"false\">PT</button>\n"
         "<button type=\"button\" data-set-lang=\"en\" lang=\"en\" title=\"Read in English\" "
         "aria-pressed=\"false\">EN</button>\n";
  } else {
    // Exactly one of the two links is marked as current; a lang other than "pt-BR" counts as
    // English.
    const bool pt = p.lang == "pt-BR";
    o += "<a href=\"" + e(p.pt_url) +
         "\" data-lang-link=\"pt\" hreflang=\"pt-BR\" lang=\"pt-BR\" "
         "title=\"Ler esta página em português\"" +
         (pt ? " aria-current=\"page\"" : "") + ">PT</a>\n";
    o +=
        "<a href=\"" + e(p.en_url) +
        "\" data-lang-link=\"en\" hreflang=\"en\" lang=\"en\" title=\"Read this page in English\"" +
        (pt ? "" : " aria-current=\"page\"") + ">EN</a>\n";
  }
  o += "</div>\n</header>\n";
}

// Reads s.l without a null check, so the labels have to be set beforehand, as SideFor does.
void sideNav(const SideNav& s, std::string& o) {
  o += "<nav class=\"side";
  if (!s.klass.empty()) o += " " + s.klass;
  o += "\" lang=\"" + e(s.lang) + "\" aria-label=\"" + e(s.l->nav_aria) + "\">\n";
  for (const NavGroup& g : s.groups) {
    if (!g.title.empty()) o += "<h2>" + e(g.title) + "</h2>\n";
    o += "<ul>\n";
    for (const NavLink& l : g.links) {
      o += "<li><a href=\"" + e(l.href) + "\"" + (l.active ? " aria-current=\"page\"" : "") + ">" +
           e(l.title) + "</a></li>\n";
    }
    o += "</ul>\n";
  }
  o += "<p class=\"raw\"><a href=\"" + e(s.root) + "llms.txt\">llms.txt</a> · <a href=\"" +
       e(s.root) + "skill.md\">skill.md</a> · <a href=\"" + e(s.raw_path) + "\">" +
       e(s.l->view_markdown) + "</a></p>\n</nav>\n";
}

void toc(const Page& p, std::string& o) {
  if (p.toc.empty()) return;
  o += "<details class=\"toc\" open>\n<summary>";
  // A shared page carries the summary in both languages, each with its own class and lang, because
  // the reader's language is not known when the page is built.
  if (p.shared) {
    o += "<span class=\"l-pt\" lang=\"pt-BR\">" + e(PtLabels().on_this_page) +
         "</span><span class=\"l-en\" lang=\"en\">" + e(EnLabels().on_this_page) + "</span>";
  } else {
    o += e(p.l->on_this_page);
  }
  o += "</summary>\n<ul>\n";
  for (const TocLink& t : p.toc) {
    // The title is HTML taken from the rendered heading and may hold inline tags such as em, so
    // only the id is escaped.
    o += "<li><a href=\"#" + e(t.id) + "\">" + t.title_html + "</a></li>\n";
  }
  o += "</ul>\n</details>\n";
}

void footer(const Page& p, std::string& o) {
  o += "<footer class=\"foot\">\n<p>quorvane " + e(p.version) + " · <a href=\"" + e(p.base_url) +
       "\">" + e(p.base_url) + "</a></p>\n";
  if (p.shared || p.landing) {
    o += "<p class=\"l-pt\" lang=\"pt-BR\">" + e(PtLabels().footer) +
         "</p><p class=\"l-en\" lang=\"en\">" + e(EnLabels().footer) + "</p>\n";
  } else {
    o += "<p>" + e(p.l->footer) + "</p>\n";
  }
  o += "</footer>\n";
}

}  // namespace

// Assembles the page in document order by appending to one string. A page in a single language
// needs p.l set. The landing and shared flags exclude each other, because with both set the root
// element would get data-lang twice.
std::string RenderLayout(const Page& p) {
  std::string o;
  o.reserve(p.body.size() + 16384);
  o += "<!doctype html>\n<html lang=\"" + e(p.lang) + "\"";
  if (p.landing) o += " data-lang=\"pt\" data-page=\"landing\"";
  if (p.shared) o += " data-lang=\"en\"";
  o += ">\n";
  head(p, o);
  o += std::string("<body class=\"") + (p.landing ? "landing" : "docs") + "\">\n";
  header(p, o);
  o += std::string("<div class=\"frame") + (p.landing ? " landing-frame" : "") + "\">\n";
  for (const SideNav& s : p.sides) sideNav(s, o);
  toc(p, o);
  o += "<main>\n";
  if (p.shared) {
    o += "<p class=\"only-en l-pt\" lang=\"pt-BR\">" + e(PtLabels().only_english) + "</p>\n";
  }
  o += p.body;
  footer(p, o);
  o += "</main>\n</div>\n";
  // The labels must come before the page script, which runs as soon as it is parsed and could not
  // find an element further down.
  o += "<script type=\"application/json\" id=\"qv-labels\">" + labelsJson() + "</script>\n";
  o += "<script>" + std::string(PageScript()) + "</script>\n</body>\n</html>\n";
  return o;
}

}  // namespace quorvane::docsite::internal
