// The blueprint table and the creation of a furnished sub-site.
#include "lanes/wordpress/blueprints.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "api/json_read.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "lanes/wordpress/lane.h"

namespace quorvane::wordpress {
namespace {

std::string heading(std::string_view text) {
  return "<!-- wp:heading {\"level\":1} --><h1 class=\"wp-block-heading\">" + std::string(text) +
         "</h1><!-- /wp:heading -->";
}

std::string paragraph(std::string_view text) {
  return "<!-- wp:paragraph --><p>" + std::string(text) + "</p><!-- /wp:paragraph -->";
}

// The flag set here has two effects: configure makes this page the static front page, and
// NavigationContent leaves it out of the menu.
BlueprintPage front(std::string title, std::string slug, std::string content) {
  return BlueprintPage{std::move(title), std::move(slug), std::move(content), true};
}

BlueprintPage page(std::string title, std::string slug, std::string content) {
  return BlueprintPage{std::move(title), std::move(slug), std::move(content), false};
}

// A base-10 signed 64-bit integer and nothing else.
std::optional<int64_t> parseID(std::string_view text) {
  // strtoll needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover value would
  // look like a failure.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // A non-zero errno means the number did not fit; a character left at `end` means trailing text,
  // so "12x" is refused. strtoll would itself skip a leading blank and accept a plus sign, so both
  // are ruled out by hand.
  if (errno != 0 || *end != '\0' || s[0] == ' ' || s[0] == '+') return std::nullopt;
  return v;
}

// The sample content WordPress puts into every new site.
struct Sample {
  const char* type;
  const char* name;
  const char* title;
};
// SampleContentIDs compares the type together with either the name or the title, so each row must
// be complete.
constexpr Sample kSamples[] = {{"post", "hello-world", "Hello world!"},
                               {"page", "sample-page", "Sample Page"}};

// One entry of `post list --fields=ID,post_type,post_name,post_title
// --format=json`.
struct ListedPost {
  std::optional<int64_t> id;  // wp-cli always sends it; absent fails the read
  std::string type;
  std::string name;
  std::string title;

  static constexpr std::string_view kWireName = "post";
  // Ties each JSON key to its member for api::FromJson. The keys are the ones removeSampleContent
  // asks for with --fields, so the two lists have to change together.
  static constexpr auto kWireFields = std::tuple{
      api::Field("ID", &ListedPost::id),
      api::Field("post_type", &ListedPost::type),
      api::Field("post_name", &ListedPost::name),
      api::Field("post_title", &ListedPost::title),
  };
};

}  // namespace

// The table is built on the first call and then lives until the program ends, so references and
// pointers to its entries stay valid.
const std::vector<Blueprint>& Blueprints() {
  // Page order matters twice: configure creates the pages in this order and the menu links follow
  // it. The texts go into block markup unescaped, so a new entry must already be valid HTML.
  static const std::vector<Blueprint> kTable = {
      {"blank", "Only the site, no pages. Build everything yourself.", "", {}},
      {"event",
       "Event hotsite: home, schedule, speakers, venue, registration.",
       "Em breve",
       {front("Início", "inicio",
              heading("Bem-vindo") +
                  paragraph("Apresente o evento em duas frases: o que é, para quem, quando e "
                            "onde.")),
        page("Programação", "programacao", paragraph("Horários, palestras e atividades.")),
        page("Palestrantes", "palestrantes", paragraph("Quem vai falar.")),
        page("Local", "local", paragraph("Endereço, como chegar, mapa.")),
        page("Inscrições", "inscricoes", paragraph("Como participar."))}},
      {"meetup",
       "Meetup hotsite: home with next edition, past editions, how to speak.",
       "Comunidade PHP",
       {front("Início", "inicio",
              heading("Próximo encontro") + paragraph("Data, hora, local e tema.")),
        page("Edições anteriores", "edicoes", paragraph("Histórico dos encontros.")),
        page("Quero palestrar", "palestrar", paragraph("Como propor uma palestra."))}},
      {"course",
       "Course landing: about, syllabus, enroll.",
       "Aprenda com a comunidade",
       {front("Início", "inicio",
              heading("Sobre o curso") + paragraph("O que você vai aprender e para quem é.")),
        page("Conteúdo", "conteudo", paragraph("Ementa e módulos.")),
        page("Inscreva-se", "inscreva-se", paragraph("Como se inscrever."))}},
  };
  return kTable;
}

// The result points into the static table, so callers may keep it but do not own it.
const Blueprint* FindBlueprint(std::string_view name) {
  for (const auto& b : Blueprints()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// Works in two passes: first the pairs become JSON in the order given, then the double hyphens in
// the finished text are replaced.
std::string BlockAttrs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string json = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) json += ',';
    AppendJsonString(json, pairs[i].first);
    json += ':';
    AppendJsonString(json, pairs[i].second);
  }
  json += '}';
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '-' && i + 1 < json.size() && json[i + 1] == '-') {
      out += "\\u002d\\u002d";
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

// Links are site-relative, so a page with the slug "local" gets "/local/" and the table needs no
// host name. Furnish takes an empty result as the sign to create no menu.
std::string Blueprint::NavigationContent() const {
  std::string out;
  for (const auto& p : pages) {
    if (p.front) continue;
    out += "<!-- wp:navigation-link " +
           BlockAttrs({{"label", p.title}, {"url", "/" + p.slug + "/"}}) + " /-->";
  }
  return out;
}

// Title and URL come from outside the table and are escaped: "A & B <C>" appears as "A &amp; B
// &lt;C&gt;". The centring is stated twice, in the block attributes and in the class, and the two
// must agree.
std::string FooterMarkup(std::string_view title, std::string_view community_url) {
  return "<!-- wp:group {\"layout\":{\"type\":\"constrained\"}} --><div class=\"wp-block-group\">"
         "<!-- wp:paragraph {\"align\":\"center\"} --><p class=\"has-text-align-center\">" +
         HtmlEscape(title) + " · uma realização da comunidade <a href=\"" +
         HtmlEscape(community_url) +
         "\">Velloria</a></p><!-- /wp:paragraph --></div><!-- /wp:group -->";
}

Result<std::vector<int64_t>> SampleContentIDs(std::string_view json) {
  std::vector<ListedPost> posts;
  Status read = api::FromJson(json, &posts);
  if (!read.ok()) return read.error().WithContext("unexpected post list output");
  std::vector<int64_t> ids;
  for (const ListedPost& p : posts) {
    // Checked before the comparison, so one post without an ID fails the whole read, even if it is
    // no sample.
    if (!p.id) return Error::Plain("unexpected post list output: a post without ID");
    for (const auto& s : kSamples) {
      // Either name or title is enough, which still finds a sample whose slug or title differs: a
      // post named "ola" with the title "Hello world!" matches. A post titled "Sample Page" does
      // not, because that row is for the type "page".
      if (p.type == s.type && (p.name == s.name || p.title == s.title)) {
        ids.push_back(*p.id);
        // A post that matches is listed once, however many rows would fit it.
        break;
      }
    }
  }
  return ids;
}

// ---- Creation ---------------------------------------------------------------

CreateOutcome Lane::CreateSite(const Context& ctx, std::string_view slug, std::string_view title,
                               std::string_view creator, std::string_view email,
                               std::string_view blueprint) const {
  // Looked up before any command runs, so an unknown name leaves nothing behind on the network.
  const Blueprint* bp = FindBlueprint(blueprint);
  if (bp == nullptr)
    return {std::nullopt, Error::Plain(Format("unknown blueprint %q", {blueprint}))};

  Created made;
  // The slug becomes a subdomain: "meu" on the network "wp.test" gives "meu.wp.test".
  made.host = std::string(slug) + "." + cfg_.network;
  made.site_url = "https://" + made.host;

  // The sub-site itself, on the main site.
  auto out =
      porcelain(ctx, MainURL(), "",
                {"site", "create", "--slug=" + std::string(slug), "--title=" + std::string(title),
                 "--email=" + std::string(email), "--porcelain"});
  if (!out.ok()) return {std::nullopt, std::move(out).error()};
  // The id is expected on the last line, so output such as "Success: made", then "12", still gives
  // 12.
  auto id = parseID(LastLine(*out));
  if (!id) {
    return {std::nullopt, Error::Plain(Format("unexpected site create output %q", {*out}))};
  }
  made.blog_id = *id;

  // From here on the sub-site exists: every failure returns it too, so its
  // row keeps the blog id and it can still be deleted.
  if (Status s = configure(ctx, *bp, made, title, creator); !s.ok()) {
    return {std::move(made), std::move(s).error()};
  }
  // Comes last so that the options and pages written before it are covered. A failed flush does
  // not change the outcome.
  FlushCache(ctx, made.site_url);
  return {std::move(made), std::nullopt};
}

// Runs in a fixed order: options, the creator's role, pages, furnishing. The first error in the
// first three ends the setup and goes back to CreateSite; furnishing only fills made.warnings.
Status Lane::configure(const Context& ctx, const Blueprint& bp, Created& made,
                       std::string_view title, std::string_view creator) const {
  const std::string& url = made.site_url;
  std::vector<std::vector<std::string>> options = {{"option", "update", "siteurl", url},
                                                   {"option", "update", "home", url},
                                                   {"option", "update", "blog_public", "1"}};
  // An empty tagline, as in "blank", leaves the description WordPress has set.
  if (!bp.tagline.empty()) options.push_back({"option", "update", "blogdescription", bp.tagline});
  for (const auto& o : options) {
    auto r = porcelain(ctx, url, "", o);
    if (!r.ok()) return r.error().WithContext("after creating the site");
  }

  // Granted before the pages, since those are created with the creator as the acting login.
  auto role = porcelain(ctx, url, "", {"user", "set-role", std::string(creator), "administrator"});
  if (!role.ok()) return role.error().WithContext("granting admin");

  for (const auto& p : bp.pages) {
    auto post = porcelain(
        ctx, url, creator,
        {"post", "create", "--post_type=page", "--post_status=publish", "--post_title=" + p.title,
         "--post_name=" + p.slug, "--post_content=" + p.content, "--porcelain"});
    if (!post.ok()) return post.error().WithContext(Format("blueprint page %q", {p.title}));
    // WordPress heeds page_on_front only while show_on_front is "page", so both options are set.
    // The id is the last line of the create output. Both results are dropped, so a failure here
    // neither stops the setup nor adds a warning.
    if (p.front) {
      (void)porcelain(ctx, url, "", {"option", "update", "show_on_front", "page"});
      (void)porcelain(ctx, url, "", {"option", "update", "page_on_front", LastLine(*post)});
    }
  }
  // A blueprint without pages skips furnishing altogether, so "blank" keeps the sample content and
  // the theme's own footer.
  if (!bp.pages.empty()) made.warnings = furnish(ctx, made, creator, title, bp);
  return {};
}

// The three steps do not depend on each other: each failure adds one warning and the next step
// still runs, so a caller gets between none and three, in step order.
std::vector<std::string> Lane::furnish(const Context& ctx, const Created& made,
                                       std::string_view creator, std::string_view title,
                                       const Blueprint& bp) const {
  std::vector<std::string> warnings;
  const std::string& url = made.site_url;
  if (Status s = removeSampleContent(ctx, url); !s.ok()) {
    warnings.push_back("WordPress's sample post and page were not removed: " + s.error().Text());
  }
  std::string menu = bp.NavigationContent();
  if (!menu.empty()) {
    auto r = porcelain(ctx, url, creator,
                       {"post", "create", "--post_type=wp_navigation", "--post_status=publish",
                        "--post_title=Menu principal", "--post_content=" + menu, "--porcelain"});
    if (!r.ok()) warnings.push_back("the header menu was not created: " + r.error().Text());
  }
  if (Status s = replaceFooter(ctx, url, creator, title); !s.ok()) {
    warnings.push_back("the theme's footer was not replaced: " + s.error().Text());
  }
  return warnings;
}

Status Lane::removeSampleContent(const Context& ctx, std::string_view url) const {
  TRY_ASSIGN(list, porcelain(ctx, url, "",
                             {"post", "list", "--post_type=post,page", "--post_status=any",
                              "--fields=ID,post_type,post_name,post_title", "--format=json"}));
  TRY_ASSIGN(ids, SampleContentIDs(list));
  // Without ids there would be a `post delete` with nothing to delete, so finding no samples
  // counts as success.
  if (ids.empty()) return {};
  // All ids go into one command, for example `post delete 1 2 --force`.
  std::vector<std::string> args = {"post", "delete"};
  for (int64_t id : ids) args.push_back(std::to_string(id));
  args.push_back("--force");  // for good, not to the trash
  TRY(porcelain(ctx, url, "", args));
  return {};
}

Status Lane::replaceFooter(const Context& ctx, std::string_view url, std::string_view creator,
                           std::string_view title) const {
  // The stylesheet option names the active theme. It is read before anything is created, so a
  // failure here leaves no footer post behind.
  TRY_ASSIGN(theme, porcelain(ctx, url, "", {"option", "get", "stylesheet"}));
  TRY_ASSIGN(
      out, porcelain(ctx, url, creator,
                     {"post", "create", "--post_type=wp_template_part", "--post_status=publish",
                      "--post_name=footer", "--post_title=Footer",
                      "--post_content=" + FooterMarkup(title, cfg_.community_url), "--porcelain"}));
  std::string id = LastLine(out);
  // WordPress finds a customised template part by its slug and its wp_theme term, so without this
  // term the new footer would not belong to the active theme. The terms need the post id and can
  // therefore only follow the creation.
  TRY(porcelain(ctx, url, creator, {"post", "term", "set", id, "wp_theme", theme}));
  TRY(porcelain(ctx, url, creator, {"post", "term", "set", id, "wp_template_part_area", "footer"}));
  return {};
}

}  // namespace quorvane::wordpress
