// Custom domains through approval requests, end to end: staff file a domain
// for their site, an owner decides, and nginx on loopback is asked what it
// answers for the domain. Through the HTTP API and through the CLI.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_util.h"
#include "live_gateway.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;

// Another site of the machine, unknown to the gateway, that answers for
// taken.example.net.
constexpr const char* kOtherSite = R"(
    server {
        listen 127.0.0.1:{port};
        server_name taken.example.net;
        return 200 'another site';
    }
)";

// Builds the JSON body of a domain request. An empty rationale leaves the key out altogether
// instead of sending an empty string.
std::string domainBody(const std::string& domain, const std::string& rationale = "") {
  json b = {{"domain", domain}};
  if (!rationale.empty()) b["rationale"] = rationale;
  return b.dump();
}

// Call it after checking the status: on a const json, operator[] with a missing key is undefined,
// and an error answer need not carry an approval.
int64_t idOf(const json& receipt) { return receipt["approval"]["id"].get<int64_t>(); }

// The verb is approve or deny, so id 7 and deny give /v1/approvals/7/deny.
std::string approvalPath(int64_t id, const char* verb) {
  return "/v1/approvals/" + std::to_string(id) + "/" + verb;
}

TEST(DomainsE2E, RequestedApprovedServedAndRemoved) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  // The address given here comes back in the A record advice of the filed request.
  g.start({"--edge-ip", "203.0.113.7"});
  std::string owner = g.token("olivia", "owner");
  std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "meetup"})").first, 201);
  ASSERT_EQ(g.publish(staff, "meetup", g.site(1)).first, 201);

  // Filing twice, the second time written differently, files one request.
  auto filed = g.call(staff, "POST", "/v1/sites/meetup/domains",
                      domainBody("meetup.example.org", "for the  event"));
  ASSERT_EQ(filed.first, 201) << filed.second.dump();
  EXPECT_EQ(filed.second["approval"]["status"], "pending");
  // The target pairs the domain with the site's full host, although the request named the site by
  // its slug.
  EXPECT_EQ(filed.second["approval"]["target"], "meetup.example.org → meetup.z1.test");
  EXPECT_EQ(filed.second["next_steps"][0],
            "Point meetup.example.org at 203.0.113.7 (A record) — the certificate is issued "
            "automatically on first visit after approval.");
  const int64_t id = idOf(filed.second);
  // Names the site by host instead of slug and the domain in mixed case with a trailing dot. Both
  // have to be normalised before the duplicate lookup, which then answers 200 with the first id
  // instead of 201 with a new one.
  auto again =
      g.call(staff, "POST", "/v1/sites/meetup.z1.test/domains", domainBody("MEETUP.Example.org."));
  ASSERT_EQ(again.first, 200) << again.second.dump();
  EXPECT_EQ(again.second["existing"], true);
  EXPECT_EQ(idOf(again.second), id);

  // Staff cannot decide; the id must be a number.
  EXPECT_EQ(g.call(staff, "POST", approvalPath(id, "approve")).first, 403);
  // Sent with the owner's token so that the role check cannot hide the answer. 1x must not be read
  // as 1, which would approve the real request.
  auto bad = g.call(owner, "POST", "/v1/approvals/1x/approve");
  EXPECT_EQ(bad.first, 400);
  EXPECT_EQ(errMessage(bad.second), "approval id must be a number");

  auto listed = g.call(owner, "GET", "/v1/approvals");
  ASSERT_EQ(listed.first, 200);
  // A single entry confirms that the second filing added no row.
  ASSERT_EQ(listed.second["approvals"].size(), 1u);
  // It was filed with two spaces between the words; runs of blanks are collapsed before storing.
  EXPECT_EQ(listed.second["approvals"][0]["rationale"], "for the event");

  // Approving maps the domain and nginx answers it with the live version.
  auto approved = g.call(owner, "POST", approvalPath(id, "approve"));
  ASSERT_EQ(approved.first, 200) << approved.second.dump() << ReadFileText(g.log);
  // Approval and execution happen in the same call, so the answer already reports the outcome and
  // not just the decision.
  EXPECT_EQ(approved.second["status"], "executed");
  EXPECT_EQ(approved.second["result"], "meetup.z1.test now answers at meetup.example.org");
  // The pair is the HTTP status and the version served, here version 1 published above.
  EXPECT_EQ(g.servedSoon("meetup.example.org", "1"), (std::pair<int, std::string>{200, "1"}));
  // The newline in the search makes sure the name ends its line, so a longer host that merely
  // starts with it does not count.
  EXPECT_NE(ReadFileText(g.root + "/allowed-hosts.txt").find("meetup.example.org\n"),
            std::string::npos);
  auto domains = g.call(staff, "GET", "/v1/sites/meetup/domains");
  ASSERT_EQ(domains.first, 200);
  ASSERT_EQ(domains.second["domains"].size(), 1u);
  EXPECT_EQ(domains.second["domains"][0]["host"], "meetup.example.org");

  // A publish keeps the domain.
  ASSERT_EQ(g.publish(staff, "meetup", g.site(2)).first, 201);
  EXPECT_EQ(g.servedSoon("meetup.example.org", "2"), (std::pair<int, std::string>{200, "2"}));

  // Removing it: nginx stops answering it for the site.
  auto removed = g.call(staff, "DELETE", "/v1/sites/meetup/domains/Meetup.example.org");
  ASSERT_EQ(removed.first, 200) << removed.second.dump();
  EXPECT_EQ(removed.second, json({{"status", "removed"}}));
  EXPECT_EQ(g.servedSoon("meetup.example.org", ""), (std::pair<int, std::string>{404, ""}));
  // Removing the alias must leave the site's own host on version 2.
  EXPECT_EQ(g.servedSoon("meetup.z1.test", "2"), (std::pair<int, std::string>{200, "2"}));
  EXPECT_EQ(ReadFileText(g.root + "/allowed-hosts.txt").find("meetup.example.org"),
            std::string::npos);
  // A second removal is an error, not a silent success, and its message uses the full host of the
  // site.
  auto gone = g.call(staff, "DELETE", "/v1/sites/meetup/domains/meetup.example.org");
  EXPECT_EQ(gone.first, 404);
  EXPECT_EQ(errMessage(gone.second), "meetup.example.org is not a domain of meetup.z1.test");
}

TEST(DomainsE2E, ExecutionsThatCannotRunLeaveEverythingAsItWas) {
  SKIP_WITHOUT_NGINX();
  // Starts nginx with an extra server block for taken.example.net, which the clash further down
  // depends on.
  Gateway g(kOtherSite);
  ASSERT_TRUE(g.nginx);
  g.start();
  std::string owner = g.token("olivia", "owner");
  // The second owner is there for the race below, where two people decide on one request.
  std::string owner2 = g.token("oscar", "owner");
  std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "meetup"})").first, 201);
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "fresh"})").first, 201);
  ASSERT_EQ(g.publish(staff, "meetup", g.site(1)).first, 201);
  // Files a request as staff and returns its id. It uses EXPECT because fatal assertions need a
  // void function; a failed filing returns 0.
  auto file = [&](const std::string& site, const std::string& domain) {
    auto r = g.call(staff, "POST", "/v1/sites/" + site + "/domains", domainBody(domain));
    EXPECT_EQ(r.first, 201) << r.second.dump();
    return r.first == 201 ? idOf(r.second) : 0;
  };

  // A site without versions stores the domain; its first publish serves it.
  auto fresh = g.call(owner, "POST", approvalPath(file("fresh", "fresh.example.org"), "approve"));
  ASSERT_EQ(fresh.first, 200) << fresh.second.dump();
  EXPECT_EQ(fresh.second["result"],
            "fresh.z1.test now answers at fresh.example.org (the site has no version yet; the "
            "domain goes live with the first publish)");
  // No second approval is needed: the stored domain is picked up when the first version is
  // published.
  ASSERT_EQ(g.publish(staff, "fresh", g.site(1)).first, 201);
  EXPECT_EQ(g.servedSoon("fresh.example.org", "1"), (std::pair<int, std::string>{200, "1"}));

  // A domain that became a site meanwhile fails the execution; the request
  // stays approved with the reason.
  int64_t became = file("meetup", "became.example.org");
  // Written straight into the database after the request was filed, so the clash appears between
  // filing and approval. The filing itself therefore still succeeds.
  g.sql(
      "INSERT INTO sites (slug, zone, host, kind, owner_id, created_at) VALUES ('became', "
      "'example.org', 'became.example.org', 'static', 1, '2026-01-01T00:00:00Z')");
  auto failed = g.call(owner, "POST", approvalPath(became, "approve"));
  EXPECT_EQ(failed.first, 500);
  EXPECT_EQ(errMessage(failed.second),
            "request #" + std::to_string(became) +
                " is approved but executing it failed: became.example.org is already a site here");
  auto list = g.call(owner, "GET", "/v1/approvals").second["approvals"];
  for (const auto& a : list) {
    if (a["id"] != became) continue;
    EXPECT_EQ(a["status"], "approved");
    // The stored result is the bare reason, while the HTTP error above wraps the same reason in a
    // sentence with the request number.
    EXPECT_EQ(a["result"], "became.example.org is already a site here");
  }

  // nginx refuses a block that would take over another site's name: the
  // alias stays out of the store and nginx keeps answering as before.
  int64_t taken = file("meetup", "taken.example.net");
  // Read before the approval, so the comparison below shows that the site's block was restored
  // byte for byte.
  std::string block_before = ReadFileText(g.root + "/nginx/meetup.z1.test.conf");
  auto refused = g.call(owner, "POST", approvalPath(taken, "approve"));
  EXPECT_EQ(refused.first, 500);
  EXPECT_NE(errMessage(refused.second)
                .find("nginx refused the new block and the previous one was kept: nginx config "
                      "test failed: another server block already answers for taken.example.net"),
            std::string::npos)
      << refused.second.dump();
  // Neither the failed became request nor the refused taken one may leave an alias behind. The
  // check has to stay ahead of the race below, which can give meetup a domain.
  EXPECT_TRUE(g.call(staff, "GET", "/v1/sites/meetup/domains").second["domains"].empty());
  EXPECT_EQ(ReadFileText(g.root + "/nginx/meetup.z1.test.conf"), block_before);
  // Asks nginx for the body itself, since the other site's fixed text is what tells it apart from
  // a page of the gateway.
  auto other = g.nginx->Get("taken.example.net", "/", "X-Quorvane-Version");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->body, "another site");
  EXPECT_EQ(g.servedSoon("meetup.z1.test", "1"), (std::pair<int, std::string>{200, "1"}));

  // Two owners deciding at once: exactly one wins.
  int64_t raced = file("meetup", "raced.example.org");
  // Each thread writes its own variable and both are read after the joins, so no lock is needed.
  long a = 0, b = 0;
  std::thread t1([&] { a = g.call(owner, "POST", approvalPath(raced, "approve")).first; });
  std::thread t2([&] { b = g.call(owner2, "POST", approvalPath(raced, "deny")).first; });
  t1.join();
  t2.join();
  // The comparisons add up as 0 or 1 each: a sum of 2 would mean both decisions were taken, 0 that
  // neither was.
  EXPECT_EQ((a == 200) + (b == 200), 1) << a << " " << b;
  // Picks the loser's status, whichever side lost. It must be a conflict, because the request was
  // no longer pending.
  EXPECT_EQ(a == 200 ? b : a, 409);

  // A request older than seven days has expired.
  int64_t old = file("meetup", "old.example.org");
  // Moves the deadline into the past instead of waiting for it. The gateway has to compare the
  // date when the decision arrives for this to take effect.
  g.sql("UPDATE approvals SET expires_at = '2020-01-01T00:00:00Z' WHERE id = " +
        std::to_string(old));
  auto expired = g.call(owner, "POST", approvalPath(old, "approve"));
  EXPECT_EQ(expired.first, 409);
  EXPECT_EQ(errMessage(expired.second), "request #" + std::to_string(old) + " is already expired");
}

TEST(DomainsE2E, TheCommandLine) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start({"--public-url", "https://gw.test"});
  std::string owner = g.token("olivia", "owner");
  std::string staff = g.token("sam", "staff");
  // Runs the real program as the user behind the token. Settings go through the environment, and
  // the configuration directory lies in the test's own, so a developer's saved login is neither
  // read nor changed.
  auto cli = [&](const std::string& tok, std::vector<std::string> args) {
    return RunProgram(Binary(), args,
                      {{"QUORVANE_GATEWAY", g.url("")},
                       {"QUORVANE_TOKEN", tok},
                       {"QUORVANE_CONFIG_DIR", g.dir.path() + "/cfg"}});
  };
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "meetup"})").first, 201);
  ASSERT_EQ(g.publish(staff, "meetup", g.site(1)).first, 201);

  auto none = cli(staff, {"domain", "ls", "meetup"});
  EXPECT_EQ(none.out, "No custom domains. Request one with: quorvane domain add meetup <domain>\n");

  // Mixed case and a trailing dot again, this time through the CLI; the output must show the
  // normalised name. The id is 1 because the gateway starts with no requests.
  auto add = cli(staff, {"domain", "add", "meetup", "Meetup.Example.org.", "--reason", "event"});
  ASSERT_EQ(add.status, 0) << add.err;
  // rfind with position 0 matches at the start or not at all, which makes this a prefix test. The
  // text stops before the address, as no edge address is set in this test.
  EXPECT_EQ(add.out.rfind("Request #1 (domain.add meetup.example.org → meetup.z1.test) is waiting "
                          "for the owner's approval.\n  next: Point meetup.example.org at ",
                          0),
            0u)
      << add.out;
  EXPECT_NE(add.out.find("  next: The owner decides at https://gw.test/approvals or with: "
                         "quorvane approvals approve 1\n"),
            std::string::npos)
      << add.out;
  // A duplicate exits with 0 like a new request; existing in the JSON is how a script tells them
  // apart.
  auto dup = cli(staff, {"--json", "domain", "add", "meetup", "meetup.example.org"});
  ASSERT_EQ(dup.status, 0) << dup.err;
  EXPECT_EQ(json::parse(dup.out)["existing"], true);

  auto listed = cli(owner, {"approvals"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("ID  STATUS   ACTION      TARGET", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("#1  pending  domain.add  meetup.example.org → meetup.z1.test  sam"),
            std::string::npos)
      << listed.out;

  // A bad id is refused before the credentials are even looked at.
  for (const char* bad : {"12a", "0", "#", "##1"}) {
    // The empty token makes the order visible: if credentials were checked first, the error would
    // be about them and not about the id.
    auto refused = cli("", {"approvals", "deny", bad});
    EXPECT_EQ(refused.status, 1) << bad;
    EXPECT_NE(refused.err.find("the approval id must be a number, as shown by: quorvane approvals"),
              std::string::npos)
        << bad << ": " << refused.err;
  }

  auto approved = cli(owner, {"approvals", "approve", "#1"});
  ASSERT_EQ(approved.status, 0) << approved.err;
  // The prefix ends just before the date, which differs from run to run; the rest is searched for
  // piece by piece.
  EXPECT_EQ(approved.out.rfind("#1 executed: domain.add meetup.example.org → meetup.z1.test\n"
                               "  requested by sam on ",
                               0),
            0u)
      << approved.out;
  EXPECT_NE(approved.out.find("  rationale: event\n  decided by olivia on "), std::string::npos);
  EXPECT_NE(approved.out.find("  result: meetup.z1.test now answers at meetup.example.org\n"),
            std::string::npos);
  EXPECT_EQ(g.servedSoon("meetup.example.org", "1"), (std::pair<int, std::string>{200, "1"}));

  auto domains = cli(staff, {"domain", "list", "meetup"});
  // The header and row are compared with their padding, so a change in column layout fails here.
  // The date after the last column is left out.
  EXPECT_EQ(domains.out.rfind("DOMAIN              SITE            SINCE\n"
                              "meetup.example.org  meetup.z1.test  ",
                              0),
            0u)
      << domains.out;

  auto rm = cli(staff, {"--json", "domain", "rm", "meetup", "Meetup.example.org"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  // The JSON repeats the domain as it was typed, with its capital M, while the removal itself
  // applies to the normalised name.
  EXPECT_EQ(json::parse(rm.out), json({{"domain", "Meetup.example.org"}, {"status", "removed"}}));
  EXPECT_EQ(g.servedSoon("meetup.example.org", ""), (std::pair<int, std::string>{404, ""}));
  // Uses the long form remove where the call above used rm, so both spellings are exercised. The
  // gateway's 404 becomes exit status 1 with its message on the error stream.
  auto after = cli(staff, {"domain", "remove", "meetup", "meetup.example.org"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("meetup.example.org is not a domain of meetup.z1.test"),
            std::string::npos)
      << after.err;
}

}  // namespace
}  // namespace quorvane::e2e
