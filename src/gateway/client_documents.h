// Clients known by a metadata document instead of a registration: the
// client id is an https URL, and the JSON document found there names the
// client and its redirect URIs. Documents are fetched with care, since the
// address comes from whoever opens the authorization page: https only, a
// redirect only to the same host, no private or loopback address (loopback
// only for a gateway that itself listens there), a few KB at most, a short
// deadline; kept as long as their caching headers allow, at most a day.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::gateway {

struct ClientDocument {
  std::string client_id;    // the address it was fetched from
  std::string host;         // that address's host (and port), shown to the user
  std::string client_name;  // as written; "" when absent
  std::vector<std::string> redirect_uris;
};

struct ClientDocumentsConfig {
  // Documents on loopback addresses are fetched (a gateway listening on
  // loopback, for tests).
  bool allow_loopback = false;
  // Certificates trusted instead of the system's; "" for the system's.
  std::string ca_file;
  std::chrono::milliseconds timeout{5000};
  size_t max_bytes = 5 * 1024;
  std::chrono::seconds max_age{24 * 3600};
  // Kept when the answer says nothing about caching.
  std::chrono::seconds default_age{600};
};

// True for a client id that names a document (any "scheme://" text); such
// an id is never a registered one.
bool IsDocumentClientID(std::string_view client_id);

// How long an answer with this Cache-Control header may be kept: 0 for
// no-store or no-cache, else its max-age (s-maxage is a shared cache's), `fallback` when it
// says neither; never more than `cap`.
std::chrono::seconds DocumentLifetime(std::string_view cache_control, std::chrono::seconds fallback,
                                      std::chrono::seconds cap);

class ClientDocuments {
 public:
  explicit ClientDocuments(ClientDocumentsConfig cfg) : cfg_(std::move(cfg)) {}
  ClientDocuments(const ClientDocuments&) = delete;
  ClientDocuments& operator=(const ClientDocuments&) = delete;

  // The checked document of `url`, from the cache while it is fresh. Errors
  // are OAuth invalid_client errors whose description says what was wrong
  // with the address or the document.
  Result<ClientDocument> Get(const Context& ctx, std::string_view url);

 private:
  struct Entry {
    ClientDocument doc;
    std::chrono::steady_clock::time_point expires;
  };
  Result<ClientDocument> fetch(const Context& ctx, const std::string& url,
                               std::chrono::seconds* lifetime);
  void keep(const ClientDocument& doc, std::chrono::seconds lifetime);

  static constexpr size_t kMaxEntries = 256;
  ClientDocumentsConfig cfg_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

}  // namespace quorvane::gateway
