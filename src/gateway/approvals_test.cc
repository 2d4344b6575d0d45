// Approval requests and custom domains against a real store and a dry-run
// lane (blocks and the allowlist are written, no program runs).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <thread>

#include "api/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "gateway/core.h"
#include "lanes/static_sites/lane.h"
#include "store/store.h"
#include "testing/principals.h"
#include "testing/zip_builder.h"

namespace quorvane::gateway {
namespace {

// Drives the gateway core end to end: sites are created, domain requests filed, and owners
// approve, deny or retry them, while the checks read the answers, the stored request, the audit
// rows and the files the lane writes. Each test builds its own Fixture, with a fresh directory,
// database and set of principals, so no state passes between tests. The usual path is create,
// optionally publish, request, then Decide. Direct store calls and raw SQL stand in for changes
// that happen between filing and deciding.
Context bg() { return Context::Background(); }

// Member order matters: members are destroyed in reverse, so core goes before the lane and the
// store whose raw pointers it holds, and the temporary directory goes last, after everything that
// keeps files in it.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-approvals-"));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<static_sites::Lane> lane;
  std::unique_ptr<Core> core;
  Principal owner, owner2, staff, other, reader;

  Fixture() {
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    static_sites::Config lcfg;
    lcfg.root = dir.path() + "/root";
    lcfg.mode = "dryrun";
    lcfg.logger = &NullLogger();
    // The lane and the core get the same two zones. The create helper names no zone, and its sites
    // land under the first: slug "meetup" becomes meetup.z1.test.
    lcfg.zones = {"z1.test", "z2.test"};
    lane = std::move(*static_sites::Lane::New(lcfg));
    Config cfg;
    cfg.public_url = "https://agents.gw.test";
    cfg.docs_url = "https://agents.gw.test/docs";
    cfg.zones = {"z1.test", "z2.test"};
    // Reappears in the receipt's first step as the address the requester must point the domain at.
    cfg.edge_ip = "203.0.113.7";
    cfg.hestia_allowlist = dir.path() + "/allowed-domains.txt";
    // Seeds a name that belongs to no site of this gateway, so that a request for
    // shop.elsewhere.org can be refused as in use elsewhere on the server.
    EXPECT_TRUE(WriteFileAtomic(cfg.hestia_allowlist, "shop.elsewhere.org\n").ok());
    core = std::make_unique<Core>(db.get(), lane.get(), nullptr, cfg, &NullLogger());
    owner = principal("olivia", "owner", {"read", "publish"});
    // A second owner lets tests tell who is recorded as decider and lets two owners compete over
    // one request.
    owner2 = principal("oscar", "owner", {"read", "publish"});
    staff = principal("sam", "staff", {"read", "publish"});
    other = principal("tess", "staff", {"read", "publish"});
    // Has the read scope alone, for the checks that expect "this token is read-only".
    reader = principal("rita", "staff", {"read"});
  }

  Principal principal(const std::string& login, const std::string& role,
                      std::vector<std::string> scopes) {
    return testing::NewPrincipal(*db, login, role, std::move(scopes));
  }

  // Returns the full host, not the slug. It uses EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value; a failure is reported and yields "".
  std::string create(const Principal& p, const std::string& slug) {
    api::CreateSiteRequest req;
    req.slug = slug;
    auto s = core->sites.CreateSite(Context::Background(), p, req);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? s->host : "";
  }
  // Publishes a one-file zip, which gives the site its first version and with it a server block. A
  // failed ASSERT here leaves this helper only, not the calling test.
  void publish(const Principal& p, const std::string& host) {
    api::StringByteSource src(testzip::Bytes(dir.path(), {{"index.html", "hi"}}));
    auto r = core->publishing.Publish(Context::Background(), p, host, src, 0, "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Files with an empty rationale and returns the request's id, or 0 after a reported failure.
  int64_t request(const Principal& p, const std::string& host, const std::string& domain) {
    auto r = core->domains.RequestDomain(Context::Background(), p, host, domain, "");
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->approval.id : 0;
  }
  // Reads the stored row directly, so a test can see the state left behind even when Decide
  // answered with an error.
  std::string status(int64_t id) { return db->GetApproval(bg(), id)->status; }
  std::string result(int64_t id) { return db->GetApproval(bg(), id)->result; }
  // A missing file reads as "", which is how a test sees that no block has been written for a
  // host.
  std::string block(const std::string& host) {
    auto t = ReadFile(lane->NginxDir() + "/" + host + ".conf");
    return t.ok() ? *t : "";
  }
  std::string allowlist() {
    auto t = ReadFile(lane->AllowlistPath());
    return t.ok() ? *t : "";
  }
  // Gathers the rows of one action across all users, since user id 0 sets no filter. Each becomes
  // result, blank, detail, for example "ok #7 domain.add". Comparing the whole vector therefore
  // also proves that no extra row was written.
  std::vector<std::string> details(const std::string& action) {
    std::vector<std::string> out;
    auto entries = db->ListAudit(bg(), 0, 1000);
    for (const auto& e : *entries) {
      if (e.action == action) out.push_back(e.result + " " + e.detail);
    }
    return out;
  }
  // Makes changes the gateway's own calls do not offer here, such as back-dating an expiry,
  // through a second connection to the same database file.
  void sql(const std::string& stmt) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/quorvane.db").c_str(), &h), SQLITE_OK);
    // The store keeps its own connection open, so this one waits up to 5000 ms for a lock instead
    // of failing at once with a busy error.
    sqlite3_busy_timeout(h, 5000);
    EXPECT_EQ(sqlite3_exec(h, stmt.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
};

using testing::Answer;

// The domain is trimmed, lowercased and stripped of its final point before it is compared, so "
// Meetup.Example.ORG. " and "meetup.example.org" give the same target and payload. The lookup for
// a pending request relies on that canonical form.
TEST(RequestDomain, FilesOnceAndFindsTheSameRequestHoweverItIsWritten) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  auto first = f.core->domains.RequestDomain(Context::Background(), f.staff, host, " Meetup.Example.ORG. ",
                                     "for the\n\n  event ");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const api::Approval& a = first->approval;
  EXPECT_FALSE(first->existing);
  EXPECT_EQ(a.status, "pending");
  EXPECT_EQ(a.target, "meetup.example.org → meetup.z1.test");
  // The payload stores the full host even when the caller passes a slug, which is why the second
  // call with "meetup" matches this request.
  EXPECT_EQ(a.payload, R"({"site":"meetup.z1.test","domain":"meetup.example.org"})");
  // Line breaks and runs of blanks collapse to one blank, and the trailing blank is dropped.
  EXPECT_EQ(a.rationale, "for the event");
  EXPECT_EQ(a.requested_by, "sam");
  EXPECT_EQ(first->share_blurb, Format("Request #%d (domain.add meetup.example.org → "
                                       "meetup.z1.test) is waiting for the owner's approval.",
                                       {a.id}));
  // Matches the seven-day lifetime given to new requests. The first ten characters of the time
  // text are the date, as in 2020-01-01.
  const std::string expiry =
      FormatTime(AddDuration(Now(), std::chrono::hours(24 * 7))).substr(0, 10);
  EXPECT_EQ(
      first->next_steps,
      (std::vector<std::string>{
          "Point meetup.example.org at 203.0.113.7 (A record) — the certificate is issued "
          "automatically on first visit after approval.",
          "Nothing changes until the owner approves; the site keeps answering at "
          "https://meetup.z1.test.",
          Format("The owner decides at https://agents.gw.test/approvals or with: quorvane "
                 "approvals approve %d",
                 {a.id}),
          "Undecided, the request expires on " + expiry + ". Follow it with: quorvane approvals"}));
  EXPECT_EQ(f.details("approval.request"),
            std::vector<std::string>{Format("ok #%d domain.add", {a.id})});

  // The slug, lower case and no point: the same request, nothing written.
  auto again = f.core->domains.RequestDomain(Context::Background(), f.staff, "meetup", "meetup.example.org",
                                     "other reason");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->approval.id, a.id);
  // The first rationale stands; "other reason" is not stored.
  EXPECT_EQ(again->approval.rationale, "for the event");
  EXPECT_EQ(again->share_blurb,
            Format("Request #%d (domain.add meetup.example.org → meetup.z1.test) was already "
                   "filed by sam and is still waiting for the owner.",
                   {a.id}));
  // Still one audit row and, below, one listed request: the repeated call was answered from the
  // pending one.
  EXPECT_EQ(f.details("approval.request").size(), 1u);
  EXPECT_EQ(f.core->approvals.ListApprovals(Context::Background(), f.owner)->size(), 1u);
}

// Each case differs from a valid request in one respect, apart from the first, and the exact
// answer shows which check refused it. The accepted request at the end pins the rationale limit
// from the other side: 250 + 3 + 249 = 502 bytes are sent, and the three white space characters
// collapse to one, leaving exactly 500.
TEST(RequestApproval, RefusalsFileNothing) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  std::string mine = f.create(f.other, "theirs");
  std::string gone = f.create(f.staff, "gone");
  // The site existed and was deleted, so its answer is "was deleted", not "no site named".
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, gone).ok());
  // A host the gateway stores that is not under a zone (left from an older
  // zone set) and a domain mapped to another site.
  ASSERT_TRUE(
      f.db->CreateSite(bg(), "old", "legacy.org", "old.legacy.org", "static", "", f.owner.user.id)
          .ok());
  auto mapped_id = f.request(f.other, mine, "mapped.example.org");
  // Approval runs the action at once, so mapped.example.org belongs to the other user's site
  // before the cases start.
  ASSERT_TRUE(f.core->approvals.Decide(Context::Background(), f.owner, mapped_id, true).ok());

  // Builds the JSON by plain concatenation without escaping, so arguments must not contain quotes
  // or backslashes.
  auto payload = [](const std::string& site, const std::string& domain) {
    return R"({"site":")" + site + R"(","domain":")" + domain + R"("})";
  };
  // Valid in itself, so the cases that use it can fail only on their action name or rationale.
  const std::string p = payload(host, "fine.example.org");
  // The first case is wrong in several ways at once: a read-only token, an unknown action and an
  // empty payload. Its 403 shows that the write check comes before everything else. The order of
  // checks shows again with "Z2.test.", which is normalized before it is compared with the zones.
  struct Case {
    Principal* who;
    std::string action, payload, rationale, want;
  } cases[] = {
      {&f.reader, "nope", "", "", "403 forbidden this token is read-only"},
      {&f.staff, "site.nuke", p, "", "400 invalid_request unknown approval action \"site.nuke\""},
      {&f.staff, "domain.add", p, std::string(501, 'x'),
       "400 invalid_request the rationale is over 500 characters"},
      {&f.staff, "domain.add", "[1]", "",
       "400 invalid_request domain.add needs a payload of {\"site\": ..., \"domain\": ...}"},
      {&f.staff, "domain.add", R"({"site":"meetup"})", "",
       "400 invalid_request domain.add needs a payload of {\"site\": ..., \"domain\": ...}"},
      {&f.staff, "domain.add", payload("theirs", "x.example.org"), "",
       "404 not_found no site named \"theirs.z1.test\""},
      {&f.staff, "domain.add", payload("gone", "x.example.org"), "",
       "404 not_found gone.z1.test was deleted"},
      {&f.staff, "domain.add", payload(host, "https://x.example.org/"), "",
       "400 invalid_request \"https://x.example.org/\" is not a valid domain name"},
      {&f.staff, "domain.add", payload(host, "x.example.org:8080"), "",
       "400 invalid_request \"x.example.org:8080\" is not a valid domain name"},
      {&f.staff, "domain.add", payload(host, "Z2.test."), "",
       "400 invalid_request z2.test is under z2.test, which this gateway already serves"},
      {&f.staff, "domain.add", payload(host, "www.other.z1.test"), "",
       "400 invalid_request www.other.z1.test is under z1.test, which this gateway already serves"},
      {&f.staff, "domain.add", payload(host, "old.legacy.org"), "",
       "409 slug_taken old.legacy.org is already a site here"},
      {&f.staff, "domain.add", payload(host, "mapped.example.org"), "",
       "409 slug_taken mapped.example.org is already mapped to theirs.z1.test"},
      {&f.staff, "domain.add", payload(host, "shop.elsewhere.org"), "",
       "409 slug_taken shop.elsewhere.org is already in use by another site on this server"},
      {&f.staff, "domain.add", payload(host, "agents.gw.test"), "",
       "409 slug_taken agents.gw.test is already in use by another site on this server"},
  };
  // Counted after the setup, because the mapped domain's request is already in the list. User id 0
  // counts everybody's requests.
  size_t before = f.db->ListApprovals(bg(), 0, 100)->size();
  for (const auto& c : cases) {
    auto r =
        f.core->approvals.RequestApproval(Context::Background(), *c.who, c.action, c.payload, c.rationale);
    EXPECT_EQ(Answer(r), c.want) << c.payload;
  }
  EXPECT_EQ(f.db->ListApprovals(bg(), 0, 100)->size(), before);

  // The hints say what to do instead.
  auto bad = f.core->domains.RequestDomain(Context::Background(), f.staff, host, "x_y.org", "");
  // The underscore makes this name invalid, and the hint comes with the coded error, not with its
  // text.
  EXPECT_EQ(bad.error().FindCoded()->hint(),
            "use the bare hostname in lowercase, like www.meetup.example.org or "
            "meetup.example.org: no scheme, path or port");
  // The hint takes up the matching zone, z2.test, and not the gateway's first one.
  auto zone = f.core->domains.RequestDomain(Context::Background(), f.staff, host, "a.z2.test", "");
  EXPECT_EQ(zone.error().FindCoded()->hint(),
            "names under our zones are sites, not custom domains: quorvane sites create <slug> "
            "--zone z2.test");
  // 500 bytes after collapsing white space are fine.
  EXPECT_EQ(Answer(f.core->domains.RequestDomain(Context::Background(), f.staff, host, "long.example.org",
                                         std::string(250, 'a') + "\n\n\t" + std::string(249, 'b'))),
            "ok");
}

// Listing expires overdue requests before it reads them, so no separate sweep is needed for
// request a to show as expired.
TEST(ListApprovals, OwnersSeeEveryoneAndOverdueRequestsExpire) {
  Fixture f;
  int64_t a = f.request(f.staff, f.create(f.staff, "one"), "one.example.org");
  int64_t b = f.request(f.other, f.create(f.other, "two"), "two.example.org");
  // Moves the expiry into the past while the status stays pending; the next listing turns it into
  // expired.
  f.sql(Format("UPDATE approvals SET expires_at = '2020-01-01T00:00:00Z' WHERE id = %d", {a}));

  auto ids = [](const std::vector<api::Approval>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(Format("#%d %s", {x.id, x.status}));
    return out;
  };
  // Pending requests come first, so b precedes a although a was filed earlier.
  EXPECT_EQ(ids(*f.core->approvals.ListApprovals(Context::Background(), f.owner)),
            (std::vector<std::string>{Format("#%d pending", {b}), Format("#%d expired", {a})}));
  EXPECT_EQ(ids(*f.core->approvals.ListApprovals(Context::Background(), f.staff)),
            std::vector<std::string>{Format("#%d expired", {a})});
  // This caller has filed nothing and gets an empty list, not an error.
  EXPECT_EQ(ids(*f.core->approvals.ListApprovals(Context::Background(), f.reader)),
            std::vector<std::string>{});
  // An expired request can no longer be approved: Decide accepts only pending and approved ones.
  EXPECT_EQ(Answer(f.core->approvals.Decide(Context::Background(), f.owner, a, true)),
            Format("409 invalid_request request #%d is already expired", {a}));
}

// Follows one request through every record that approval touches: its own row, the server block,
// the allowlist, the site's domain list and the audit log.
TEST(Decide, ApprovingMapsTheDomainAndRendersTheLiveBlock) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  // Published before the decision, so the block already exists and approval has to rewrite it.
  f.publish(f.staff, host);
  int64_t id = f.request(f.staff, host, "meetup.example.org");

  // The role is checked before the request is looked up, and the refusal leaves the request
  // pending for the approval below.
  EXPECT_EQ(Answer(f.core->approvals.Decide(Context::Background(), f.staff, id, true)),
            "403 forbidden owner role required");
  EXPECT_EQ(Answer(f.core->approvals.Decide(Context::Background(), f.owner, 999, true)),
            "404 not_found no approval request #999");

  auto decided = f.core->approvals.Decide(Context::Background(), f.owner, id, true);
  ASSERT_TRUE(decided.ok()) << decided.error().Text();
  // Decide reads the row again after running the action, so the answer already shows "executed"
  // and not the intermediate "approved".
  EXPECT_EQ(decided->status, "executed");
  EXPECT_EQ(decided->decided_by, "olivia");
  EXPECT_TRUE(decided->decided_at.has_value());
  // The text returned by the action is stored as the request's result and repeated in the
  // approval.execute row.
  EXPECT_EQ(decided->result, "meetup.z1.test now answers at meetup.example.org");
  EXPECT_NE(f.block(host).find("meetup.example.org"), std::string::npos) << f.block(host);
  EXPECT_NE(f.allowlist().find("meetup.example.org"), std::string::npos);
  auto domains = f.core->domains.ListDomains(Context::Background(), f.staff, host);
  ASSERT_TRUE(domains.ok());
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].host, "meetup.example.org");
  EXPECT_EQ((*domains)[0].site, host);
  // One approval leaves three kinds of rows: the decision, the execution, and the domain change
  // itself. The first and last name sam, who asked, although olivia decided.
  EXPECT_EQ(f.details("approval.approve"),
            std::vector<std::string>{Format("ok #%d domain.add by sam", {id})});
  EXPECT_EQ(f.details("approval.execute"),
            std::vector<std::string>{Format(
                "ok #%d domain.add: meetup.z1.test now answers at meetup.example.org", {id})});
  EXPECT_EQ(f.details("domain.add"),
            std::vector<std::string>{"ok meetup.z1.test requested by sam"});

  // Final states answer 409.
  EXPECT_EQ(Answer(f.core->approvals.Decide(Context::Background(), f.owner, id, false)),
            Format("409 invalid_request request #%d is already executed", {id}));
}

// Mapping a domain does not depend on a published version. The mapping is stored on approval, and
// the first publish then renders a block that includes it.
TEST(Decide, ASiteWithoutVersionsGetsTheDomainWithItsFirstPublish) {
  Fixture f;
  std::string host = f.create(f.staff, "fresh");
  int64_t id = f.request(f.staff, host, "fresh.example.org");
  auto decided = f.core->approvals.Decide(Context::Background(), f.owner, id, true);
  ASSERT_TRUE(decided.ok()) << decided.error().Text();
  EXPECT_EQ(decided->result,
            "fresh.z1.test now answers at fresh.example.org (the site has no version yet; the "
            "domain goes live with the first publish)");
  // Nothing has been published, so no block file exists yet, even though the request is executed.
  EXPECT_EQ(f.block(host), "");
  f.publish(f.staff, host);
  EXPECT_NE(f.block(host).find("fresh.example.org"), std::string::npos);
}

// Covers both ways out of a failed execution. The requests are filed while their domains are free,
// so validation passes, and the conflict is created afterwards so that only the execution can meet
// it.
TEST(Decide, AFailedExecutionStaysApprovedForARetryOrADenial) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  int64_t retry = f.request(f.staff, host, "retry.example.org");
  int64_t deny = f.request(f.staff, host, "deny.example.org");
  // Both domains became sites of this gateway after the requests were filed.
  for (const char* d : {"retry.example.org", "deny.example.org"}) {
    // Goes straight to the store, with the requested domain itself as the host of a new site.
    ASSERT_TRUE(f.db->CreateSite(bg(), "x", "example.org", d, "static", "", f.owner.user.id).ok());
  }

  auto failed = f.core->approvals.Decide(Context::Background(), f.owner, retry, true);
  EXPECT_EQ(Answer(failed),
            Format("500 publish_failed request #%d is approved but executing it failed: "
                   "retry.example.org is already a site here",
                   {retry}));
  EXPECT_EQ(failed.error().FindCoded()->hint(),
            Format("fix the cause and run: quorvane approvals approve %d (retries), or deny it to "
                   "close it",
                   {retry}));
  // A failed run keeps the request "approved", the one state besides pending from which Decide
  // goes on. The cause is stored as the result.
  EXPECT_EQ(f.status(retry), "approved");
  EXPECT_EQ(f.result(retry), "retry.example.org is already a site here");
  // The failed execution left no mapping behind.
  EXPECT_TRUE(f.core->domains.ListDomains(Context::Background(), f.staff, host)->empty());

  // The owner fixes the cause; approving again retries without a new decision.
  ASSERT_TRUE(f.db->PurgeSite(bg(), f.db->GetSiteByHost(bg(), "retry.example.org")->id).ok());
  // A different owner retries, so the check on the recorded decider below means something.
  auto retried = f.core->approvals.Decide(Context::Background(), f.owner2, retry, true);
  ASSERT_TRUE(retried.ok()) << retried.error().Text();
  EXPECT_EQ(retried->status, "executed");
  // The request was already approved, so the retry skips the decision step: olivia stays the
  // decider and no second approval.approve row appears.
  EXPECT_EQ(retried->decided_by, "olivia");
  EXPECT_EQ(f.details("approval.approve").size(), 1u);

  // Denying after a failure closes it and keeps the failure text.
  ASSERT_FALSE(f.core->approvals.Decide(Context::Background(), f.owner, deny, true).ok());
  auto denied = f.core->approvals.Decide(Context::Background(), f.owner2, deny, false);
  ASSERT_TRUE(denied.ok()) << denied.error().Text();
  EXPECT_EQ(denied->status, "denied");
  // Unlike a retry, a denial is a new transition, so it records oscar in place of olivia.
  EXPECT_EQ(denied->decided_by, "oscar");
  EXPECT_EQ(denied->result, "deny.example.org is already a site here");
  EXPECT_EQ(f.details("approval.deny"),
            std::vector<std::string>{
                Format("ok #%d domain.add by sam (after a failed execution)", {deny})});
}

// The deciding owner's rights do not carry over to the action: it is judged by what the requester
// may still do at the time of execution. The two requests fail for separate reasons, sam having
// lost the site and tess being disabled.
TEST(Decide, ExecutionActsAsTheRequester) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  int64_t moved = f.request(f.staff, host, "moved.example.org");
  // Tess keeps this site, so only her disabled account can stop the request.
  int64_t disabled = f.request(f.other, f.create(f.other, "two"), "two.example.org");
  // The site changed hands and the other requester was disabled meanwhile.
  f.sql(Format("UPDATE sites SET owner_id = %d WHERE host = 'meetup.z1.test'", {f.other.user.id}));
  f.sql(Format("UPDATE users SET disabled_at = '2025-01-01T00:00:00Z' WHERE id = %d",
               {f.other.user.id}));
  (void)f.core->approvals.Decide(Context::Background(), f.owner, moved, true);
  // Sam is still enabled but no longer owns the site, so he gets the same answer as for a missing
  // one. The text is read from the stored row, as Decide's own answer is discarded.
  EXPECT_EQ(f.result(moved), "no site named \"meetup.z1.test\"");
  (void)f.core->approvals.Decide(Context::Background(), f.owner, disabled, true);
  EXPECT_EQ(f.result(disabled), "the requester tess is disabled");
}

// Several rounds give both orders a chance. Decisions on one request are taken one at a time, so
// whichever comes second finds a final status.
TEST(Decide, TwoOwnersAtOnceExactlyOneWins) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  for (int round = 0; round < 5; ++round) {
    // Each round needs a new domain, because one mapped in an earlier round could not be requested
    // again.
    int64_t id = f.request(f.staff, host, Format("r%d.example.org", {round}));
    // Placeholder errors give both results a value before the threads assign them. Each thread
    // writes its own variable, and both are read only after the joins.
    Result<api::Approval> a = Error::Plain("unset"), b = Error::Plain("unset");
    std::thread t1([&] { a = f.core->approvals.Decide(Context::Background(), f.owner, id, true); });
    std::thread t2([&] { b = f.core->approvals.Decide(Context::Background(), f.owner2, id, false); });
    t1.join();
    t2.join();
    // Exactly one must succeed; two successes or two refusals both fail here.
    ASSERT_NE(a.ok(), b.ok()) << Answer(a) << " / " << Answer(b);
    const std::string lost = Answer(a.ok() ? b : a);
    // "Already approved" is deliberately not accepted: a denial must wait until the execution has
    // recorded its outcome, so it sees "executed" and not the state in between.
    EXPECT_TRUE(lost == Format("409 invalid_request request #%d was decided by someone else just "
                               "now",
                               {id}) ||
                lost == Format("409 invalid_request request #%d is already executed", {id}) ||
                lost == Format("409 invalid_request request #%d is already denied", {id}))
        << lost;
    // The stored status must agree with the winner, not just with the answers.
    EXPECT_EQ(f.status(id), a.ok() ? "executed" : "denied");
  }
}

// Two sites of the same user each get a domain, so the test can tell a domain of this site from
// one that is merely owned by the same person.
TEST(RemoveDomain, OnlyTheSitesOwnDomainsAndTheBlockFollows) {
  Fixture f;
  std::string host = f.create(f.staff, "meetup");
  std::string second = f.create(f.staff, "second");
  f.publish(f.staff, host);
  ASSERT_TRUE(f.core
                  ->approvals.Decide(Context::Background(), f.owner,
                           f.request(f.staff, host, "meetup.example.org"), true)
                  .ok());
  ASSERT_TRUE(f.core
                  ->approvals.Decide(Context::Background(), f.owner,
                           f.request(f.staff, second, "second.example.org"), true)
                  .ok());

  // The read-only token is refused before the site is looked up: rita does not own it either, yet
  // gets 403 and not 404.
  EXPECT_EQ(
      Answer(f.core->domains.RemoveDomain(Context::Background(), f.reader, host, "meetup.example.org")),
      "403 forbidden this token is read-only");
  EXPECT_EQ(
      Answer(f.core->domains.RemoveDomain(Context::Background(), f.other, host, "meetup.example.org")),
      "404 not_found no site named \"meetup.z1.test\"");
  // Sam owns both sites, but the domain belongs to the other one. The answer shows the name in its
  // normalized form.
  EXPECT_EQ(
      Answer(f.core->domains.RemoveDomain(Context::Background(), f.staff, host, " Second.Example.org. ")),
      "404 not_found second.example.org is not a domain of meetup.z1.test");
  EXPECT_EQ(Answer(f.core->domains.RemoveDomain(Context::Background(), f.staff, host, "nope.example.org")),
            "404 not_found nope.example.org is not a domain of meetup.z1.test");

  // Removal normalizes its input as requests do, so upper case and a final point still find the
  // stored name.
  ASSERT_TRUE(
      f.core->domains.RemoveDomain(Context::Background(), f.staff, host, "MEETUP.example.org.").ok());
  EXPECT_TRUE(f.core->domains.ListDomains(Context::Background(), f.staff, host)->empty());
  EXPECT_EQ(f.block(host).find("meetup.example.org"), std::string::npos) << f.block(host);
  EXPECT_EQ(f.allowlist().find("meetup.example.org"), std::string::npos);
  // Removing one domain keeps the other in the allowlist, although the second site has never been
  // published.
  EXPECT_NE(f.allowlist().find("second.example.org"), std::string::npos);
  // Exactly one row: the four refused attempts above wrote none under this action.
  EXPECT_EQ(f.details("domain.remove"), std::vector<std::string>{"ok meetup.z1.test"});
}

}  // namespace
}  // namespace quorvane::gateway
