/*
 * Checks the naming rules and the archive errors through their public functions, without building
 * a zip. A table of paths pins the exact reason text Forbidden returns, including near misses that
 * must pass and paths that several rules could claim. The error tests compare whole messages,
 * codes and statuses, so a change of wording, listing order or list length in the rules shows up
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive.h"

namespace quorvane::archive {
namespace {

// Rows that fit two rules fix the order of the checks: ".ssh/id_rsa.pub" also fits "*id_rsa*", yet
// the directory reason is expected.
TEST(ForbiddenTest, NamesTheFirstRuleThatMatches) {
  const std::string cred = "credential-like file";
  const std::string control = "server control file";
  const std::string code = "server-side code is never executed on the static lane";
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"index.html", ""},
      {"css/site.css", ""},
      {"docs/readme.txt", ""},
      {".well-known/security.txt", ""},
      {"environment.html", ""},
      {"a.php.html", ""},
      {"keys/public.asc", ""},
      // Credential directories, anywhere in the path, in any letter case.
      {".ssh/id_rsa.pub", "credential directory .ssh"},
      {"home/.aws/config", "credential directory .aws"},
      {"x/.KUBE/config", "credential directory .kube"},
      {".docker", "credential directory .docker"},
      {"a/.gnupg/b/c.txt", "credential directory .gnupg"},
      // Credential-like files by shell pattern on the base name.
      {".env", cred},
      {"admin/.ENV", cred},
      {".env.production", cred},
      {".npmrc", cred},
      {"sub/.netrc", cred},
      {"credentials.json", cred},
      {"tls/server.pem", cred},
      {".pem", cred},
      {"x.KEY", cred},
      {"x.\u212Aey", cred},  // KELVIN SIGN lower-cases to "k"
      {"a.p12", cred},
      {"a.pfx", cred},
      {"ca.crt", cred},
      {"backup_id_rsa_old", cred},
      {"id_ed25519.pub", cred},
      {".htpasswd", cred},
      {"blog/wp-config.php", cred},
      // Server control files.
      {".htaccess", control},
      {"sub/.user.ini", control},
      {"WEB.CONFIG", control},
      // Server-side code by extension, the last dot counting.
      {"x.php", code},
      {"X.PHP", code},
      {"a.tar.phtml", code},
      {"app.phar", code},
      {"old.php5", code},
      {"cgi-bin/run.cgi", code},
      {"tool.pl", code},
      {"script.py", code},
      {"deploy.sh", code},
      {"deploy.bash", code},
      {"app.rb", code},
      {"default.asp", code},
      {"default.aspx", code},
      {"index.jsp", code},
      {".php", code},
      // Trailing slashes are dropped before the base name is taken.
      {"dir/x.php/", code},
      {"", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, and the streamed path tells which row failed.
    EXPECT_EQ(Forbidden(c.path), c.reason) << c.path;
  }
}

TEST(JunkFileTest, MatchesExactBaseNamesOnly) {
  for (const char* junk : {".DS_Store", "Thumbs.db", ".gitignore", ".gitattributes"}) {
    EXPECT_TRUE(IsJunkFile(junk)) << junk;
  }
  // Near misses: other letter case, text after or before a listed name, and the empty name.
  for (const char* kept : {".ds_store", "thumbs.db", ".gitignore.txt", "x.gitattributes", ""}) {
    EXPECT_FALSE(IsJunkFile(kept)) << kept;
  }
}

TEST(ForbiddenErrorTest, ListsPathsInByteOrder) {
  // Given out of order on purpose. By byte value "B" (0x42) comes before "a" (0x61), which comes
  // before "b" (0x62).
  Error e = ForbiddenError({{"b.php", "r1"}, {"B.php", "r2"}, {"a/x.pem", "r3"}});
  EXPECT_EQ(e.code(), kCodeForbidden);
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.message(),
            "3 file(s) cannot be published:\n  B.php (r2)\n  a/x.pem (r3)\n  b.php (r1)");

  std::map<std::string, std::string> twelve;
  // Gives f10 to f21, exactly as many as the message lists, so no "more" may appear yet.
  for (int i = 10; i < 22; i++) twelve["f" + std::to_string(i)] = "r";
  EXPECT_EQ(ForbiddenError(twelve).message().find("more"), std::string::npos);
  // The thirteenth path sorts last, so it is the one cut off and f21 stays the last one named.
  twelve["f99"] = "r";
  // Kept in a string of its own, since the Error is a temporary that is gone after this statement.
  const std::string text = ForbiddenError(twelve).message();
  EXPECT_TRUE(text.ends_with("\n  f21 (r) ... and 1 more")) << text;
}

TEST(InvalidErrorTest, CarriesTheReason) {
  Error e = InvalidError("not a valid zip archive");
  EXPECT_EQ(e.code(), kCodeInvalid);
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.message(), "invalid archive: not a valid zip archive");
  // Added context must not hide the code from the check.
  EXPECT_TRUE(IsInvalid(e.WithContext("stage")));
  EXPECT_FALSE(IsForbidden(e));
}

}  // namespace
}  // namespace quorvane::archive
