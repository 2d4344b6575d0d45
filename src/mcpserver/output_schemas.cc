/*
 * Builds the JSON Schema text that describes the structured result of each tool. Small builders
 * make schemas for single values, arrays and objects; the record functions combine them, and one
 * switch picks the schema for an Output value, which is then dumped as compact text. Every call
 * builds its tree afresh, so no state is shared and calls need no order. The ordered JSON type
 * keeps keys as they were inserted, so the text follows the order of the field lists below.
 */
#include "mcpserver/output_schemas.h"

#include <nlohmann/json.hpp>

namespace quorvane::mcpserver::internal {
namespace {

using Json = nlohmann::ordered_json;

// The key is a borrowed pointer that must live until object() has copied it. Since required
// defaults to true, a two-part initializer such as {"id", integer()} makes a mandatory property.
struct Prop {
  const char* key;
  Json schema;
  bool required = true;
};

// Stands third in a Prop initializer, where its value false keeps the key out of "required".
constexpr bool kOmittedWhenEmpty = false;

// Fills both collections in one pass. For example, {"id", integer()} with {"name", str(),
// kOmittedWhenEmpty} lists both keys under "properties" but gives "required":["id"]. Keys must
// differ within one call: a repeated key would overwrite its schema yet could be listed twice as
// required.
Json object(std::initializer_list<Prop> props) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Prop& p : props) {
    properties[p.key] = p.schema;
    if (p.required) required.push_back(p.key);
  }
  Json o = {{"type", "object"}, {"properties", properties}};
  // With no mandatory key the keyword is left out, because older JSON Schema drafts reject an
  // empty "required" array.
  if (!required.empty()) o["required"] = required;
  return o;
}

Json str() { return {{"type", "string"}}; }
Json integer() { return {{"type", "integer"}}; }
Json boolean() { return {{"type", "boolean"}}; }
// No minimum length is set, so an empty array is valid.
Json arrayOf(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
Json strings() { return arrayOf(str()); }
// A default-made Json would be null; the explicit empty object is the schema that accepts every
// value.
Json anyValue() { return Json::object(); }  // raw JSON of any type

Json user() {
  return object({{"id", integer()},
                 {"login", str()},
                 {"name", str(), kOmittedWhenEmpty},
                 {"email", str(), kOmittedWhenEmpty},
                 {"role", str()},
                 {"created_at", str()}});
}

Json token() {
  return object({{"id", integer()},
                 {"name", str()},
                 {"scopes", strings()},
                 {"created_at", str()},
                 {"last_used_at", str(), kOmittedWhenEmpty},
                 {"expires_at", str()},
                 {"revoked_at", str(), kOmittedWhenEmpty},
                 {"user", str(), kOmittedWhenEmpty}});
}

// Used by the single site, the site list and both site receipts, so an edit here changes four
// outputs.
Json site() {
  return object({{"id", integer()},
                 {"slug", str()},
                 {"zone", str()},
                 {"host", str()},
                 {"kind", str()},
                 {"title", str(), kOmittedWhenEmpty},
                 {"owner", str()},
                 {"live_url", str()},
                 {"current_version", integer(), kOmittedWhenEmpty},
                 {"status", str()},
                 {"created_at", str()},
                 {"deleted_at", str(), kOmittedWhenEmpty},
                 {"wp_plugins", strings(), kOmittedWhenEmpty}});
}

// Shared by the version list and the publish receipt.
Json version() {
  return object({{"num", integer()},
                 {"status", str()},
                 {"size_bytes", integer()},
                 {"file_count", integer()},
                 {"sha256", str()},
                 {"message", str(), kOmittedWhenEmpty},
                 {"created_by", str()},
                 {"created_at", str()},
                 {"url", str(), kOmittedWhenEmpty}});
}

Json publishReceipt() {
  return object({{"site", site()},
                 {"version", version()},
                 {"live_url", str()},
                 {"version_url", str(), kOmittedWhenEmpty},
                 {"changed", object({{"files", integer()}, {"bytes", integer()}})},
                 {"share_blurb", str()},
                 {"next_steps", strings(), kOmittedWhenEmpty},
                 {"warnings", strings(), kOmittedWhenEmpty}});
}

Json zones() {
  return object({{"zones", strings()},
                 {"reserved_slugs", strings()},
                 {"limits", object({{"max_sites_per_user", integer()},
                                    {"max_archive_bytes", integer()},
                                    {"max_file_bytes", integer()},
                                    {"max_files", integer()},
                                    {"versions_retained", integer()}})}});
}

// The payload may be any JSON value, so its shape is not checked here.
Json approval() {
  return object({{"id", integer()},
                 {"action", str()},
                 {"target", str()},
                 {"payload", anyValue(), kOmittedWhenEmpty},
                 {"rationale", str(), kOmittedWhenEmpty},
                 {"status", str()},
                 {"requested_by", str()},
                 {"decided_by", str(), kOmittedWhenEmpty},
                 {"decided_at", str(), kOmittedWhenEmpty},
                 {"result", str(), kOmittedWhenEmpty},
                 {"created_at", str()},
                 {"expires_at", str()}});
}

// Both password fields are optional, so credentials without either one still validate.
Json credentials() {
  return object({{"host", str()},
                 {"admin_url", str()},
                 {"rest_url", str()},
                 {"wp_login", str()},
                 {"app_password", str(), kOmittedWhenEmpty},
                 {"password", str(), kOmittedWhenEmpty},
                 {"note", str()}});
}

// wp_cli and artisan runs differ only in what they ran on.
Json commandRun(const char* target) {
  // The caller's target becomes the first key: "host" for wp_cli runs, "app" for artisan runs.
  return object({{target, str()},
                 {"args", strings()},
                 {"stdout", str()},
                 {"stderr", str()},
                 {"exit_code", integer()},
                 {"duration", str()}});
}

// Wraps the array in an object because MCP structured content has an object at its root. The key
// is required, so an empty list must still be sent, as in {"sites":[]}.
Json list(const char* key, Json item) { return object({{key, arrayOf(std::move(item))}}); }

Json schema(Output o) {
  // Without a default label, compilers can warn when a new Output value has no case.
  switch (o) {
    case Output::kMe:
      return object({{"user", user()}, {"token", token()}});
    case Output::kSites:
      return list("sites", site());
    case Output::kSite:
      return site();
    case Output::kZones:
      return zones();
    case Output::kPublishReceipt:
      return publishReceipt();
    case Output::kVersions:
      return list("versions", version());
    case Output::kLogs:
      return object({{"host", str()}, {"lines", strings()}});
    case Output::kBlueprints:
      return list("blueprints", object({{"name", str()}, {"description", str()}}));
    case Output::kWPSiteReceipt:
      return object({{"site", site()},
                     {"credentials", credentials()},
                     {"share_blurb", str()},
                     {"next_steps", strings(), kOmittedWhenEmpty},
                     {"warnings", strings(), kOmittedWhenEmpty}});
    case Output::kWPRun:
      return commandRun("host");
    case Output::kWPCredentials:
      return credentials();
    case Output::kApps:
      return list("apps", object({{"name", str()},
                                  {"hosts", strings()},
                                  {"url", str()},
                                  {"members", strings(), kOmittedWhenEmpty}}));
    case Output::kArtisanRun:
      return commandRun("app");
    case Output::kApprovalReceipt:
      return object({{"approval", approval()},
                     {"existing", boolean(), kOmittedWhenEmpty},
                     {"share_blurb", str()},
                     {"next_steps", strings(), kOmittedWhenEmpty}});
    case Output::kApprovals:
      return list("approvals", approval());
  }
  // Only a value that matches no case gets here; the result has no properties and accepts any
  // object.
  return object({});
}

}  // namespace

std::string OutputSchema(Output o) { return schema(o).dump(); }

}  // namespace quorvane::mcpserver::internal
