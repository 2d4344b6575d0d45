/*
 * Checks the JSON form of the API records in both directions: the text each is written as, what is
 * read back, and how refused input is reported. One part is generic: it walks a record's
 * kWireFields list to fill the fields, then writes, reads and writes again. The rest pins
 * hand-written cases such as exact text, omitted keys, null, raw payload bytes, integer limits,
 * error wording and ReadFailure details. The read tests go through FromJson or FromJsonMember,
 * often by way of Read, which fails the test if the text is refused.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>

#include "api/json_read.h"
#include "api/json_write.h"

namespace quorvane::api {
namespace {

// Falls back to a default Time once the failure is recorded, so a mistyped literal fails the test
// instead of reading an empty optional.
Time At(std::string_view text) {
  std::optional<Time> t = ParseTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// The expected texts in the SiteJson tests spell out these values, so a change here must be made
// there too. title, current_version, deleted_at and wp_plugins stay unset, which the omission test
// relies on.
Site SampleSite() {
  Site s;
  s.id = 7;
  s.slug = "meetup";
  s.zone = "z1.test";
  s.host = "meetup.z1.test";
  s.kind = "static";
  s.owner = "ana";
  s.live_url = "https://meetup.z1.test";
  s.status = "empty";
  s.created_at = At("2026-12-16T05:55:09.12Z");
  return s;
}

// Leaves payload empty, as EmptyPayloadIsOmitted needs; tests that want a payload set their own.
Approval SampleApproval() {
  Approval a;
  a.id = 3;
  a.action = "domain.add";
  a.target = "meetup.z1.test";
  a.status = "pending";
  a.requested_by = "ana";
  a.created_at = At("2026-12-16T05:00:00Z");
  a.expires_at = At("2026-12-23T05:00:00Z");
  return a;
}

// Starts from a value-initialised T, so keys missing from the text show up as defaults. A refused
// text is a non-fatal failure, and the caller carries on with whatever was read.
template <typename T>
T Read(std::string_view text) {
  T out{};
  Status s = FromJson(text, &out);
  EXPECT_TRUE(s.ok()) << s.error().Text() << "\n" << text;
  return out;
}

// Writes, reads back and writes again: the record and the text must survive.
template <typename T>
void ExpectRoundTrip(const T& v) {
  std::string text = ToJson(v);
  T back = Read<T>(text);
  EXPECT_TRUE(back == v) << text;
  EXPECT_EQ(ToJson(back), text);
}

// Gives every field of a record a value of its own, through the record's field
// list, so that a field the reader and the writer treat differently, or two
// fields sharing a key, cannot survive a round trip.
template <typename T>
void FillEveryField(T* v, int* seed);

// Picks the value by the member's static type and puts the running number in it. With *seed at 4,
// a string becomes "s5" and a list {"a5", "b5"}. A bool has no room for a number and is set to
// true.
template <typename M>
void FillValue(M* m, int* seed) {
  // Counts before the type is looked at, so wrappers and nested records use up a number as well.
  // Numbers may be skipped but do not repeat.
  const int n = ++*seed;
  if constexpr (std::is_same_v<M, std::string>) {
    *m = "s" + std::to_string(n);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    *m = n;
  } else if constexpr (std::is_same_v<M, bool>) {
    *m = true;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    *m = {"a" + std::to_string(n), "b" + std::to_string(n)};
  } else if constexpr (std::is_same_v<M, Time>) {
    *m = FromUnix(1'800'000'000 + n, n);
  } else if constexpr (WireRecord<M>) {
    // Passes the same counter down, so a nested record's values differ from those around it. The
    // two templates call each other, which is why FillEveryField is declared ahead of this one.
    FillEveryField(m, seed);
  } else {
    // Types not named above land here and must act like std::optional; one without emplace() and
    // operator* does not compile. The value has to exist before it is dereferenced. With *seed at
    // 4, an optional integer uses 5 for the wrapper and ends up holding 6.
    m->emplace();
    FillValue(&**m, seed);
  }
}

// Raw JSON fields are std::string members too, but their text goes into the output as it stands,
// so a filler such as "s5" would break the document. They get a small valid array instead.
template <typename R, typename M>
void FillField(const FieldSpec<R, M>& f, R* v, int* seed) {
  // Has to be a compile-time test, as the assignment below would not compile for the other member
  // types.
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.form == TextForm::kRawJson) {
      // The space before the colon is deliberate: a reader or writer that reformats the value
      // would lose it. With *seed at 5 the text is [6, {"k" : null}].
      v->*f.member = "[" + std::to_string(++*seed) + ", {\"k\" : null}]";
      return;
    }
  }
  FillValue(&(v->*f.member), seed);
}

template <typename T>
void FillEveryField(T* v, int* seed) {
  // The comma fold runs left to right, so the numbers follow the order of the field list.
  std::apply([&](const auto&... f) { (FillField(f, v, seed), ...); }, T::kWireFields);
}

// An empty record compares as text only: an empty raw field is written as
// null, and null reads back as the text "null".
template <typename T>
void ExpectEmptyRoundTrip() {
  const std::string text = ToJson(T{});
  EXPECT_EQ(ToJson(Read<T>(text)), text);
}

template <typename T>
void ExpectFullRoundTrip(int* seed) {
  T v{};
  FillEveryField(&v, seed);
  ExpectRoundTrip(v);
}

template <typename... T>
void ExpectEveryRecordRoundTrips() {
  // One counter serves all the records, so numbering continues from one type to the next rather
  // than starting again.
  int seed = 0;
  (ExpectEmptyRoundTrip<T>(), ...);
  (ExpectFullRoundTrip<T>(&seed), ...);
}

TEST(RecordsJson, EveryRecordRoundTripsEmptyAndFull) {
  // A new record type gets the generic checks only once it is named in this list.
  ExpectEveryRecordRoundTrips<
      User, Token, MeResponse, InviteRequest, Invite, DeviceStartRequest, DeviceStartResponse,
      DevicePollRequest, DevicePollResponse, Site, CreateSiteRequest, Version, Changed,
      PublishReceipt, RollbackRequest, LogsResponse, Limits, ZonesResponse, SiteAlias,
      DomainRequest, Approval, ApprovalRequest, ApprovalReceipt, BlueprintInfo, CreateWPSiteRequest,
      WPCredentials, WPSiteReceipt, WPRunRequest, WPRunResponse, WPAccountRequest, WPAccount,
      WPPluginsRequest, WPPlugins, LaravelApp, ArtisanRunRequest, ArtisanRunResponse, AuditEntry>();
}

TEST(SiteJson, WithoutCurrentVersionOmitsTheKey) {
  EXPECT_EQ(ToJson(SampleSite(), 0),
            R"({"id":7,"slug":"meetup","zone":"z1.test","host":"meetup.z1.test","kind":"static",)"
            R"("owner":"ana","live_url":"https://meetup.z1.test","status":"empty",)"
            R"("created_at":"2026-12-16T05:55:09.12Z"})");
}

// Keys come out in field-list order, not in the order the test sets them: title lands between kind
// and owner.
TEST(SiteJson, WritesEveryFieldInOrderWhenSet) {
  Site s = SampleSite();
  s.kind = "wp";
  s.title = "Meetup";
  s.current_version = 0;  // a present optional is written even when zero
  s.status = "deleted";
  s.deleted_at = At("2026-12-17T00:00:00Z");
  s.wp_plugins = {"akismet"};
  EXPECT_EQ(ToJson(s, 0),
            R"({"id":7,"slug":"meetup","zone":"z1.test","host":"meetup.z1.test","kind":"wp",)"
            R"("title":"Meetup","owner":"ana","live_url":"https://meetup.z1.test",)"
            R"("current_version":0,"status":"deleted","created_at":"2026-12-16T05:55:09.12Z",)"
            R"("deleted_at":"2026-12-17T00:00:00Z","wp_plugins":["akismet"]})");
  ExpectRoundTrip(s);
}

// Without an indent argument ToJson uses two spaces per level and a space after each colon; the
// tests that pass 0 expect one line with neither.
TEST(SiteJson, IndentsWithTwoSpaces) {
  Changed c{3, 1024};
  EXPECT_EQ(ToJson(c), "{\n  \"files\": 3,\n  \"bytes\": 1024\n}");
}

TEST(ApprovalJson, EmptyPayloadIsOmitted) {
  std::string text = ToJson(SampleApproval(), 0);
  EXPECT_EQ(text.find("payload"), std::string::npos) << text;
  EXPECT_EQ(text, R"({"id":3,"action":"domain.add","target":"meetup.z1.test","status":"pending",)"
                  R"("requested_by":"ana","created_at":"2026-12-16T05:00:00Z",)"
                  R"("expires_at":"2026-12-23T05:00:00Z"})");
}

TEST(ApprovalJson, PayloadIsCopiedByteForByte) {
  Approval a = SampleApproval();
  // Uneven spacing and unsorted keys would both change if the payload were parsed and printed
  // again.
  a.payload = R"({ "domain":"www.example.org",   "z" : [1,2] , "a":1 })";
  std::string text = ToJson(a);
  EXPECT_NE(text.find(R"("payload": { "domain":"www.example.org",   "z" : [1,2] , "a":1 },)"),
            std::string::npos)
      << text;
  // Reading keeps the bytes too, so the record survives any number of trips.
  ExpectRoundTrip(a);
}

TEST(ApprovalJson, RawPayloadKeepsItsBytesWhenNestedOrListed) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and the .0e0 ending would be lost if
  // the number were reprinted. Only copying the source bytes passes.
  const std::string payload = R"({"b" :2,  "a": 9007199254740993.0e0})";
  const std::string receipt_text = R"({"approval": {"id": 4, "payload": )" + payload +
                                   R"(, "status": "pending"}, "share_blurb": "x"})";
  ApprovalReceipt receipt = Read<ApprovalReceipt>(receipt_text);
  EXPECT_EQ(receipt.approval.payload, payload);
  EXPECT_EQ(receipt.approval.id, 4);

  std::vector<Approval> list;
  ASSERT_TRUE(FromJsonMember(R"({"approvals": [{"payload": [1,  2]}, {"payload":"s"}, {}]})",
                             "approvals", &list)
                  .ok());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].payload, "[1,  2]");
  // The raw text of a JSON string includes its quotes, so this differs from a plain text field,
  // which would hold just s.
  EXPECT_EQ(list[1].payload, R"("s")");
  // A missing payload stays the empty text, distinct from the text "null" that an explicit null
  // gives.
  EXPECT_EQ(list[2].payload, "");
}

TEST(ApprovalJson, RawPayloadFollowsEscapedAndDuplicateKeys) {
  EXPECT_EQ(Read<ApprovalRequest>(R"({"pay\u006coad": {"x" : 1}})").payload, R"({"x" : 1})");
  EXPECT_EQ(Read<ApprovalRequest>(R"({"payload": 1, "payload": [ 2 ]})").payload, "[ 2 ]");
}

// Empty text is not a JSON value and cannot be copied out as it is. Approval drops the key in that
// case, while ApprovalRequest keeps it and writes null.
TEST(ApprovalRequestJson, EmptyPayloadIsWrittenAsNull) {
  ApprovalRequest r;
  r.action = "domain.add";
  EXPECT_EQ(ToJson(r, 0), R"({"action":"domain.add","payload":null})");
}

// A missing key stands for false, which is also what a new receipt holds.
TEST(ApprovalReceiptJson, ExistingOnlyWhenTrue) {
  ApprovalReceipt r;
  r.approval = SampleApproval();
  r.share_blurb = "Filed.";
  EXPECT_EQ(ToJson(r).find("existing"), std::string::npos);
  r.existing = true;
  r.next_steps = {"quorvane approvals list"};
  std::string text = ToJson(r);
  EXPECT_NE(text.find("\"existing\": true"), std::string::npos) << text;
  ExpectRoundTrip(r);
}

TEST(RecordsJson, RoundTrips) {
  Token t;
  t.id = 12;
  t.name = "oauth:claude";
  t.scopes = {"read", "publish"};
  // One nanosecond past the second, so any loss of precision in either direction shows up.
  t.created_at = At("2026-01-02T03:04:05.000000001Z");
  t.last_used_at = At("2026-01-03T00:00:00Z");
  t.expires_at = At("2026-04-02T03:04:05Z");
  t.user = "ana";
  ExpectRoundTrip(t);
  ExpectRoundTrip(
      MeResponse{User{1, "ana", "Ana", "ana@example.org", "owner", At("2026-01-01T00:00:00Z")}, t});

  PublishReceipt p;
  p.site = SampleSite();
  p.site.current_version = 2;
  p.version =
      Version{2, "live", 5000, 3, "ab12", "fix typo", "ana", At("2026-12-16T06:00:00Z"), ""};
  p.live_url = p.site.live_url;
  p.version_url = "https://meetup--v2.z1.test";
  p.changed = Changed{3, 5000};
  p.share_blurb = "meetup.z1.test is live.";
  p.warnings = {"preview host not verified"};
  p.previous_version = 1;
  ExpectRoundTrip(p);
  // False has to be written out: a missing live_changed reads as true, so leaving it out would
  // flip the value on the way back.
  p.live_changed = false;
  p.previous_version.reset();
  ExpectRoundTrip(p);
  // A receipt from a gateway that does not say reads as a change.
  PublishReceipt older;
  ASSERT_TRUE(FromJson(R"({"share_blurb": "x"})", &older).ok());
  EXPECT_TRUE(older.live_changed);

  DevicePollResponse poll;
  poll.status = "approved";
  poll.token = "qvt_secret";
  poll.user = User{2, "bo", "", "", "staff", At("2026-01-01T00:00:00Z")};
  poll.scopes = {"read"};
  ExpectRoundTrip(poll);

  // This record and those below are filled by position, so swapping two members of the same type
  // in the struct would silently swap their values here.
  ZonesResponse z{{"z1.test", "z2.test"}, {"www"}, Limits{10, 1 << 30, 1 << 20, 5000, 5}};
  ExpectRoundTrip(z);

  WPRunResponse run{"blog.z1.test", {"plugin", "list"}, "out\n", "err\n", 1, "1.5s"};
  std::string run_text = ToJson(run, 0);
  // In a raw string literal \n is a backslash and an n, so this looks for the escaped newline that
  // JSON requires.
  EXPECT_NE(run_text.find(R"("stdout":"out\n","stderr":"err\n","exit_code":1)"), std::string::npos)
      << run_text;
  ExpectRoundTrip(run);

  ExpectRoundTrip(AuditEntry{9, At("2026-12-16T05:55:09Z"), "", "auth.login", "", "ok", "", ""});
  ExpectRoundTrip(LaravelApp{"crm", {"crm.z1.test"}, "https://crm.z1.test", {"ana"}});
}

TEST(RecordsJson, AlwaysWrittenListsAreEmptyArrays) {
  EXPECT_EQ(ToJson(LogsResponse{"a.z1.test", {}}, 0), R"({"host":"a.z1.test","lines":[]})");
  // The two lists differ: hosts is written even when empty, while the last one is left out.
  EXPECT_EQ(ToJson(LaravelApp{"crm", {}, "u", {}}, 0), R"({"name":"crm","hosts":[],"url":"u"})");
}

TEST(RecordsJson, NullListsReadAsEmpty) {
  Site s = SampleSite();
  // Filled first, to prove that null clears the list instead of leaving it alone.
  s.wp_plugins = {"x"};
  ASSERT_TRUE(FromJson(R"({"wp_plugins": null})", &s).ok());
  EXPECT_TRUE(s.wp_plugins.empty());

  LogsResponse logs = Read<LogsResponse>(R"({"host": "h", "lines": null})");
  EXPECT_TRUE(logs.lines.empty());
  // A null inside a list becomes an empty string and keeps its place, so later arguments do not
  // shift.
  EXPECT_EQ(Read<WPRunRequest>(R"({"args": ["a", null]})").args,
            (std::vector<std::string>{"a", ""}));

  std::vector<Site> sites{SampleSite()};
  ASSERT_TRUE(FromJsonMember(R"({"sites": null})", "sites", &sites).ok());
  EXPECT_TRUE(sites.empty());
  // Filled again because the read above emptied it. For a list taken from a member, a missing key
  // clears the target just as null does, unlike a missing key inside a record, which leaves the
  // field untouched.
  sites = {SampleSite()};
  ASSERT_TRUE(FromJsonMember(R"({"other": 1})", "sites", &sites).ok());
  EXPECT_TRUE(sites.empty());
}

TEST(RecordsJson, UnknownKeysAreIgnoredAndMissingKeysLeaveFields) {
  CreateSiteRequest r;
  r.kind = "static";
  // The unknown key holds nested values, so the reader must skip it whole. kind is absent from the
  // text and keeps its preset value.
  ASSERT_TRUE(
      FromJson(R"({"slug": "a", "extra": {"deep": [1, {"x": null}]}, "zone": null})", &r).ok());
  EXPECT_EQ(r.slug, "a");
  EXPECT_EQ(r.kind, "static");
  EXPECT_EQ(r.zone, "");

  Site s = Read<Site>(R"({"current_version": 4})");
  EXPECT_EQ(s.current_version, std::optional<int64_t>(4));
  // Reads into the same Site, whose current_version is 4 by now, so null must reset an optional
  // that was set.
  ASSERT_TRUE(FromJson(R"({"current_version": null, "deleted_at": null})", &s).ok());
  EXPECT_FALSE(s.current_version.has_value());
  EXPECT_FALSE(s.deleted_at.has_value());
}

TEST(RecordsJson, Int64ValuesAreExact) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Covers a number that a double would round, both ends of the int64_t range, and negative zero,
  // which reads and is written as plain 0.
  const Case cases[] = {
      {"9007199254740993", 9007199254740993},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0", 0},
  };
  for (const Case& c : cases) {
    Site s = Read<Site>(R"({"id": )" + c.text + "}");
    EXPECT_EQ(s.id, c.want) << c.text;
    EXPECT_NE(ToJson(s).find("\"id\": " + std::to_string(c.want)), std::string::npos);
  }
}

TEST(RecordsJson, BadValuesAreRefusedWithTheField) {
  struct Case {
    std::string text;
    std::string want;  // part of the error text
  };
  // Integers are judged by spelling as well as value: 1.0 and 1e3 are refused though both are
  // whole. One past the maximum is reported as an overflow, while one below the minimum gets the
  // general integer message.
  const Case cases[] = {
      {R"({"id": 1.0})", R"(field "id" of Site: want an integer, got number 1.0)"},
      {R"({"id": 1e3})", "want an integer"},
      {R"({"id": 9223372036854775808})", "overflows a 64-bit integer"},
      {R"({"id": -9223372036854775809})", "want an integer"},
      {R"({"id": "7"})", "want an integer, got string"},
      {R"({"id": true})", "want an integer, got boolean"},
      {R"({"slug": 5})", R"(field "slug" of Site: want a string, got number 5)"},
      {R"({"wp_plugins": "x"})", "want a list of strings, got string"},
      {R"({"wp_plugins": [1]})", "want a list of strings"},
      {R"({"created_at": "yesterday"})", R"(want an RFC 3339 time, got "yesterday")"},
      {R"({"created_at": 5})", "want a time string"},
      {R"({"deleted_at": "2026-13-01T00:00:00Z"})", "RFC 3339"},
      {R"({"current_version": 2.5})", "want an integer"},
      {"[1, 2]", "Site: want an object, got array"},
      {R"({"id": 1)", "parse error"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Site s;
    Status st = FromJson(c.text, &s);
    // Stops the test if the text was accepted, so error() is asked only of a failed Status.
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos)
        << c.text << " -> " << st.error().Text();
  }
}

TEST(RecordsJson, NestedFailuresNameThePath) {
  PublishReceipt p;
  Status st = FromJson(R"({"site": {"id": "x"}})", &p);
  ASSERT_FALSE(st.ok());
  // Each level puts its own field in front, so the path reads from the outermost record to the
  // innermost, with the reason last.
  EXPECT_EQ(st.error().Text(),
            R"(field "site" of PublishReceipt: field "id" of Site: want an integer, got string)");

  std::vector<Site> sites;
  // Elements count from zero: the empty object is element 0 and reads fine, the bad slug is in
  // element 1.
  st = FromJsonMember(R"({"sites": [{}, {"slug": []}]})", "sites", &sites);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("element 1"), std::string::npos) << st.error().Text();
}

TEST(RecordsJson, TrailingDataOnlyWhenAllowed) {
  CreateSiteRequest r;
  EXPECT_FALSE(FromJson(R"({"slug": "a"} {"slug": "b"})", &r).ok());
  // White space after the value does not count as trailing data.
  EXPECT_TRUE(FromJson("{\"slug\": \"a\"}\n\t ", &r).ok());
  ASSERT_TRUE(FromJson(R"({"slug": "b"} garbage)", &r, Trailing::kIgnore).ok());
  EXPECT_EQ(r.slug, "b");
  // kIgnore forgives only what follows a complete value; a value cut short still fails.
  EXPECT_FALSE(FromJson(R"({"slug": )", &r, Trailing::kIgnore).ok());
}

TEST(RecordsJson, TimesAreReadInAnyOffsetAndWrittenInUtc) {
  SiteAlias a = Read<SiteAlias>(
      R"({"host": "www.example.org", "created_at": "2026-12-16T06:55:09.500+01:00"})");
  // 06:55:09.500 at +01:00 is 05:55:09.5 in UTC, and the fraction loses its trailing zeros. The
  // site key was missing from the input but is still written, as an empty string.
  EXPECT_EQ(ToJson(a, 0),
            R"({"host":"www.example.org","site":"","created_at":"2026-12-16T05:55:09.5Z"})");
}

TEST(RecordsJson, ListsAreWrittenAsMembers) {
  JsonWriter w(0);
  WriteJsonMember(w, "versions", std::vector<Version>{});
  EXPECT_EQ(w.Take(), R"({"versions":[]})");
  // The second entry has an empty string, which must read back equal to the original.
  std::vector<BlueprintInfo> blueprints{{"blog", "A blog"}, {"shop", ""}};
  JsonWriter w2(0);
  WriteJsonMember(w2, "blueprints", blueprints);
  std::string text = w2.Take();
  std::vector<BlueprintInfo> back;
  ASSERT_TRUE(FromJsonMember(text, "blueprints", &back).ok());
  EXPECT_EQ(back, blueprints);
}

// ---- Records declared outside records.h ----

// A record of another library's own JSON, as wp-cli's user list gives it.
struct Member {
  // Text even though ID may arrive as a number, which keeps leading zeros and values too large for
  // int64_t.
  std::string id;
  std::string login;

  bool operator==(const Member&) const = default;

  // Appears in error messages, as in: field "ID" of Member.
  static constexpr std::string_view kWireName = "Member";
  // Must come after the members it points to, since a static member's initialiser sees only names
  // declared before it. Its order is also the order of writing.
  static constexpr auto kWireFields = std::tuple{
      TextOrIntField("ID", &Member::id),
      Field("login", &Member::login, Omit::kEmpty),
  };
};

TEST(LocalRecordJson, ReadsAndWritesThroughTheSameFieldList) {
  std::vector<Member> list;
  ASSERT_TRUE(FromJson(R"([{"ID": 3, "login": "ann"}, {"ID": "09"}, {"ID": -4},)"
                       R"( {"ID": 18446744073709551615}, {"ID": null}, {}])",
                       &list)
                  .ok());
  // Numbers keep their digits as text, including 18446744073709551615, which is beyond int64_t.
  // Null and a missing ID both leave the text empty.
  EXPECT_EQ(list, (std::vector<Member>{
                      {"3", "ann"}, {"09", ""}, {"-4", ""}, {"18446744073709551615", ""}, {}, {}}));
  // An ID read as the number 3 is written back as the string "3", so the text may change on a
  // round trip while the record does not.
  EXPECT_EQ(ToJson(Member{"3", "ann"}, 0), R"({"ID":"3","login":"ann"})");
}

TEST(LocalRecordJson, TextOrIntRefusesOtherValues) {
  for (const char* text :
       {R"({"ID": 1.5})", R"({"ID": 1e3})", R"({"ID": true})", R"({"ID": []})"}) {
    Member m;
    Status st = FromJson(text, &m);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_NE(st.error().Text().find(R"(field "ID" of Member: want a string or an integer)"),
              std::string::npos)
        << st.error().Text();
  }
}

TEST(StringListJson, ReadsAnArrayOfStrings) {
  // Starts with an entry to show that a read replaces the list rather than adding to it.
  std::vector<std::string> list{"old"};
  ASSERT_TRUE(FromJson(R"(["https://a.test/cb", null, "x"])", &list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"https://a.test/cb", "", "x"}));
  ASSERT_TRUE(FromJson("null", &list).ok());
  EXPECT_TRUE(list.empty());

  const std::pair<const char*, const char*> bad[] = {
      {R"({"not": "a list"})", "want a list of strings, got object"},
      {R"(["a", 1])", "want a list of strings, got an element of type number 1"},
      {R"(["a")", "parse error"},
  };
  for (const auto& [text, want] : bad) {
    Status st = FromJson(text, &list);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_NE(st.error().Text().find(want), std::string::npos) << st.error().Text();
  }
}

TEST(ReadFailure, NamesTheStageAndFieldWithoutTheValue) {
  using Stage = ReadFailure::Stage;
  struct Case {
    std::string text;
    Stage stage;
    size_t byte;
    std::string key;
    FieldKind kind;
  };
  // byte is set only for syntax errors and counts from one: the cut-off text has 8 characters, so
  // its end is reported as 9, and empty input as 1. Where title and slug are both wrong, slug is
  // named although it comes later in the text, because fields are checked in field-list order.
  const Case cases[] = {
      {R"({"id": 7, "slug": "a"})", Stage::kNone, 0, "", FieldKind{}},
      {R"({"id": 1)", Stage::kSyntax, 9, "", FieldKind{}},
      {"", Stage::kSyntax, 1, "", FieldKind{}},
      {"[1]", Stage::kShape, 0, "", FieldKind{}},
      {R"({"title": 1, "slug": 5})", Stage::kField, 0, "slug", FieldKind::kText},
      {R"({"id": "qvt_secret"})", Stage::kField, 0, "id", FieldKind::kInteger},
      {R"({"id": 9223372036854775808})", Stage::kField, 0, "id", FieldKind::kInteger},
      {R"({"wp_plugins": {}})", Stage::kField, 0, "wp_plugins", FieldKind::kTextList},
      {R"({"created_at": "soon"})", Stage::kField, 0, "created_at", FieldKind::kTime},
  };
  for (const Case& c : cases) {
    Site s;
    ReadFailure f;
    Status st = FromJson(c.text, &s, Trailing::kReject, &f);
    EXPECT_EQ(st.ok(), c.stage == Stage::kNone) << c.text;
    EXPECT_EQ(f.stage, c.stage) << c.text;
    EXPECT_EQ(f.byte, c.byte) << c.text;
    EXPECT_EQ(f.key, c.key) << c.text;
    EXPECT_EQ(f.kind, c.kind) << c.text;
  }

  // A nested record's failure names the outer field.
  PublishReceipt p;
  ReadFailure f;
  ASSERT_FALSE(FromJson(R"({"site": {"id": "x"}})", &p, Trailing::kReject, &f).ok());
  EXPECT_EQ(f.stage, Stage::kField);
  // The error text spells out the whole path down to id, but ReadFailure holds a single key, that
  // of the outer record.
  EXPECT_EQ(f.key, "site");
  EXPECT_EQ(f.kind, FieldKind::kRecord);
}

}  // namespace
}  // namespace quorvane::api
