/*
 * Fetches, checks and caches the JSON documents behind OAuth client ids that are URLs. Get checks
 * the address first, then tries the cache, and on a miss runs fetch, which follows redirects
 * itself and hands the last body to readDocument along with the address first asked for. fetch
 * also reports how long the answer may be kept, and only a positive lifetime leads to keep. The
 * mutex guards the cache alone and is not held during a fetch, so two callers may fetch the same
 * address at once and the later entry replaces the earlier.
 */
#include "gateway/client_documents.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http_call.h"
#include "gateway/oauth_records.h"

namespace quorvane::gateway {
namespace {

constexpr int kMaxRedirects = 3;
// This limit and the next are also written out in refusal texts ("2048 bytes", "1 to 10
// addresses"), so a change here needs the same change there.
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxRedirectURIs = 10;

Error refused(std::string_view why) {
  return OAuthErr("invalid_client", "client metadata document refused: " + std::string(why));
}

// The address rules of a document's URL: https with a host, a path below the
// root, no user information, fragment or dot segments.
Status checkAddress(std::string_view url) {
  if (url.size() > kMaxURL) return refused("its address is longer than 2048 bytes");
  auto u = ParseOAuthURL(url);
  if (!u.ok() || u->scheme != "https" || u->host.empty()) {
    return refused("its address must be an https URL");
  }
  if (u->has_userinfo || u->has_fragment) {
    return refused("its address may not carry user information or a fragment");
  }
  if (u->path.empty() || u->path == "/") return refused("its address must have a path");
  // Segments are compared whole: "/a/../good.json" is refused, while "/a/..b" passes.
  for (const std::string& seg : Split(u->path, '/')) {
    if (seg == "." || seg == "..") return refused("its address may not hold . or .. segments");
  }
  if (!BrowserHost(url)) return refused("its address has no usable host");
  return {};
}

// The checks of the document's content against the address it came from.
Result<ClientDocument> readDocument(std::string_view url, std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return refused("it is not a JSON object");
  auto id = v.find("client_id");
  // The match is on exact text, with no normalizing, so a document that spells its own address
  // differently is refused.
  if (id == v.end() || !id->is_string() || id->get<std::string>() != url) {
    return refused("its client_id is not the address it was fetched from");
  }
  // A document is public for all to read: it cannot carry a secret, and its
  // client can only be a public one.
  if (v.contains("client_secret")) return refused("it carries a client_secret");
  auto method = v.find("token_endpoint_auth_method");
  // A missing method passes; one that is present but not a string is refused like a wrong one.
  if (method != v.end() && (!method->is_string() || method->get<std::string>() != "none")) {
    return refused("its token_endpoint_auth_method must be none");
  }
  ClientDocument doc;
  doc.client_id = std::string(url);
  doc.host = BrowserHost(url).value_or("");
  auto uris = v.find("redirect_uris");
  if (uris == v.end() || !uris->is_array() || uris->empty() || uris->size() > kMaxRedirectURIs) {
    return refused("its redirect_uris must list 1 to 10 addresses");
  }
  for (const auto& u : *uris) {
    if (!u.is_string() || !ValidRedirectURI(u.get<std::string>())) {
      return refused(
          "its redirect_uris must be https URLs, or http://localhost / http://127.0.0.1 with any "
          "port, without fragments");
    }
    doc.redirect_uris.push_back(u.get<std::string>());
  }
  auto name = v.find("client_name");
  // A name that is not a string is ignored rather than refused, which leaves client_name empty.
  if (name != v.end() && name->is_string()) doc.client_name = name->get<std::string>();
  return doc;
}

}  // namespace

bool IsDocumentClientID(std::string_view client_id) {
  return client_id.find("://") != std::string_view::npos;
}

std::chrono::seconds DocumentLifetime(std::string_view cache_control, std::chrono::seconds fallback,
                                      std::chrono::seconds cap) {
  std::chrono::seconds life = fallback;
  // The loop goes on after a max-age, so "max-age=3600, no-cache" still gives 0. When max-age is
  // repeated, the last one counts.
  for (const std::string& part : Split(cache_control, ',')) {
    std::string d = ToLower(TrimSpace(part));
    if (d == "no-store" || d == "no-cache") return std::chrono::seconds(0);
    if (StartsWith(d, "max-age=")) {
      std::string_view n = std::string_view(d).substr(8);
      if (!n.empty() && n.front() == '"' && n.back() == '"' && n.size() >= 2) {
        n = n.substr(1, n.size() - 2);
      }
      int64_t secs = 0;
      // from_chars stops at the first character it can't use without reporting an error, so the
      // end is compared below; otherwise "60s" would count as 60.
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), secs);
      // A number too large for us still means "long": the cap applies.
      if (ec == std::errc::result_out_of_range)
        secs = cap.count();
      else if (ec != std::errc() || end != n.data() + n.size() || secs < 0)
        return std::chrono::seconds(0);
      life = std::chrono::seconds(secs);
    }
  }
  return std::min(life, cap);
}

Result<ClientDocument> ClientDocuments::Get(const Context& ctx, std::string_view url) {
  TRY(checkAddress(url));
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = cache_.find(url);
    if (it != cache_.end()) {
      if (std::chrono::steady_clock::now() < it->second.expires) return it->second.doc;
      cache_.erase(it);
    }
  }
  std::chrono::seconds lifetime{0};
  // A refusal leaves here, before keep, so failures are not cached and the next Get tries again.
  TRY_ASSIGN(doc, fetch(ctx, std::string(url), &lifetime));
  if (lifetime.count() > 0) keep(doc, lifetime);
  return doc;
}

Result<ClientDocument> ClientDocuments::fetch(const Context& ctx, const std::string& url,
                                              std::chrono::seconds* lifetime) {
  const std::string host = BrowserHost(url).value_or("");
  // One deadline for the whole fetch, redirects included.
  const Context limited = ctx.WithTimeout(cfg_.timeout);
  std::string at = url;
  for (int hop = 0;; ++hop) {
    HttpCall call;
    call.url = at;
    call.headers = {"Accept: application/json"};
    call.user_agent = "quorvane";
    call.timeout = cfg_.timeout;
    call.connect_timeout = cfg_.timeout;
    call.use_proxy = false;
    call.max_answer_bytes = cfg_.max_bytes;
    call.wanted_headers = {"cache-control"};
    call.https_only = true;
    call.ca_file = cfg_.ca_file;
    // The check sees the socket address, not the name, so a public name that resolves to a private
    // address is refused as well.
    call.allow_address = [loopback = cfg_.allow_loopback](const struct sockaddr* a) {
      return PublicAddress(a, loopback);
    };
    auto answer = PerformHttp(limited, call);
    if (!answer.ok()) {
      // The caller's own cancellation or deadline is passed on as it is. Only when the fetch's own
      // limit ran out does the timeout become a refusal below.
      TRY(ctx.Err());
      if (answer.error().Is(kHttpAddressRefused)) {
        return refused("its host has a private or loopback address");
      }
      if (answer.error().Is(kDeadlineExceeded)) return refused("its host did not answer in time");
      return refused("it could not be fetched: " + answer.error().Text());
    }
    if (answer->status >= 300 && answer->status < 400 && !answer->redirect_url.empty()) {
      // Only the same host may move its document: another host would be
      // speaking for this client id.
      const std::string& next = answer->redirect_url;
      auto u = ParseOAuthURL(next);
      if (!u.ok() || u->scheme != "https" || BrowserHost(next).value_or("") != host) {
        return refused("it redirects to another host");
      }
      // Redirects at hops 0 and 1 are followed and one at hop 2 is refused, so a fetch makes at
      // most three requests.
      if (hop + 1 >= kMaxRedirects) return refused("it redirects too often");
      at = next;
      continue;
    }
    if (answer->status != 200) {
      return refused(
          Format("its address answered HTTP %d", {static_cast<int64_t>(answer->status)}));
    }
    // A capped body is cut short, so it is refused by size before the parser could call it bad
    // JSON.
    if (answer->body_capped) {
      return refused(Format("it is larger than %d bytes", {static_cast<int64_t>(cfg_.max_bytes)}));
    }
    // Only the final answer's header counts; those of the redirects before it are dropped.
    auto cc = answer->headers.find("cache-control");
    *lifetime = DocumentLifetime(cc == answer->headers.end() ? "" : cc->second, cfg_.default_age,
                                 cfg_.max_age);
    // This passes url, not at: after a redirect the client_id must still be the address first
    // asked for.
    return readDocument(url, answer->body);
  }
}

void ClientDocuments::keep(const ClientDocument& doc, std::chrono::seconds lifetime) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  // Expired entries go first, so a live one is given up only when all 256 are still fresh.
  if (cache_.size() >= kMaxEntries) {
    std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
  }
  if (cache_.size() >= kMaxEntries) {
    // Still full: the entry closest to its end makes room.
    auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    cache_.erase(soonest);
  }
  cache_[doc.client_id] = Entry{doc, now + lifetime};
}

}  // namespace quorvane::gateway
