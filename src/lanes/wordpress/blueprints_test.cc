// Blueprint markup and sub-site creation step by step, through a recording
// runner that answers like wp-cli.
#include "lanes/wordpress/blueprints.h"

#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "lanes/wordpress/lane.h"
#include "testing/recording_runner.h"

namespace quorvane::wordpress {
namespace {

using testing::RecordingRunner;

using testing::Exited;

// One recorded runner call, split the way Lane::Run lays it out: URL, acting login or "-", then
// wp-cli's arguments.
struct Call {
  std::string url;
  std::string actor;
  std::vector<std::string> args;
};

// Drives a real Lane against a recording runner. Tests adjust answers_ before calling create(),
// then check the outcome together with the commands that were recorded.
class CreateSiteTest : public ::testing::Test {
 protected:
  CreateSiteTest() {
    // The sudo setting stays untouched, and the helpers count on the URL being the first argument,
    // with no sudo arguments in front of it.
    Config c;
    c.network = "wp.test";
    c.runner = "/opt/wp-runner";
    c.community_url = "https://velloria.test";
    lane_ = std::make_unique<Lane>(c, &runner_);
    runner_.answer = [this](const ProcessSpec& s) {
      // Drops URL and actor, so the keys of answers_ start with the wp-cli command itself.
      std::vector<std::string> args(s.args.begin() + 2, s.args.end());
      std::string key = Join(args, " ");
      // The first matching prefix in the map's key order wins. Where one key is a prefix of
      // another, the shorter sorts first and hides the longer. The lookup happens at call time, so
      // later changes to answers_ take effect.
      for (const auto& [prefix, result] : answers_) {
        if (StartsWith(key, prefix)) return result;
      }
      // Reached only if answers_ had no match, so a test can make a particular `post create` fail.
      // The first post gets id 101.
      if (StartsWith(key, "post create")) return Exited(0, std::to_string(++post_id_) + "\n");
      // Any other command succeeds with no output.
      return Exited(0);
    };
  }
  std::vector<Call> calls() {
    std::vector<Call> out;
    for (const auto& s : runner_.Specs()) {
      out.push_back({s.args[0], s.args[1], {s.args.begin() + 2, s.args.end()}});
    }
    return out;
  }
  // The commands in call order, without URL and actor; a test that cares about those uses calls().
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(Join(c.args, " "));
    return out;
  }
  // Slug, creator and address are fixed, so every expected host is "meu.wp.test" and every creator
  // "ann".
  CreateOutcome create(std::string_view blueprint, std::string_view title = "Meu Site") {
    return lane_->CreateSite(Context::Background(), "meu", title, "ann", "ann@y.test", blueprint);
  }

  // Declared before lane_, which holds a pointer to it, so the runner is destroyed after the lane.
  RecordingRunner runner_;
  std::unique_ptr<Lane> lane_;
  // The creation answer has a line before the id, to exercise LastLine. In the post list, 1
  // matches a sample by title only and 2 by name only, while 3 has a sample's title under the
  // wrong type and must be kept.
  std::map<std::string, ProcessResult> answers_ = {
      {"site create", Exited(0, "Success: made\n12\n")},
      {"option get stylesheet", Exited(0, "twentytwentyfour\n")},
      {"post list",
       Exited(0, R"([{"ID":1,"post_type":"post","post_name":"ola","post_title":"Hello world!"},)"
                 R"({"ID":2,"post_type":"page","post_name":"sample-page","post_title":"x"},)"
                 R"({"ID":3,"post_type":"post","post_name":"x","post_title":"Sample Page"}])")}};
  // Raised before use and not reset between create() calls within one test.
  int post_id_ = 100;
};

TEST_F(CreateSiteTest, BlankMakesOnlyTheSite) {
  CreateOutcome out = create("blank");
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_TRUE(out.created);
  EXPECT_EQ(out.created->blog_id, 12);
  EXPECT_EQ(out.created->host, "meu.wp.test");
  EXPECT_EQ(out.created->site_url, "https://meu.wp.test");
  EXPECT_TRUE(out.created->warnings.empty());
  // The exact list also proves what is absent: no blogdescription, since the tagline is empty, and
  // no post commands, since there are no pages.
  EXPECT_EQ(
      commands(),
      (std::vector<std::string>{
          "site create --slug=meu --title=Meu Site --email=ann@y.test --porcelain",
          "option update siteurl https://meu.wp.test", "option update home https://meu.wp.test",
          "option update blog_public 1", "user set-role ann administrator", "cache flush"}));
  auto c = calls();
  // Creation is addressed to the main site, as the sub-site does not exist yet; everything after
  // it goes to the new URL.
  EXPECT_EQ(c[0].url, "https://wp.test");
  for (size_t i = 1; i < c.size(); ++i) {
    EXPECT_EQ(c[i].url, "https://meu.wp.test");
    EXPECT_EQ(c[i].actor, "-");
  }
}

TEST_F(CreateSiteTest, EventGetsPagesMenuAndFooter) {
  CreateOutcome out = create("event", "A & B <C>");
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_TRUE(out.created->warnings.empty()) << Join(out.created->warnings, "; ");
  auto c = calls();
  std::vector<std::string> titles;
  std::string menu, footer;
  // Collects the commands whose relative order matters, so that one comparison checks both content
  // and sequence.
  std::vector<std::string> after;
  for (const auto& call : c) {
    std::string cmd = Join(call.args, " ");
    if (StartsWith(cmd, "post create --post_type=page")) {
      EXPECT_EQ(call.actor, "ann");
      // Index 4 is the title, after `post`, `create`, the type and the status.
      titles.push_back(call.args[4]);
    }
    // The menu has no --post_name, so its content is at index 5; the footer does have one, which
    // moves its content to 6.
    if (StartsWith(cmd, "post create --post_type=wp_navigation")) menu = call.args[5];
    if (StartsWith(cmd, "post create --post_type=wp_template_part")) footer = call.args[6];
    if (StartsWith(cmd, "option update show_on_front") ||
        StartsWith(cmd, "option update page_on_front") ||
        StartsWith(cmd, "option update blogdescription") || StartsWith(cmd, "post delete") ||
        StartsWith(cmd, "post term set")) {
      after.push_back(cmd);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"--post_title=Início", "--post_title=Programação",
                                              "--post_title=Palestrantes", "--post_title=Local",
                                              "--post_title=Inscrições"}));
  // Four links for five pages: the front page "Início" is left out.
  EXPECT_EQ(menu,
            "--post_content="
            R"(<!-- wp:navigation-link {"label":"Programação","url":"/programacao/"} /-->)"
            R"(<!-- wp:navigation-link {"label":"Palestrantes","url":"/palestrantes/"} /-->)"
            R"(<!-- wp:navigation-link {"label":"Local","url":"/local/"} /-->)"
            R"(<!-- wp:navigation-link {"label":"Inscrições","url":"/inscricoes/"} /-->)");
  // The title passed to create() holds &, < and >, which must arrive escaped in the footer.
  EXPECT_NE(footer.find("<p class=\"has-text-align-center\">A &amp; B &lt;C&gt; · uma realização "
                        "da comunidade <a href=\"https://velloria.test\">Velloria</a></p>"),
            std::string::npos)
      << footer;
  // The front page is the first page created (post id 101); the footer is
  // post 107 after five pages and the menu.
  EXPECT_EQ(after, (std::vector<std::string>{
                       "option update blogdescription Em breve", "option update show_on_front page",
                       "option update page_on_front 101", "post delete 1 2 --force",
                       "post term set 107 wp_theme twentytwentyfour",
                       "post term set 107 wp_template_part_area footer"}));
  EXPECT_EQ(commands().back(), "cache flush");
}

TEST_F(CreateSiteTest, FailuresAfterTheSiteExistsReturnItToo) {
  struct Case {
    // Used as a key of answers_, so it has to match the start of the joined command.
    std::string fail;  // prefix of the failing command
    std::string want;
  };
  // One case for each stage of configure that can end the setup: options, role and pages. The
  // wanted texts show the stage's context in front of the failed command and the last line of its
  // stderr.
  const Case cases[] = {
      {"option update home",
       "after creating the site: wp option update home https://meu.wp.test: Error: db"},
      {"user set-role", "granting admin: wp user set-role ann administrator: Error: db"},
      {"post create --post_type=page --post_status=publish --post_title=Início",
       "blueprint page \"Início\": wp post create --post_type=page --post_status=publish "
       "--post_title=Início --post_name=inicio --post_content=<!-- wp:heading {\"level\":1} "
       "--><h1 class=\"wp-block-heading\">Bem-vindo</h1><!-- /wp:heading --><!-- wp:paragraph "
       "--><p>Apresente o evento em duas frases: o que é, para quem, quando e onde.</p><!-- "
       "/wp:paragraph --> --porcelain: Error: db"},
  };
  for (const auto& c : cases) {
    runner_.Clear();
    answers_[c.fail] = Exited(1, "", "Error: db\n");
    CreateOutcome out = create("event");
    // Removed again so that the next case fails at its own command and not at this one.
    answers_.erase(c.fail);
    ASSERT_TRUE(out.error) << c.fail;
    EXPECT_EQ(out.error->Text(), c.want);
    // The site must come back beside the error, with the blog id needed to delete it.
    ASSERT_TRUE(out.created) << c.fail;
    EXPECT_EQ(out.created->blog_id, 12);
  }
}

TEST_F(CreateSiteTest, FailuresBeforeTheSiteExists) {
  // The capital E is enough to miss, since the lookup is case-sensitive.
  EXPECT_EQ(create("Event").error->Text(), "unknown blueprint \"Event\"");
  // No command may have run for an unknown blueprint.
  EXPECT_TRUE(runner_.Specs().empty());

  // The command succeeds but its last line is no number, so there is no blog id to return. The
  // error quotes the whole trimmed output, not just that line.
  answers_["site create"] = Exited(0, "Success\nnot-a-number\n");
  CreateOutcome odd = create("blank");
  EXPECT_FALSE(odd.created);
  EXPECT_EQ(odd.error->Text(), "unexpected site create output \"Success\\nnot-a-number\"");

  answers_["site create"] = Exited(1, "", "Error: taken\n");
  CreateOutcome failed = create("blank");
  EXPECT_FALSE(failed.created);
  EXPECT_TRUE(EndsWith(failed.error->Text(), ": Error: taken"));
}

// Breaks all three furnishing steps at once, which also shows that a failed step does not keep the
// later ones from running.
TEST_F(CreateSiteTest, FurnishingProblemsAreWarnings) {
  answers_["post list"] = Exited(0, "not json");
  answers_["post create --post_type=wp_navigation"] = Exited(1, "", "Error: no menus\n");
  answers_["option get stylesheet"] = Exited(1, "", "Error: no theme\n");
  CreateOutcome out = create("meetup");
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_EQ(out.created->warnings.size(), 3u);
  EXPECT_TRUE(
      StartsWith(out.created->warnings[0],
                 "WordPress's sample post and page were not removed: unexpected post list output"));
  EXPECT_TRUE(
      StartsWith(out.created->warnings[1], "the header menu was not created: wp post create"));
  // Fails at the first command of replaceFooter, before a footer post is created.
  EXPECT_EQ(out.created->warnings[2],
            "the theme's footer was not replaced: wp option get stylesheet: Error: no theme");
}

TEST(BlueprintTest, TableAndMarkup) {
  std::vector<std::string> names;
  for (const auto& b : Blueprints()) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"blank", "event", "meetup", "course"}));
  EXPECT_EQ(FindBlueprint("event")->pages.size(), 5u);
  EXPECT_EQ(FindBlueprint("Event"), nullptr);
  EXPECT_EQ(FindBlueprint("blank")->NavigationContent(), "");
  // Covers the JSON escapes, a pair of hyphens, and a run of three, of which the last stays as it
  // is.
  EXPECT_EQ(BlockAttrs({{"label", "a--b<&>"}, {"url", "/x---/"}}),
            R"({"label":"a\u002d\u002db\u003c\u0026\u003e","url":"/x\u002d\u002d-/"})");
}

}  // namespace
}  // namespace quorvane::wordpress
