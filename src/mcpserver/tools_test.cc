/*
 * Drives the tool set from the outside: the tests build a server over a fake service, send it tool
 * calls or raw JSON-RPC requests, and compare the reply text, the structured content and what the
 * fake recorded. The fixture creates the server on the first call and copies the options into it,
 * so options and most fake state are set up before calling. A test that changes options after that
 * must drop the server first. Expected texts are spelled out in full, so a wording change in a
 * tool description or summary has to be made here too.
 */
#include "mcpserver/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/error.h"
#include "testing/fake_service.h"
#include "testing/mcp_tool_result.h"

namespace quorvane::mcpserver {
namespace {

using Json = nlohmann::json;
using testing::FakeService;
using testing::SummaryThenJson;

// The two domains replace the defaults of Options, and the expected descriptions below contain
// them literally: quorvane.net in create_wp_site, velloria.org in list_apps and artisan. The
// example domain keeps its default, meetup.example.org, which request_domain shows. Local paths
// and hidden errors stay off unless a test turns them on.
Options testOptions(std::string version) {
  Options o;
  o.version = std::move(version);
  o.main_domain = "quorvane.net";
  o.community_domain = "velloria.org";
  return o;
}

// The leading :: picks GoogleTest's namespace, because the plain name testing also serves the
// project's own helpers used above. Member order matters at teardown: server_ is declared last and
// so destroyed first, which keeps fake_ alive for as long as the server that borrows it.
class ToolsTest : public ::testing::Test {
 protected:
  // Every test starts with one site, meetup.quorvane.net, at version 3. The listings therefore
  // show it as "live  v3", while a site added without a version number shows as "empty  no
  // version".
  ToolsTest() { fake_.AddSite("meetup", "quorvane.net", 3); }

  // Builds the server on first use, so a test can still adjust opts_ in its opening lines. New
  // takes the options by value: a later change to opts_ has no effect until server_.reset() forces
  // a rebuild. Changes to fake_ need no rebuild, because the server holds a pointer to it.
  Server& server() {
    if (!server_) server_ = New(&fake_, opts_);
    return *server_;
  }

  // Calls a tool directly, without the JSON-RPC wrapping that Handle parses. `args` is the JSON
  // text of the arguments object, and the default stands for a call without arguments.
  ToolResult call(std::string_view tool, std::string_view args = "{}") {
    // This has to be EXPECT, since GoogleTest's ASSERT macros return without a value and only work
    // in void functions. When the call yields no result the test is marked failed and goes on with
    // an empty ToolResult.
    auto r = server().CallTool(Context::Background(), tool, args);
    EXPECT_TRUE(r.has_value()) << tool;
    return r.value_or(ToolResult{});
  }

  FakeService fake_;
  Options opts_ = testOptions("0.6.1");
  std::unique_ptr<Server> server_;
};

// One row of the expected tools/list answer. The hint is a shorthand that the listing test expands
// into the full annotations object.
struct ToolCase {
  std::string name;
  std::string hint;  // "ro", "safe" (destructive false) or "destructive"
  std::string description;
};

// The expected rows stand in registration order, because the test pairs them with the server's
// answer by index. A new tool needs its row at the same position at which it is registered.
const std::vector<ToolCase>& expectedTools() {
  // A function-local static is built once, on first use, so the returned reference stays valid for
  // the rest of the run.
  static const std::vector<ToolCase> tools = {
      {"whoami", "ro", "Show the signed-in user, role and token scopes."},
      {"list_sites", "ro",
       "List the hotsites you can manage (static and WordPress), with status and live URL."},
      {"show_site", "ro", "Show one hotsite: owner, current version, live URL."},
      {"list_zones", "ro",
       "List the domains hotsites can be created under, reserved slugs, and size limits."},
      {"create_site", "safe",
       "Reserve a hostname for a new static hotsite (slug + zone). Does not publish any content "
       "yet."},
      {"publish_site", "safe",
       "Publish a new version of a static hotsite and make it live. Provide the site by host or "
       "slug. Pass `files` inline: an array of {path, content} where content is UTF-8 text, or "
       "base64 with encoding=\"base64\". Set create=true to create the site if it does not "
       "exist. PHP and other server-side code is refused: the static lane never executes "
       "anything."},
      {"list_versions", "ro", "List published versions of a hotsite, newest first."},
      {"rollback_site", "safe", "Make an earlier version the live one. Returns a receipt."},
      {"delete_site", "destructive",
       "Take a hotsite offline. Files are kept for a while so it can be restored with "
       "restore_site. Confirm with the person first."},
      {"restore_site", "safe",
       "Bring a deleted hotsite (static or WordPress) back online while its files are still "
       "kept. Reverses delete_site; fails with not_found if the files were already pruned."},
      {"site_logs", "ro",
       "Return the last N access-log lines (JSON per line) for a static hotsite."},
      {"site_stats", "ro", "Count a static hotsite's versions and the bytes of their files."},
      {"list_blueprints", "ro", "List the starter layouts available for new WordPress sites."},
      {"create_wp_site", "safe",
       "Create a WordPress site on the quorvane.net multisite from a blueprint. Returns the live "
       "URL and, once, an application password for the REST API. Needs the person's email the "
       "first time."},
      {"wp_cli", "safe",
       "Run a wp-cli command on one of your WordPress sites, pinned to that site and your user. "
       "Pass args as an array without the leading 'wp', e.g. "
       "[\"post\",\"list\",\"--post_type=page\",\"--format=json\"]. Server-side policy refuses "
       "eval, db, core, plugin install and similar; the error says why."},
      {"wp_credentials", "safe",
       "Mint a new WordPress application password (REST API credential) for your user on a "
       "site. Shown once."},
      {"wp_reset_password", "safe",
       "Set a new random wp-admin password for your WordPress user and return it once. Ask the "
       "person before calling."},
      {"list_apps", "ro",
       "List the Laravel apps you may run artisan on, such as suite (the velloria.org community "
       "site), with their addresses. The owner grants access per app."},
      {"artisan", "destructive",
       "Run an artisan command on a Laravel app, by app name or host. Pass args as an array "
       "without the leading 'artisan', e.g. [\"about\"], [\"route:list\",\"--json\"] or "
       "[\"config:cache\"]. Server-side policy allows inspecting the app (about, route:list, "
       "migrate:status, db:table...), rebuilding caches (optimize, config:cache, cache:clear on "
       "the default store...) and maintenance mode (down with "
       "--retry/--refresh/--secret/--redirect=/local-path, up); it refuses tinker, migrate, "
       "db:seed, db:wipe, make:*, key:generate, config:show and similar, and the error says "
       "why. down takes the site offline for everyone: ask the person first."},
      {"request_domain", "safe",
       "Ask the owner to map a custom domain (e.g. meetup.example.org) to one of your static "
       "hotsites. Nothing changes until the owner approves. The receipt says which DNS record "
       "the person must create and how to follow the request (list_approvals). WordPress sites "
       "cannot take custom domains yet."},
      {"list_approvals", "ro",
       "List approval requests: things only the owner may allow, such as mapping a custom "
       "domain. The owner sees every pending request plus recent decisions; everyone else sees "
       "their own. The owner decides on the web page /approvals or with the CLI, not through "
       "this tool."},
  };
  return tools;
}

// Goes through Handle with a raw request, so it checks what a client receives on the wire and not
// just the registered tool objects.
TEST_F(ToolsTest, ListsEveryToolInOrderWithItsHints) {
  Reply r =
      server().Handle(Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Json tools = Json::parse(r.text)["result"]["tools"];
  const auto& want = expectedTools();
  // A different count ends the test here, since pairing by index would otherwise report a mismatch
  // for each row after an inserted or removed tool.
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(tools[i]["name"], want[i].name);
    EXPECT_EQ(tools[i]["description"], want[i].description);
    EXPECT_FALSE(tools[i].contains("title"));
    // "ro" becomes readOnlyHint and idempotentHint, both true, with no destructiveHint. The other
    // two hints become destructiveHint alone, so "safe" is sent as an explicit false and is not
    // left out. The whole object is compared below, so an extra annotation fails as well.
    Json annotations = want[i].hint == "ro"
                           ? Json{{"readOnlyHint", true}, {"idempotentHint", true}}
                           : Json{{"destructiveHint", want[i].hint == "destructive"}};
    EXPECT_EQ(tools[i]["annotations"], annotations);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
  }
}

TEST_F(ToolsTest, InputSchemasFollowTheRecords) {
  // Looks the tool up and dereferences the result unchecked, so the name must be a registered one.
  // server() is evaluated at each call, which lets the same lambda work after a rebuild.
  auto schema = [&](std::string_view name) {
    return Json::parse(InputSchemaJson(*server().FindTool(name)->input));
  };
  // nlohmann::json keeps object keys sorted, so this dump is alphabetical whatever order the
  // server wrote. It also shows that a tool without arguments still declares an empty properties
  // object and refuses extra keys.
  EXPECT_EQ(schema("whoami").dump(),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(schema("show_site")["properties"]["host"]["description"],
            "site host like meetup.quorvane.net, or just the slug");
  EXPECT_EQ(schema("request_domain")["properties"]["domain"]["description"],
            "the custom domain the site should answer at, bare hostname, e.g. meetup.example.org");
  EXPECT_EQ(schema("create_wp_site")["properties"]["slug"]["description"],
            "lowercase letters, digits and single hyphens; becomes slug.quorvane.net");
  EXPECT_EQ(schema("rollback_site")["properties"]["version"]["type"], "integer");
  // JSON arrays compare in order, so this fixes the sequence of the required names as well as the
  // set.
  EXPECT_EQ(schema("rollback_site")["required"], Json::parse(R"(["host","version"])"));
  EXPECT_EQ(schema("artisan")["properties"]["args"]["type"], "array");

  // publish_site (as the local lane offers it): every key in record order;
  // only host required; files holds inline-file objects.
  opts_.allow_local_paths = true;
  // The lookups above already built a server with local paths off; without the reset, publish_site
  // would still have no path property.
  server_.reset();
  // The raw text is kept because parsing it into Json would sort the keys and lose the order under
  // test.
  const std::string publish = InputSchemaJson(*server().FindTool("publish_site")->input);
  // Collects the offset of each key's first occurrence; ascending offsets mean record order. The
  // inline-file objects inside files have a "path" of their own, so if the outer one were missing,
  // the search would land after "files" and the order check would fail.
  std::vector<size_t> at;
  for (const char* key : {"\"host\"", "\"path\"", "\"files\"", "\"message\"", "\"create\"",
                          "\"zone\"", "\"title\""}) {
    at.push_back(publish.find(key));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << publish;
  Json p = Json::parse(publish);
  EXPECT_EQ(p["required"], Json::parse(R"(["host"])"));
  EXPECT_EQ(p["properties"]["create"]["type"], "boolean");
  EXPECT_EQ(p["properties"]["files"]["items"]["required"], Json::parse(R"(["path","content"])"));
  EXPECT_EQ(p["properties"]["files"]["items"]["properties"]["encoding"]["description"],
            "utf8 (default) or base64");
}

// The path argument must be absent from the schema, and not merely refused when used, so that a
// client of the gateway is never offered it.
TEST_F(ToolsTest, OnlyTheLocalLaneOffersPath) {
  for (bool local : {false, true}) {
    opts_.allow_local_paths = local;
    // Each pass needs a new server, because the input schema is taken from the options the server
    // was built with.
    server_.reset();
    Json p = Json::parse(InputSchemaJson(*server().FindTool("publish_site")->input));
    EXPECT_EQ(p["properties"].contains("path"), local);
  }
}

// The first half covers all listed tools for the bare minimum, an object schema; the second half
// samples a few to check which fields are required.
TEST_F(ToolsTest, EveryToolDeclaresItsOutputSchema) {
  Json tools = Json::parse(
      server()
          .Handle(Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
          .text)["result"]["tools"];
  for (const Json& t : tools) {
    SCOPED_TRACE(t["name"].get<std::string>());
    ASSERT_TRUE(t.contains("outputSchema"));
    EXPECT_EQ(t["outputSchema"]["type"], "object");
  }
  // A list's one key, and a record's fields that are never left out.
  auto output = [&](std::string_view name) {
    // Unlike the input schema, which InputSchemaJson has to render, the output schema is already
    // held as JSON text.
    return Json::parse(server().FindTool(name)->output_schema);
  };
  EXPECT_EQ(output("list_sites")["required"], Json::parse(R"(["sites"])"));
  EXPECT_EQ(output("show_site")["required"],
            Json::parse(
                R"(["id","slug","zone","host","kind","owner","live_url","status","created_at"])"));
  // Only the first required name is checked for the two command tools: artisan results lead with
  // the app, wp_cli results with the host.
  EXPECT_EQ(output("artisan")["required"][0], "app");
  EXPECT_EQ(output("wp_cli")["required"][0], "host");
}

// An older gateway has no route for a lane: its bare 404 is the lane being off.
TEST_F(ToolsTest, AMissingRouteIsTheLaneBeingOff) {
  // The failure pairs the code internal with status 404, which is how an HTTP 404 without an error
  // envelope looks to the tools. It stays set for all the cases below, so only the tool called
  // decides the resulting code.
  fake_.fail = Error::Coded(api::kInternal, 404, "gateway returned HTTP 404");
  struct Case {
    std::string tool, args, code;
  } cases[] = {
      {"list_blueprints", "{}", "wp_unavailable"},
      {"wp_cli", R"({"host":"festa","args":["option","list"]})", "wp_unavailable"},
      {"list_apps", "{}", "artisan_unavailable"},
      {"artisan", R"({"app":"suite","args":["about"]})", "artisan_unavailable"},
      // Elsewhere a 404 without envelope stays what it is.
      {"show_site", R"({"host":"meetup"})", "internal"},
  };
  for (const Case& c : cases) {
    ToolResult r = call(c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(Json::parse(r.text)["error"]["code"], c.code) << c.tool;
  }
  // A site that is not found is not a missing route.
  fake_.fail = api::NewError(api::kNotFound, "no site named \"festa\"");
  // The lane tools must not turn every missing thing into an unavailable lane. This failure
  // carries the code not_found, and the caller has to see that code to know that the host is
  // wrong.
  EXPECT_EQ(Json::parse(call("wp_cli", R"({"host":"festa","args":[]})").text)["error"]["code"],
            "not_found");
}

TEST_F(ToolsTest, ServerIdentityAndInstructions) {
  Json init = Json::parse(
      server()
          .Handle(Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")
          .text)["result"];
  EXPECT_EQ(init["serverInfo"]["name"], "quorvane");
  EXPECT_EQ(init["serverInfo"]["version"], "0.6.1");
  const std::string text = init["instructions"];
  // rfind with position 0 can only match at the very start, so the result 0 means "begins with".
  // The middle of the text is left unpinned, apart from the phrase checked next.
  EXPECT_EQ(text.rfind("quorvane hosts hotsites for Velloria. Static lane: create_site then "
                       "publish_site, or publish_site with create=true. WordPress lane: "
                       "create_wp_site (blueprints: blank, event, meetup, course) gives a subsite "
                       "on quorvane.net plus an application password;",
                       0),
            0u);
  EXPECT_NE(text.find("(suite is the velloria.org community site)"), std::string::npos);
  // docs_url is empty in the fixture, so nothing may follow this sentence, not even an empty "
  // Docs: " suffix.
  EXPECT_TRUE(text.ends_with("but still confirm with the person first.")) << text;

  // Works on a copy and calls Instructions directly, so neither opts_ nor the server already built
  // is affected.
  Options with_docs = opts_;
  with_docs.docs_url = "https://quorvane.net/docs/";
  EXPECT_TRUE(Instructions(with_docs).ends_with(
      "but still confirm with the person first. Docs: https://quorvane.net/docs/"));
  // The local lane explains local paths.
  EXPECT_EQ(PublishDescription(true),
            "Publish a new version of a static hotsite and make it live. Provide the site by host "
            "or slug. Pass `path` (a local directory containing index.html) to upload it, or pass "
            "`files` inline. Set create=true to create the site if it does not exist. PHP and "
            "other server-side code is refused: the static lane never executes anything.");
}

// Runs the read tools through one table. Each result must carry structured content, and its text
// must be the expected summary followed by the record as JSON, so clients that read only text lose
// nothing.
TEST_F(ToolsTest, ReadToolsTextAndStructuredContent) {
  fake_.AddSite("blog", "velloria.org");
  // The log lines are themselves JSON. The summary must pass them through unparsed, joined by a
  // line break with none after the last: {"a":1}, a break, {"b":2}.
  fake_.logs = api::LogsResponse{"meetup.quorvane.net", {R"({"a":1})", R"({"b":2})"}};
  fake_.versions = {api::Version{3, "live", 10, 1, "ab", "", "ana", FromUnix(1781000000), ""}};
  struct Case {
    std::string tool;
    std::string args;
    std::string text;            // "" = the structured content as indented JSON
    std::string structured_key;  // for lists: the one key of the structured content
  } cases[] = {
      {"whoami", "{}", R"(ana (staff), token "laptop \"cli\"" scopes read,publish)", ""},
      {"list_sites", "{}",
       "meetup.quorvane.net  static  live  v3  owner=ana\n"
       "blog.velloria.org  static  empty  no version  owner=ana\n",
       "sites"},
      {"show_site", R"({"host":"meetup"})", "", ""},
      {"list_zones", "{}", "", ""},
      {"list_versions", R"({"host":"meetup"})", "", "versions"},
      {"site_logs", R"({"host":"meetup"})", "{\"a\":1}\n{\"b\":2}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolResult r = call(c.tool, c.args);
    EXPECT_FALSE(r.is_error) << r.text;
    ASSERT_FALSE(r.structured_json.empty());
    Json structured = Json::parse(r.structured_json);
    // Lists are wrapped in an object with exactly one key, because structured content has to be an
    // object and not a bare array. The single records are exempt from this check.
    if (!c.structured_key.empty()) {
      ASSERT_TRUE(structured.is_object());
      EXPECT_EQ(structured.size(), 1u);
      EXPECT_TRUE(structured[c.structured_key].is_array());
    }
    EXPECT_TRUE(SummaryThenJson(r, c.text));
  }
  EXPECT_EQ(fake_.logs_lines, 0);  // absent lines pass 0; the operation applies its default
  // The whoami summary shows the token name quoted, with its inner quotes escaped as \"cli\". The
  // structured value, once parsed, must hold the plain name without the backslashes.
  EXPECT_EQ(Json::parse(call("whoami").structured_json)["token"]["name"], "laptop \"cli\"");
}

// An empty list is a success whose summary tells the agent what to do next, while the structured
// content keeps its shape with an empty array.
TEST_F(ToolsTest, EmptyListsSayWhatToDo) {
  fake_.sites.clear();
  // emplace makes the optional hold an empty list, which means a lane that is on but has nothing
  // to show. Left unset, the lane counts as off and the tool answers artisan_unavailable, as the
  // error tests show for artisan.
  fake_.apps.emplace();
  fake_.blueprints.emplace();
  EXPECT_TRUE(SummaryThenJson(call("list_sites"),
                              "No sites yet. Use create_site or publish_site with create=true."));
  EXPECT_EQ(call("list_sites").structured_json, R"({"sites":[]})");
  EXPECT_TRUE(SummaryThenJson(call("list_apps"),
                              "No Laravel apps you can use. The owner grants access per app."));
  EXPECT_TRUE(SummaryThenJson(call("list_approvals"), "No approval requests."));
  // No blueprints: the composed text is empty, so the JSON stands in.
  EXPECT_EQ(call("list_blueprints").text, "{\n  \"blueprints\": []\n}");
}

// Checks both directions of a write: the arguments the fake recorded, and the receipt text and
// structured content returned to the caller.
TEST_F(ToolsTest, WriteToolsPassArgumentsAndAnswerReceipts) {
  ToolResult created =
      call("create_site", R"({"slug":"new-one","zone":"velloria.org","title":"T"})");
  EXPECT_TRUE(SummaryThenJson(
      created, "Created new-one.velloria.org (empty). Publish content with publish_site."));
  // The request is dereferenced next, so a create that never reached the service must stop the
  // test here. The call names no kind, yet the request below is expected to carry "static".
  ASSERT_TRUE(fake_.created);
  // Passed on unchanged: the service validates.
  EXPECT_EQ(*fake_.created, (api::CreateSiteRequest{"new-one", "velloria.org", "static", "T"}));

  ToolResult rolled = call("rollback_site", R"({"host":"meetup","version":2})");
  EXPECT_TRUE(SummaryThenJson(rolled, "meetup.quorvane.net is back on v2."));
  // meetup starts at version 3, so a 2 here can only come from the call's argument, not from the
  // current version.
  EXPECT_EQ(fake_.rollback_version, 2);
  EXPECT_EQ(Json::parse(rolled.structured_json)["version"]["num"], 2);

  EXPECT_TRUE(SummaryThenJson(call("delete_site", R"({"host":"meetup"})"),
                              "meetup.quorvane.net is offline. Its files are kept for a while; "
                              "restore_site brings it back."));
  // Runs after the delete on the same fake, so it acts on the site that was just taken offline.
  ToolResult restored = call("restore_site", R"({"host":"meetup"})");
  EXPECT_TRUE(SummaryThenJson(restored,
                              "meetup.quorvane.net is back online at https://meetup.quorvane.net "
                              "(status live)."));
  EXPECT_EQ(Json::parse(restored.structured_json)["status"], "live");

  // The optional must be given a value before its fields are set through the arrow below.
  fake_.domain_receipt = api::ApprovalReceipt{};
  fake_.domain_receipt->approval.id = 7;
  fake_.domain_receipt->share_blurb = "Asked the owner.";
  fake_.domain_receipt->next_steps = {"Create a CNAME", "quorvane approvals"};
  ToolResult asked = call("request_domain", R"({"host":"meetup","domain":"meetup.example.org"})");
  // The text is the blurb followed by one line per next step, with no line break at the end: one
  // blurb and two steps give three lines.
  EXPECT_TRUE(SummaryThenJson(asked, "Asked the owner.\nCreate a CNAME\nquorvane approvals"));
  // The second recorded argument was not in the call and reaches the service as an empty string.
  EXPECT_EQ(fake_.domain_args, (std::vector<std::string>{"meetup.example.org", ""}));
  EXPECT_EQ(Json::parse(asked.structured_json)["approval"]["id"], 7);
}

TEST_F(ToolsTest, ListTextsOfTheLanesAndApprovals) {
  // The two apps cover both line forms. suite has three hosts, so the two that its address does
  // not show follow as "(also ...)"; lab has only the host in its address, so its line ends there
  // without parentheses.
  fake_.blueprints = {{"blank", "An empty site"}, {"event", "One event"}};
  fake_.apps = {{"suite",
                 {"velloria.org", "www.velloria.org", "suite.velloria.org"},
                 "https://velloria.org",
                 {}},
                {"lab", {"lab.velloria.org"}, "https://lab.velloria.org", {}}};
  api::Approval ap;
  ap.id = 12;
  ap.action = "domain.add";
  ap.target = "meetup.quorvane.net";
  ap.status = "pending";
  ap.requested_by = "ana";
  // Seconds and fraction are there to show that the listing cuts the time to the minute:
  // 05:07:09.5 is printed as 05:07.
  ap.created_at = *ParseTime("2026-12-16T05:07:09.5Z");
  fake_.approvals = {ap};

  EXPECT_TRUE(SummaryThenJson(call("list_blueprints"), "blank: An empty site\nevent: One event\n"));
  EXPECT_TRUE(SummaryThenJson(call("list_apps"),
                              "suite  https://velloria.org  (also www.velloria.org, "
                              "suite.velloria.org)\nlab  https://lab.velloria.org\n"));
  EXPECT_TRUE(
      SummaryThenJson(call("list_approvals"),
                      "#12  pending  domain.add  meetup.quorvane.net  by ana  2026-12-16 05:07\n"));
  EXPECT_EQ(Json::parse(call("list_apps").structured_json)["apps"].size(), 2u);
  EXPECT_EQ(Json::parse(call("list_approvals").structured_json)["approvals"][0]["id"], 12);
}

// WordPress results hold secrets that are shown once, so the test makes sure the application
// password is present in the structured content and not only in the prose.
TEST_F(ToolsTest, WordPressTools) {
  fake_.wp_site = api::WPSiteReceipt{};
  fake_.wp_site->credentials.app_password = "abcd efgh";
  fake_.wp_site->share_blurb = "Your site is live.";
  fake_.wp_site->next_steps = {"Open wp-admin"};
  ToolResult created =
      call("create_wp_site", R"({"slug":"festa","blueprint":"event","email":"a@b.org"})");
  EXPECT_TRUE(SummaryThenJson(created, "Your site is live.\nOpen wp-admin"));
  EXPECT_EQ(Json::parse(created.structured_json)["credentials"]["app_password"], "abcd efgh");
  // The second field was not given in the call and is passed on empty, leaving any default to the
  // service.
  EXPECT_EQ(*fake_.created_wp, (api::CreateWPSiteRequest{"festa", "", "event", "a@b.org"}));

  fake_.wp_credentials = api::WPCredentials{"festa.quorvane.net",
                                            "https://festa.quorvane.net/wp-admin/",
                                            "https://festa.quorvane.net/wp-json/",
                                            "ana",
                                            "pw1",
                                            "",
                                            "shown once"};
  // Both tools answer with the same kind of record and have no summary of their own, so the text
  // must be the JSON alone.
  for (const char* tool : {"wp_credentials", "wp_reset_password"}) {
    ToolResult r = call(tool, R"({"host":"festa"})");
    EXPECT_FALSE(r.is_error);
    EXPECT_TRUE(SummaryThenJson(r, "")) << tool;
  }
}

// A command that ran and failed differs from a failed service call: is_error is set, but the text
// is the command's output and the structured response stays attached. On exit 0 the summary is
// stdout alone, so "warn" is left out of it. On exit 1 it is "exit 1", then stdout, then stderr. A
// silent success has an empty summary, so the JSON stands alone, while a silent exit 2 still says
// "exit 2".
TEST_F(ToolsTest, CommandResults) {
  struct Case {
    int64_t exit_code;
    std::string out, err;
    std::string text;  // "" = the response as indented JSON
    bool is_error;
  } cases[] = {
      {0, "[]\n", "warn\n", "[]\n", false},
      {0, "", "", "", false},
      {1, "partial\n", "Error: nope\n", "exit 1\npartial\nError: nope\n", true},
      {2, "", "", "exit 2\n", true},
  };
  for (const Case& c : cases) {
    fake_.wp_run = api::WPRunResponse{
        "festa.quorvane.net", {"post", "list"}, c.out, c.err, c.exit_code, "1.2s"};
    fake_.artisan_run =
        api::ArtisanRunResponse{"suite", {"about"}, c.out, c.err, c.exit_code, "0.5s"};
    // Both command tools go through the same cases, which keeps their result format identical.
    for (auto [tool, args] : {std::pair{"wp_cli", R"({"host":"festa","args":["post","list"]})"},
                              std::pair{"artisan", R"({"app":"suite","args":["about"]})"}}) {
      SCOPED_TRACE(std::string(tool) + " exit " + std::to_string(c.exit_code));
      ToolResult r = call(tool, args);
      EXPECT_EQ(r.is_error, c.is_error);
      ASSERT_FALSE(r.structured_json.empty());  // attached even when the command failed
      Json structured = Json::parse(r.structured_json);
      EXPECT_EQ(structured["exit_code"], c.exit_code);
      EXPECT_TRUE(SummaryThenJson(r, c.text));
    }
  }
  // artisan is the last call of each round, so the recorded arguments are its own: just the array,
  // without the app name.
  EXPECT_EQ(fake_.run_args, (std::vector<std::string>{"about"}));
}

// Covers the forms an error text can take: a coded error becomes a compact envelope, with hint and
// docs_url only when they are set, and an uncoded one gives its plain text.
TEST_F(ToolsTest, ErrorEnvelopes) {
  // Lanes that are off still answer, through their codes.
  ToolResult wp = call("create_wp_site", R"({"slug":"x"})");
  EXPECT_TRUE(wp.is_error);
  EXPECT_EQ(
      wp.text,
      R"({"error":{"code":"wp_unavailable","message":"the WordPress lane is not enabled on this gateway"}})");
  // A failed service call has no record to attach, in contrast to a command that ran and returned
  // a non-zero exit code.
  EXPECT_TRUE(wp.structured_json.empty());
  EXPECT_EQ(Json::parse(call("artisan", R"({"app":"suite","args":[]})").text)["error"]["code"],
            "artisan_unavailable");

  // Hint and docs link appear when set; the status never does.
  ToolResult missing = call("show_site", R"({"host":"nope"})");
  EXPECT_EQ(
      missing.text,
      R"({"error":{"code":"not_found","message":"no site named \"nope\"","hint":"quorvane sites",)"
      R"("docs_url":"https://quorvane.net/docs/errors.html#not_found"}})");

  // A coded error wrapped in context is still found; the context stays behind.
  fake_.fail = api::NewError(api::kForbidden, "needs publish").WithContext("calling gateway");
  // The context "calling gateway" must not appear in the message; only the coded error inside the
  // wrapping is written to the envelope.
  EXPECT_EQ(call("list_sites").text, R"({"error":{"code":"forbidden","message":"needs publish"}})");

  // Anything else: its own text on the local lane.
  fake_.fail = Error::Plain("connection refused").WithContext("dial quorvane.net:443");
  ToolResult plain = call("whoami");
  EXPECT_TRUE(plain.is_error);
  // For an uncoded error the context is kept and put in front, separated by a colon, since this
  // text is all the caller gets.
  EXPECT_EQ(plain.text, "dial quorvane.net:443: connection refused");
}

TEST_F(ToolsTest, HiddenInternalErrorsAreLoggedNotShown) {
  // A pipe stands in for the log destination: the logger writes to fds[1] and the test reads the
  // line back from fds[0].
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger(fds[1]);
  // Set before the first call, so the server built by that call already has both options and no
  // reset is needed.
  opts_.hide_internal_errors = true;
  opts_.logger = &logger;
  // The message contains a file path, the kind of detail that must reach the log but not the
  // caller.
  fake_.fail = Error::Plain("database is locked: /srv/quorvane/quorvane.db");
  ToolResult r = call("list_sites");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, R"({"error":{"code":"internal","message":"internal error"}})");
  ::close(fds[1]);
  char buf[4096];
  // The write end is closed before this read, so if nothing was logged the read returns 0 and the
  // assertion below fails, where an open write end would make it block forever.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  // read does not terminate the buffer, so the string is built from the byte count.
  const std::string line(buf, static_cast<size_t>(n));
  EXPECT_NE(line.find("tool=list_sites"), std::string::npos) << line;
  EXPECT_NE(line.find("/srv/quorvane/quorvane.db"), std::string::npos) << line;

  // Coded errors still pass through unchanged.
  fake_.fail = api::NewError(api::kQuotaExceeded, "too many sites");
  EXPECT_EQ(call("list_sites").text,
            R"({"error":{"code":"quota_exceeded","message":"too many sites"}})");
}

// The gateway hands each request's server a service of its own.
TEST(OwnedServiceTest, TheServerOwnsItsService) {
  // Reports its own destruction through a flag outside the object, since the object cannot be
  // inspected once the server has destroyed it. The destructor writes through the pointer
  // unconditionally, so `gone` has to be set before the object can die.
  struct Counted : FakeService {
    bool* gone = nullptr;
    ~Counted() override { *gone = true; }
  };
  bool gone = false;
  auto svc = std::make_unique<Counted>();
  svc->gone = &gone;
  // Moving the unique_ptr selects the overload of New that takes ownership; the fixture's tests
  // use the one that only borrows a pointer.
  auto server = New(std::move(svc), testOptions("1"));
  auto r = server->CallTool(Context::Background(), "whoami", "{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_error) << r->text;
  // The service must survive the call and live as long as the server; the local svc is empty by
  // now, so only the server can be keeping it alive.
  EXPECT_FALSE(gone);
  server.reset();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace quorvane::mcpserver
