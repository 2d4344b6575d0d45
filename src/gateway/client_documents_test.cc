// Client metadata documents fetched from a real nginx over https with a test
// certificate: the documents refused and why, same-host redirects, caching,
// and a client known only by its document going through consent and the
// token endpoint.
#include "gateway/client_documents.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "gateway/core.h"
#include "gateway/oauth_records.h"
#include "store/store.h"
#include "testing/nginx_harness.h"

namespace quorvane::gateway {
namespace {

using std::chrono::seconds;

Context bg() { return Context::Background(); }

// The rows use a fallback of 600 and a cap of 86400 seconds. The 23-digit max-age overflows
// int64_t and ends at the cap, just as 604800 does. "-5" parses but is negative and "soon" does
// not parse, and both give 0, not the fallback, which is for headers that say nothing about
// keeping.
TEST(DocumentLifetime, FollowsCacheControlWithinADay) {
  const seconds fallback(600), cap(86400);
  struct Case {
    std::string header;
    int64_t want;
  } cases[] = {
      {"", 600},
      {"max-age=60", 60},
      {"public, max-age=\"120\"", 120},
      {"max-age=604800", 86400},
      {"max-age=99999999999999999999999", 86400},
      {"no-store", 0},
      {"max-age=3600, no-cache", 0},
      {"max-age=0", 0},
      {"max-age=-5", 0},
      {"max-age=soon", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocumentLifetime(c.header, fallback, cap).count(), c.want) << c.header;
  }
}

// One https server block of a loopback nginx, answering from a directory of
// documents and a few fixed redirects.
class DocumentServer {
 public:
  // Builds the server in the order its parts need each other: the directory, the certificate in
  // it, a port, then the nginx configuration that names all three. On failure it returns null with
  // the reason in *why; the comma in those return statements sets the text and then yields
  // nullptr.
  static std::unique_ptr<DocumentServer> Start(std::string* why) {
    auto s = std::unique_ptr<DocumentServer>(new DocumentServer());
    auto dir = TempDir::Create("/tmp", "docs-");
    if (!dir.ok()) return *why = dir.error().Text(), nullptr;
    s->dir_ = std::make_unique<TempDir>(std::move(*dir));
    const std::string d = s->dir_->path();
    SpawnRunner run;
    ProcessSpec openssl{
        .path = "openssl",
        .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "1",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
        .env = {"PATH=/usr/bin:/bin"},
        .timeout = std::chrono::seconds(30),
        .combine_output = true};
    auto made = run.Run(bg(), openssl);
    if (!made.ok() || made->exit_code != 0) {
      return *why = "openssl: " + (made.ok() ? made->out : made.error().Text()), nullptr;
    }
    // The port has to be known before nginx starts, since it is written into the listen line and
    // into the absolute redirects.
    auto port = testing::FreeLoopbackPort();
    if (!port.ok()) return *why = port.error().Text(), nullptr;
    s->port_ = *port;
    if (!MakeDirs(d + "/www", 0755).ok() || !MakeDirs(d + "/root/nginx", 0755).ok()) {
      return *why = "make directories", nullptr;
    }
    const std::string p = std::to_string(s->port_);
    // An exact "location =" wins over the prefix "location /", so each special path keeps its own
    // behaviour and the rest get max-age=60. /elsewhere.json leads to the same port under another
    // host name, and /plain.json keeps host and port but drops to http, so it is the scheme test
    // that refuses it.
    std::string block =
        "server {\n"
        "  listen 127.0.0.1:" +
        p +
        " ssl;\n"
        "  ssl_certificate " +
        d +
        "/cert.pem;\n"
        "  ssl_certificate_key " +
        d +
        "/key.pem;\n"
        "  root " +
        d +
        "/www;\n"
        "  default_type application/json;\n"
        "  location = /elsewhere.json { return 302 https://localhost:" +
        p +
        "/good.json; }\n"
        "  location = /moved.json { return 301 /moved-to.json; }\n"
        "  location = /plain.json { return 302 http://127.0.0.1:" +
        p +
        "/moved-to.json; }\n"
        "  location = /fresh.json { add_header Cache-Control no-store; }\n"
        "  location / { add_header Cache-Control \"max-age=60\"; }\n"
        "}\n";
    auto nginx = testing::NginxHarness::Start({.data_root = d + "/root", .extra_http = block});
    if (!nginx.ok()) return *why = nginx.error().Text(), nullptr;
    s->nginx_ = std::move(*nginx);
    return s;
  }

  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string CA() const { return dir_->path() + "/cert.pem"; }
  // ASSERT_TRUE returns from Put only. A failed write marks the test as failed, but the calling
  // test runs on.
  void Put(const std::string& path, const std::string& body) {
    ASSERT_TRUE(WriteFileAtomic(dir_->path() + "/www" + path, body, 0644).ok());
  }
  // A document for the address `path` (client_id given, else that address).
  void PutDocument(const std::string& path, const std::string& name,
                   const std::string& client_id = "", const std::string& extra = "") {
    // The arguments go into the JSON unescaped, so a caller can pass JSON escapes in the name, and
    // extra must begin with its own comma, as in ",\"client_secret\":\"x\"".
    Put(path, "{\"client_id\":\"" + (client_id.empty() ? URL(path) : client_id) +
                  "\",\"client_name\":\"" + name +
                  "\",\"redirect_uris\":[\"http://127.0.0.1:33418/callback\"]" + extra + "}");
  }

 private:
  DocumentServer() = default;
  // Declared before nginx_, so it is destroyed after it: the directory with the documents and the
  // certificate outlives the harness that serves them.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<testing::NginxHarness> nginx_;
  int port_ = 0;
};

// One server is shared by the whole suite, so files put by one test are still there for the next.
// Tests therefore write the documents they rely on themselves.
class ClientDocumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without nginx, server_ stays null and why_ empty, and SetUp then skips each test.
    if (!testing::NginxHarness::Available()) return;
    server_ = DocumentServer::Start(&why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which is why the bodies use server_
    // without a null check.
    if (server_ == nullptr) GTEST_SKIP() << "no https document server: " << why_;
  }
  // Both settings are needed to reach this server: it listens on a loopback address, and its
  // certificate is not one the system trusts.
  ClientDocumentsConfig Trusting() const {
    return {.allow_loopback = true, .ca_file = server_->CA()};
  }

  static DocumentServer* server_;
  static std::string why_;
};
DocumentServer* ClientDocumentsTest::server_ = nullptr;
std::string ClientDocumentsTest::why_;

TEST_F(ClientDocumentsTest, RefusedDocuments) {
  DocumentServer& s = *server_;
  s.PutDocument("/good.json", "Good Agent");
  // Served at one address but claiming another document's address as its client_id.
  s.PutDocument("/wrong-id.json", "Impostor", s.URL("/good.json"));
  s.PutDocument("/secret.json", "Secretive", "", ",\"client_secret\":\"x\"");
  s.PutDocument("/basic.json", "Confidential", "",
                ",\"token_endpoint_auth_method\":\"client_secret_basic\"");
  // The client_id is right here and in the next two documents, so that a refusal comes from the
  // part under test and not from the earlier id check.
  s.Put("/no-uris.json", "{\"client_id\":\"" + s.URL("/no-uris.json") + "\"}");
  s.Put("/bad-uri.json", "{\"client_id\":\"" + s.URL("/bad-uri.json") +
                             "\",\"redirect_uris\":[\"http://evil.example/cb\"]}");
  // The padding alone, 6000 bytes, exceeds the default max_bytes of 5 * 1024 = 5120.
  s.Put("/big.json", "{\"client_id\":\"" + s.URL("/big.json") +
                         "\",\"redirect_uris\":[\"http://127.0.0.1:1/cb\"],\"pad\":\"" +
                         std::string(6000, 'x') + "\"}");
  // Valid JSON, so it passes the parser and fails only because it is not an object.
  s.Put("/list.json", "[1,2]");

  // A row switches off loopback or trusted to make /good.json, otherwise acceptable, fail for that
  // one reason. Rows with a bad address, such as the http one on port 1, are refused before a
  // connection is tried.
  struct Case {
    std::string url;
    std::string why;
    bool loopback = true;
    bool trusted = true;
  } cases[] = {
      {s.URL("/wrong-id.json"), "its client_id is not the address it was fetched from"},
      {s.URL("/big.json"), "it is larger than 5120 bytes"},
      {s.URL("/good.json"), "its host has a private or loopback address", false},
      {s.URL("/elsewhere.json"), "it redirects to another host"},
      {s.URL("/plain.json"), "it redirects to another host"},
      {"http://127.0.0.1:1/good.json", "its address must be an https URL"},
      {s.URL("/missing.json"), "its address answered HTTP 404"},
      {s.URL("/secret.json"), "it carries a client_secret"},
      {s.URL("/basic.json"), "its token_endpoint_auth_method must be none"},
      {s.URL("/no-uris.json"), "its redirect_uris must list 1 to 10 addresses"},
      {s.URL("/bad-uri.json"), "its redirect_uris must be https URLs"},
      {s.URL("/list.json"), "it is not a JSON object"},
      {s.URL("/"), "its address must have a path"},
      {s.URL("/a/../good.json"), "its address may not hold . or .. segments"},
      {s.URL("/good.json#x"), "its address may not carry user information or a fragment"},
      {s.URL("/good.json"), "it could not be fetched", true, false},
  };
  for (const Case& c : cases) {
    ClientDocumentsConfig cfg = Trusting();
    cfg.allow_loopback = c.loopback;
    if (!c.trusted) cfg.ca_file = "/nonexistent/ca.pem";
    // A new object for each row starts with an empty cache, so no row depends on an earlier one.
    ClientDocuments docs(cfg);
    auto got = docs.Get(bg(), c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().code(), "invalid_client") << c.url;
    // A substring search, because some rows give only the start of the text: the redirect_uris
    // message goes on, and "it could not be fetched" is followed by the transport's own error.
    EXPECT_NE(got.error().message().find("client metadata document refused: " + c.why),
              std::string::npos)
        << c.url << ": " << got.error().message();
  }
}

// A host that takes the connection but never answers is given up on at the
// deadline.
TEST_F(ClientDocumentsTest, ASilentHostIsGivenUpOn) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept, yet the kernel completes the TCP connection from the backlog. The client
  // therefore connects and then waits for a TLS reply that never comes, which only the deadline
  // can end.
  ASSERT_EQ(::listen(fd.get(), 4), 0);
  ClientDocumentsConfig cfg = Trusting();
  // Shortened from the default 5000 ms to keep the test quick.
  cfg.timeout = std::chrono::milliseconds(300);
  ClientDocuments docs(cfg);
  auto got = docs.Get(bg(), "https://127.0.0.1:" + std::to_string(*port) + "/agent.json");
  ASSERT_FALSE(got.ok());
  // The deadline that ran out is the fetch's own and not the caller's, so the result is this
  // refusal and not a context error.
  EXPECT_EQ(got.error().message(),
            "client metadata document refused: its host did not answer in time");
}

TEST_F(ClientDocumentsTest, SameHostRedirectsAndCaching) {
  DocumentServer& s = *server_;
  // The cache belongs to the object, so the whole test has to use this one for the caching checks
  // below to mean anything.
  ClientDocuments docs(Trusting());
  // A document may move within its host; it still speaks for the first address.
  s.PutDocument("/moved-to.json", "Moved Agent", s.URL("/moved.json"));
  auto moved = docs.Get(bg(), s.URL("/moved.json"));
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->client_name, "Moved Agent");
  EXPECT_EQ(moved->host, "127.0.0.1:" + s.URL("").substr(s.URL("").rfind(':') + 1));

  // Kept while its max-age lasts; a no-store document is fetched every time.
  s.PutDocument("/cached.json", "First");
  s.PutDocument("/fresh.json", "First");
  ASSERT_TRUE(docs.Get(bg(), s.URL("/cached.json")).ok());
  ASSERT_TRUE(docs.Get(bg(), s.URL("/fresh.json")).ok());
  // Both files change on the server, so whichever name comes back shows whether the cache or the
  // server answered.
  s.PutDocument("/cached.json", "Second");
  s.PutDocument("/fresh.json", "Second");
  // Far less than the 60 seconds of max-age has passed, so the old name comes from the cache.
  // /fresh.json had a lifetime of 0 and was never stored.
  EXPECT_EQ(docs.Get(bg(), s.URL("/cached.json"))->client_name, "First");
  EXPECT_EQ(docs.Get(bg(), s.URL("/fresh.json"))->client_name, "Second");
}

// A client known by its document, through the authorization server.
TEST_F(ClientDocumentsTest, ADocumentClientSignsIn) {
  DocumentServer& s = *server_;
  TempDir dir = *TempDir::Create("/tmp", "cimd-");
  auto db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
  Config cfg;
  cfg.public_url = "https://gw.test";
  // These two settings do for the core what Trusting() does in the tests above; without them the
  // document could not be fetched from the test server.
  cfg.client_documents_loopback = true;
  cfg.client_documents_ca = s.CA();
  Core core(db.get(), nullptr, nullptr, cfg, &NullLogger());
  Principal ana;
  ana.user = *db->CreateUser(bg(), "ana", 0, "", "staff");
  ana.token = db->CreateToken(bg(), ana.user.id, "web", {"read"}, std::chrono::hours(1))->token;

  const std::string id = s.URL("/agent.json");
  s.PutDocument("/agent.json", "Doc\\u0007 Agent");
  // Must equal the redirect URI that PutDocument writes into each document.
  const std::string cb = "http://127.0.0.1:33418/callback";

  // A well-formed loopback address on the listed port is still refused, because its path is not
  // the listed one.
  auto unlisted = core.oauth.OAuthClientRedirect(bg(), id, "http://127.0.0.1:33418/other");
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().message(),
            "redirect_uri is not listed in the client's metadata document");

  auto resolved = core.oauth.OAuthClientRedirect(bg(), id, cb);
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  EXPECT_EQ(resolved->first.name, "Doc Agent");  // cleaned as registration cleans names
  // Nothing is stored for a client nobody approved.
  EXPECT_FALSE(db->GetOAuthClient(bg(), id).ok());

  // The verifier has 49 characters, within the 43 to 128 that PKCE allows. The authorization
  // request carries only its S256 challenge; the verifier itself is first sent with the token
  // request.
  const std::string verifier = "the-verifier-the-verifier-the-verifier-0123456789";
  OAuthParams params = {{"client_id", id},
                        {"redirect_uri", cb},
                        {"response_type", "code"},
                        {"code_challenge", PkceChallenge(verifier)},
                        {"code_challenge_method", "S256"}};
  // Filled by OAuthValidateAuthorize and then handed to OAuthApprove, so the two calls must come
  // in this order.
  OAuthAuthz a;
  ASSERT_TRUE(core.oauth.OAuthValidateAuthorize(params, resolved->first, cb, &a).ok());
  auto code = core.oauth.OAuthApprove(bg(), ana, a);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  // The client proves itself with the code and the verifier alone; client_id and redirect_uri
  // repeat the values of the authorization request, and no client secret is among the parameters.
  auto tokens = core.oauth.OAuthToken(bg(), "127.0.0.1",
                                      {{"client_id", id},
                                       {"grant_type", "authorization_code"},
                                       {"code", *code},
                                       {"code_verifier", verifier},
                                       {"redirect_uri", cb}},
                                      {});
  ASSERT_TRUE(tokens.ok()) << tokens.error().Text();
  EXPECT_FALSE(tokens->access_token.empty());
  // The same lookup failed before the approval. The client is now stored under its URL, without a
  // secret and with the one redirect URI its document lists.
  auto stored = db->GetOAuthClient(bg(), id);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->secret_hash.empty());
  EXPECT_EQ(stored->redirect_uris, std::vector<std::string>{cb});
}

}  // namespace
}  // namespace quorvane::gateway
