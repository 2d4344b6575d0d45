/*
 * Checks the documentation builder at two levels: its parts are called directly with short
 * strings, and whole sites are then built in a temporary directory. The direct tests follow the
 * path of a page body, with Markdown rendered first and the HTML handed on to Decorate. Markup is
 * checked by searching for fragments, so the text around them can change freely. The build tests
 * write sources below one directory, run Build and read the results from another, and both paths
 * are set up before the test body runs.
 */
#include "docsite/docsite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "docsite/internal.h"

namespace quorvane::docsite {
namespace {

using internal::HeadingIds;

// Uses a new HeadingIds for each call, so an id taken in one rendering never causes a suffix in
// the next. A failed rendering marks the test as failed but lets it run on with an empty string.
std::string render(std::string_view md) {
  HeadingIds ids;
  auto html = internal::RenderMarkdown(md, ids);
  EXPECT_TRUE(html.ok());
  return html.ok() ? *html : "";
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// One HeadingIds serves the whole test, so the order of the calls matters: the second title
// differs from the first only in its outer spaces, which are trimmed, and therefore gets "-1".
TEST(HeadingIds, FoldAndUniqueness) {
  HeadingIds ids;
  EXPECT_EQ(ids.Generate("  Configuração Avançada "), "configuracao-avancada");
  EXPECT_EQ(ids.Generate("Configuração Avançada"), "configuracao-avancada-1");
  EXPECT_EQ(ids.Generate("?!…"), "heading");
  // Each space becomes a dash of its own; runs are not collapsed.
  EXPECT_EQ(ids.Generate("a  b"), "a--b");
  EXPECT_EQ(ids.Generate("not_found"), "not-found");
  EXPECT_EQ(ids.Generate("ÑANDÚ Über"), "nandu-uber");
  // An id recorded with Put is taken for generated ones too: "Taken" folds to "taken" and moves on
  // to "taken-1".
  ids.Put("taken");
  EXPECT_EQ(ids.Generate("Taken"), "taken-1");
}

// Holds a sample for each of the four extensions that RenderMarkdown attaches, and a raw div that
// must come through unchanged.
TEST(RenderMarkdown, GithubExtensionsAndRawHtml) {
  std::string html = render(
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ and https://example.org\n\n"
      "- [x] done\n- [ ] open\n\n<div class=\"keep\">raw</div>\n");
  EXPECT_TRUE(contains(html, "<table>"));
  EXPECT_TRUE(contains(html, "<del>old</del>"));
  EXPECT_TRUE(contains(html, "<a href=\"https://example.org\">"));
  EXPECT_TRUE(contains(html, "type=\"checkbox\""));
  EXPECT_TRUE(contains(html, "<div class=\"keep\">raw</div>"));
}

TEST(RenderMarkdown, ExplicitIdsWinAndAutomaticOnesStepAside) {
  std::string html = render(
      "## not_found {#not_found}\n\nText.\n\n## Not found\n\n## *Emph* `code` title\n\n"
      "## Bad {#has space}\n");
  // The explicit id keeps its underscore, so "not-found" is still free for the next heading and
  // needs no suffix.
  EXPECT_TRUE(contains(html, "<h2 id=\"not_found\">not_found</h2>")) << html;
  EXPECT_TRUE(contains(html, "<h2 id=\"not-found\">Not found</h2>")) << html;
  EXPECT_TRUE(
      contains(html, "<h2 id=\"emph-code-title\"><em>Emph</em> <code>code</code> title</h2>"))
      << html;
  // A space is not allowed in an explicit id, so the braces stay in the heading text and all of it
  // is folded: "{", "#" and "}" drop out and the two spaces turn into dashes.
  EXPECT_TRUE(contains(html, "<h2 id=\"bad-has-space\">")) << html;
}

// The pairs that stay the same show the limits: a colon marks an absolute address, ".mdx" is
// another ending, and "#a.md" has no file part. In the last pair src is left alone while both href
// values change.
TEST(RewriteMdLinks, OnlyRelativeMarkdownTargets) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(<a href="rules.md">)", R"(<a href="rules.html">)"},
      {R"(<a href="../en/rules.md#quotas">)", R"(<a href="../en/rules.html#quotas">)"},
      {R"(<a href="https://x.org/readme.md">)", R"(<a href="https://x.org/readme.md">)"},
      {R"(<a href="notes.mdx">)", R"(<a href="notes.mdx">)"},
      {R"(<a href="#a.md">)", R"(<a href="#a.md">)"},
      {R"(<img src="a.md"> <a href="a.md">x</a> <a href="b.md">)",
       R"(<img src="a.md"> <a href="a.html">x</a> <a href="b.html">)"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::RewriteMdLinks(c.in), c.want) << c.in;
}

// On a page in both languages each block is labelled in its own language,
// whatever the page's.
TEST(Decorate, BilingualPageLabelsEachBlockInItsLanguage) {
  std::vector<internal::TocLink> toc;
  // The blank lines after each opening div matter: they end the raw HTML block, so the fences
  // inside are parsed as Markdown and reach Decorate as code blocks.
  std::string html = internal::Decorate(
      render("<div class=\"l-pt\" lang=\"pt-BR\">\n\n```prompt\nPublique.\n```\n\n</div>\n"
             "<div class=\"l-en\" lang=\"en\">\n\n```prompt\nPublish it.\n```\n\n"
             "```text\nok\n```\n\n</div>\n"),
      internal::PtLabels(), &toc);
  EXPECT_TRUE(contains(html,
                       "<figcaption>Peça ao seu agente</figcaption><pre><code "
                       "class=\"language-prompt\">Publique."))
      << html;
  EXPECT_TRUE(contains(html,
                       "<figcaption>Ask your agent</figcaption><pre><code "
                       "class=\"language-prompt\">Publish it."))
      << html;
  EXPECT_TRUE(contains(html, "<span class=\"label\">output</span>")) << html;
}

TEST(Decorate, CodeBlocksPromptsAndToc) {
  const auto& en = internal::EnLabels();
  std::vector<internal::TocLink> toc;
  std::string html = internal::Decorate(
      render("```sh\nquorvane login\n```\n\n```text\nok\n```\n\n```prompt\nPublish it.\n\n```\n\n"
             "```\nplain\n```\n\n```elixir\nx\n```\n"),
      en, &toc);
  EXPECT_TRUE(
      contains(html,
               "<div class=\"codeblock\"><div class=\"bar\"><span class=\"label\">shell"
               "</span></div><pre><code class=\"language-sh\">quorvane login\n</code></pre></div>"))
      << html;
  EXPECT_TRUE(contains(html,
                       "<div class=\"codeblock output\"><div class=\"bar\"><span "
                       "class=\"label\">output</span></div><pre><code class=\"language-text\">"));
  // Trailing newlines are cut from a prompt, while the shell block above keeps its own.
  EXPECT_TRUE(contains(html,
                       "<figure class=\"prompt\"><figcaption>Ask your agent</figcaption><pre>"
                       "<code class=\"language-prompt\">Publish it.</code></pre></figure>"))
      << html;
  EXPECT_TRUE(contains(html, "<span class=\"label\"></span></div><pre><code>plain"));
  EXPECT_TRUE(contains(html, "<span class=\"label\">elixir</span>"));
  EXPECT_TRUE(toc.empty());

  internal::Decorate(render("## A\n## B\n## C\n"), en, &toc);
  EXPECT_TRUE(toc.empty()) << "three headings need no table of contents";
  // The h3 does not count, so the four h2 headings just reach the minimum.
  internal::Decorate(render("## A\n### sub\n## B\n## C\n## D *em*\n"), en, &toc);
  ASSERT_EQ(toc.size(), 4u);
  EXPECT_EQ(toc[0].id, "a");
  EXPECT_EQ(toc[3].id, "d-em");
  EXPECT_EQ(toc[3].title_html, "D <em>em</em>");
}

TEST(SideFor, GroupsAndActiveLink) {
  auto s = internal::SideFor("pt-BR", "pt/regras.md", "../");
  ASSERT_EQ(s.groups.size(), 4u);
  EXPECT_EQ(s.groups[0].title, "Começo");
  EXPECT_EQ(s.groups[0].links.size(), 3u);
  EXPECT_EQ(s.groups[2].title, "Operação");
  EXPECT_EQ(s.groups[2].links[0].href, "../pt/regras.html");
  EXPECT_TRUE(s.groups[2].links[0].active);
  // Reference pages have one path for both languages, so the Portuguese menu links to the same
  // file as the English one.
  EXPECT_EQ(s.groups[3].links[0].href, "../cli/quorvane.html");
  EXPECT_EQ(s.raw_path, "../pt/regras.md");
}

// Gives each test its own temporary directory with separate paths for sources and output. SetUp
// creates neither of the two; put makes source folders as it needs them.
class BuildTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so dir_ holds a value by the time put
  // or get is called.
  void SetUp() override {
    auto d = TempDir::Create(::testing::TempDir(), "docsite-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    src_ = dir_->path() + "/src";
    out_ = dir_->path() + "/out";
  }
  void put(const std::string& rel, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(src_ + "/" + rel).parent_path());
    ASSERT_TRUE(WriteFile(src_ + "/" + rel, text).ok());
  }
  std::string get(const std::string& rel) {
    auto r = ReadFile(out_ + "/" + rel);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(r.ok()) << rel;
    return r.ok() ? *r : "";
  }
  bool exists(const std::string& rel) { return std::filesystem::exists(out_ + "/" + rel); }

  std::optional<TempDir> dir_;
  std::string src_, out_;
};

TEST_F(BuildTest, PagesLanguagesAndAssets) {
  put("index.md", "# quorvane\n\n## One\n## Two\n## Three\n## Four\n");
  put("pt/regras.md", "---\ntitle: x\n---\n# Regras\n\nVeja [o resto](../en/rules.md#quotas).\n");
  put("pt/extra.md", "# Extra\n");
  put("en/rules.md", "# Rules and limits\n\n## Quotas\n");
  put("agents.md", "Intro without heading.\n\n```sh\nquorvane mcp\n```\n");
  put("llms.txt", "for agents: https://gateway.example.net/mcp\n");
  put("en/getting-started.md",
      "# Start\n\n```sh\ncurl -fsSL https://gateway.example.net/install.sh | sh\n```\n");
  put(".hidden/secret.md", "# no\n");
  put("pt/.drafts/wip.md", "# no\n");

  auto n = Build(src_, out_, "9.9.9", "https://gw.example");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // Counts the Markdown pages: index, regras, extra, rules, agents and getting-started. Neither
  // llms.txt nor the two files below dot folders are included.
  EXPECT_EQ(*n, 6);

  std::string landing = get("index.html");
  EXPECT_TRUE(contains(landing, "<html lang=\"pt-BR\" data-lang=\"pt\""));
  EXPECT_TRUE(contains(landing, "<body class=\"landing\">"));
  EXPECT_FALSE(contains(landing, "<nav class=\"side"));
  EXPECT_FALSE(contains(landing, "details class=\"toc\"")) << "the landing drops its contents";
  EXPECT_TRUE(contains(landing, "<title>quorvane</title>"));

  std::string regras = get("pt/regras.html");
  EXPECT_TRUE(contains(regras, "<title>Regras · quorvane</title>")) << "front matter is skipped";
  EXPECT_TRUE(contains(regras, "href=\"../pt/regras.html\" data-lang-link=\"pt\""));
  EXPECT_TRUE(contains(regras, "href=\"../en/rules.html\" data-lang-link=\"en\""));
  EXPECT_TRUE(contains(regras, "href=\"../en/rules.html#quotas\">o resto"));
  EXPECT_TRUE(contains(regras, "Dúvidas? Fale com o administrador."));
  EXPECT_TRUE(contains(regras, "quorvane 9.9.9 · <a href=\"https://gw.example\">"));
  // "pt/extra.md" is in no row of NavTable, and its English link is expected to lead to the
  // English index.
  EXPECT_TRUE(contains(get("pt/extra.html"), "href=\"../en/index.html\" data-lang-link=\"en\""));
  EXPECT_TRUE(contains(get("en/rules.html"), "href=\"../pt/regras.html\" data-lang-link=\"pt\""));

  // agents.md has the same path in both columns of NavTable and takes the shared form, with menus
  // in both languages and no links to a translated page.
  std::string agents = get("agents.html");
  EXPECT_TRUE(contains(agents, "<html lang=\"en\" data-lang=\"en\""));
  EXPECT_TRUE(contains(agents, "<nav class=\"side l-pt\" lang=\"pt-BR\""));
  EXPECT_TRUE(contains(agents, "<nav class=\"side l-en\" lang=\"en\""));
  EXPECT_TRUE(contains(agents, "class=\"only-en l-pt\""));
  EXPECT_FALSE(contains(agents, "data-lang-link=\""));
  // With no heading in the source, the title is the file name.
  EXPECT_TRUE(contains(agents, "<title>agents.md · quorvane</title>"));
  EXPECT_TRUE(contains(agents, "<div class=\"codeblock\">"));

  EXPECT_EQ(get("pt/regras.md").substr(0, 4), "---\n") << "sources are copied as they are";
  // The sources' placeholder gateway becomes the one the site is built for.
  EXPECT_EQ(get("llms.txt"), "for agents: https://gw.example/mcp\n");
  EXPECT_TRUE(contains(get("en/getting-started.html"), "curl -fsSL https://gw.example/install.sh"));
  EXPECT_TRUE(contains(get("en/getting-started.md"), "curl -fsSL https://gw.example/install.sh"));
  EXPECT_FALSE(exists(".hidden/secret.md"));
  EXPECT_FALSE(exists("pt/.drafts/wip.html"));
  for (const Asset& a : SiteAssets()) {
    EXPECT_FALSE(a.data.empty()) << a.path;
    EXPECT_EQ(get(std::string(a.path)), a.data) << a.path;
  }
  EXPECT_TRUE(contains(regras, "style.css?v=" + StylesheetVersion()));
  EXPECT_EQ(StylesheetVersion().size(), 12u);
  struct stat st;
  ASSERT_EQ(::stat((out_ + "/pt/regras.html").c_str(), &st), 0);
  // The mask drops the file type bits; group and others must be able to read the page.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BuildTest, FailuresNameThePath) {
  EXPECT_FALSE(Build(src_ + "/absent", out_, "1", "u").ok());
  put("a.md", "# A\n");
  std::filesystem::create_directories(out_ + "/a.md");  // a directory where the copy goes
  auto r = Build(src_, out_, "1", "u");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(contains(r.error().Text(), "a.md")) << r.error().Text();
}

}  // namespace
}  // namespace quorvane::docsite
