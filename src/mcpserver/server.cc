/*
 * Answers JSON-RPC 2.0 messages on behalf of a set of registered tools. `Handle` screens and
 * parses the text, then hands it to `handleOne`, directly or item by item through `handleBatch`; a
 * tools/call goes on to `callTool`, which ties it to cancellation and progress, and to `CallTool`,
 * which decodes the arguments and runs the handler. One `InputRecord` drives both the published
 * schema and the validation, so the two must change together. A message travels as parsed value
 * and raw text side by side: the value decides, the text supplies the id and the arguments. The
 * setters and `AddTool` write plain members without a lock, so they belong before concurrent
 * `Handle` calls, while `InFlight` and `ReplyBudget` synchronize themselves.
 */
#include "mcpserver/server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "api/json_read.h"
#include "api/json_scan.h"
#include "base/format.h"
#include "base/json_writer.h"

namespace quorvane::mcpserver {
namespace {

using Json = nlohmann::json;

// ---- Schemas ----

void writeFieldSchema(JsonWriter& w, const InputField& f);

// Recurses through `writeFieldSchema` for arrays of records, so nested records get the same closed
// object form. A record that contained itself would never finish.
void writeRecordSchema(JsonWriter& w, const InputRecord& record) {
  w.BeginObject();
  w.Field("type", "object");
  w.Key("properties").BeginObject();
  for (const InputField& f : record.fields) {
    if (!f.listed) continue;
    w.Key(f.key);
    writeFieldSchema(w, f);
  }
  w.EndObject();
  std::vector<std::string> required;
  for (const InputField& f : record.fields) {
    // An unlisted field is kept out of "required" as well, or the schema would demand a property
    // it does not describe. `validate` does not look at `listed`, so such a field still has to be
    // optional for calls that follow the schema to pass.
    if (!f.optional && f.listed) required.push_back(f.key);
  }
  if (!required.empty()) w.Field("required", required);
  w.Field("additionalProperties", false);
  w.EndObject();
}

void writeFieldSchema(JsonWriter& w, const InputField& f) {
  w.BeginObject();
  switch (f.type) {
    case FieldType::kString:
      w.Field("type", "string");
      break;
    case FieldType::kInteger:
      w.Field("type", "integer");
      break;
    case FieldType::kBoolean:
      w.Field("type", "boolean");
      break;
    case FieldType::kStringArray:
    case FieldType::kRecordArray:
      w.Field("type", "array");
      break;
  }
  w.Field("description", f.description);
  if (f.type == FieldType::kStringArray) {
    w.Key("items").BeginObject().Field("type", "string").EndObject();
  } else if (f.type == FieldType::kRecordArray) {
    w.Key("items");
    // `items` is dereferenced unchecked here, in `validateField` and in `decode`, so a
    // kRecordArray field must have it set.
    writeRecordSchema(w, *f.items);
  }
  w.EndObject();
}

// ---- Validation and decoding ----

std::string typeName(const Json& v) {
  // The library's own type name is "number" for integers and fractions alike. Splitting off
  // integers keeps messages telling: 5 for a boolean field reads "want boolean, got integer", 5.5
  // reads "got number".
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  return v.type_name();
}

// Goes by value, not by spelling: 3.0 and 1e3 parse as floats yet pass, while 3.5 fails because
// truncation changes it. Size is not judged here; 1e30 passes and is turned down later by
// `decode`.
bool isWholeNumber(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// Builds the dotted path used in messages: key "name" under "items[2]" gives "items[2].name", and
// at the top level, where the path is empty, just "name".
std::string prefixed(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// The first schema violation of `v` against `record`, "" when none.
std::string validate(const InputRecord& record, const Json& v, const std::string& path);

// Returns "" for a match, otherwise the message for the first mismatch. Array elements are checked
// in order and named by index, so a number in second place of "tags" is reported as "tags[1]".
std::string validateField(const InputField& f, const Json& v, const std::string& where) {
  auto want = [&](std::string_view type) {
    return Format("property %q: want %s, got %s", {where, type, typeName(v)});
  };
  switch (f.type) {
    case FieldType::kString:
      return v.is_string() ? "" : want("string");
    case FieldType::kInteger:
      return isWholeNumber(v) ? "" : want("integer");
    case FieldType::kBoolean:
      return v.is_boolean() ? "" : want("boolean");
    case FieldType::kStringArray:
    case FieldType::kRecordArray: {
      // This leniency is for arrays alone; null for a string, integer or boolean is a type
      // mismatch. A required array given as null passes too, since its key is present, and
      // `decode` then leaves it unset.
      if (v.is_null()) return "";  // read as absent
      if (!v.is_array()) return want("array");
      for (size_t i = 0; i < v.size(); ++i) {
        const std::string item = where + "[" + std::to_string(i) + "]";
        if (f.type == FieldType::kStringArray) {
          if (!v[i].is_string()) {
            return Format("property %q: want string, got %s", {item, typeName(v[i])});
          }
        } else {
          std::string bad = validate(*f.items, v[i], item);
          if (!bad.empty()) return bad;
        }
      }
      return "";
    }
  }
  return "";
}

std::string validate(const InputRecord& record, const Json& v, const std::string& path) {
  if (!v.is_object()) {
    return path.empty() ? Format("want object, got %s", {typeName(v)})
                        : Format("property %q: want object, got %s", {path, typeName(v)});
  }
  // Three passes fix which problem is reported when there are several: missing required keys
  // first, then unknown keys, then wrong values. With "a" required, {"b":1} yields the missing
  // "a", not the unexpected "b".
  for (const InputField& f : record.fields) {
    if (!f.optional && !v.contains(f.key)) {
      return path.empty() ? Format("missing required property %q", {f.key})
                          : Format("property %q: missing required property %q", {path, f.key});
    }
  }
  for (const auto& [key, value] : v.items()) {
    bool known = false;
    for (const InputField& f : record.fields) known = known || f.key == key;
    if (!known) {
      return path.empty() ? Format("unexpected property %q", {key})
                          : Format("property %q: unexpected property %q", {path, key});
    }
  }
  for (const InputField& f : record.fields) {
    auto it = v.find(f.key);
    if (it == v.end()) continue;
    std::string bad = validateField(f, *it, prefixed(path, f.key));
    if (!bad.empty()) return bad;
  }
  return "";
}

// Decodes a validated object. Fails only for integers that do not fit.
Result<Args> decode(const InputRecord& record, const Json& v, const std::string& path) {
  // Relies on `validate` having accepted `v`: the `get` calls below throw on a value of the wrong
  // type, and unknown keys would be passed over silently.
  Args out;
  for (const InputField& f : record.fields) {
    auto it = v.find(f.key);
    // A null that got through validation belongs to an array field; skipping it makes the field
    // read as an empty list.
    if (it == v.end() || it->is_null()) continue;
    const Json& m = *it;
    switch (f.type) {
      case FieldType::kString:
        out.SetStr(f.key, m.get<std::string>());
        break;
      case FieldType::kBoolean:
        out.SetBool(f.key, m.get<bool>());
        break;
      case FieldType::kInteger: {
        // The schema admits any whole number; the field holds 64 bits.
        bool fits = m.is_number_integer();
        // The library counts unsigned values as integers as well, so `fits` is already true for
        // them and has to be narrowed: 9223372036854775807 is kept, 9223372036854775808 is
        // refused.
        if (m.is_number_unsigned()) fits = m.get<uint64_t>() <= uint64_t{INT64_MAX};
        if (m.is_number_float()) {
          const double d = m.get<double>();
          // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is exclusive
          // because INT64_MAX has no exact double and would round up to 2^63. The test must come
          // before the cast below, which is undefined for a double out of range.
          fits = d >= -9223372036854775808.0 && d < 9223372036854775808.0;
        }
        if (!fits) {
          return Error::Plain(Format("cannot decode %q: %s does not fit in a 64-bit integer",
                                     {prefixed(path, f.key), m.dump()}));
        }
        out.SetInt(f.key,
                   m.is_number_float() ? static_cast<int64_t>(m.get<double>()) : m.get<int64_t>());
        break;
      }
      case FieldType::kStringArray: {
        std::vector<std::string> list;
        for (const Json& e : m) list.push_back(e.get<std::string>());
        out.SetStrings(f.key, std::move(list));
        break;
      }
      case FieldType::kRecordArray: {
        std::vector<Args> list;
        for (size_t i = 0; i < m.size(); ++i) {
          // An error in a nested record returns from the whole decode with its full path, such as
          // "items[2].count"; the partly filled `out` is dropped.
          TRY_ASSIGN(item,
                     decode(*f.items, m[i], prefixed(path, f.key) + "[" + std::to_string(i) + "]"));
          list.push_back(std::move(item));
        }
        out.SetRecords(f.key, std::move(list));
        break;
      }
    }
  }
  return out;
}

// Linear search that returns a pointer into the vector, so the result is good only until that
// vector is next changed.
template <typename T>
const T* findIn(const std::vector<std::pair<std::string, T>>& v, std::string_view key) {
  for (const auto& [k, value] : v) {
    if (k == key) return &value;
  }
  return nullptr;
}

// Replaces the value of a key already present, which keeps keys unique within a list and lets
// `findIn` stop at the first match.
template <typename T>
void setIn(std::vector<std::pair<std::string, T>>& v, std::string key, T value) {
  for (auto& [k, old] : v) {
    if (k == key) {
      old = std::move(value);
      return;
    }
  }
  v.emplace_back(std::move(key), std::move(value));
}

// ---- JSON-RPC replies ----

// `id` is the raw JSON text of the request id ("null" when unknown).
std::string resultMessage(std::string_view id, std::string_view result_json) {
  // Both arguments are spliced in unescaped, so each must already be complete JSON text. This is
  // what lets an id such as 1.0 go back as 1.0 and not as 1.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id);
  out.append(R"(,"result":)");
  out.append(result_json);
  out.push_back('}');
  return out;
}

Reply malformed(std::string_view id, int code, std::string_view message) {
  return Reply{Reply::Kind::kMalformed, ErrorResponse(id, code, message), "", {}};
}

Reply response(std::string text) { return Reply{Reply::Kind::kResponse, std::move(text), "", {}}; }

std::string toolResultJson(const ToolResult& r) {
  JsonWriter w(0);
  w.BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", r.text).EndObject();
  w.EndArray();
  // Inserted as it stands, so a handler must supply well-formed JSON here; a broken text would
  // break the whole reply around it.
  if (!r.structured_json.empty()) w.Key("structuredContent").Raw(r.structured_json);
  w.Field("isError", r.is_error);
  w.EndObject();
  return w.Take();
}

}  // namespace

bool SupportsProtocolVersion(std::string_view version) {
  for (const char* v : kProtocolVersions) {
    if (version == v) return true;
  }
  return false;
}

// The message goes through the writer, but `id` is appended raw: a caller passes JSON text, quotes
// included for a string id.
std::string ErrorResponse(std::string_view id, int code, std::string_view message) {
  JsonWriter w(0);
  w.BeginObject().Field("code", code).Field("message", message).EndObject();
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id);
  out.append(R"(,"error":)");
  out.append(w.Take());
  out.push_back('}');
  return out;
}

bool VersionAllowsBatches(std::string_view version) { return version == "2025-03-26"; }

std::string InputSchemaJson(const InputRecord& record) {
  JsonWriter w(0);
  writeRecordSchema(w, record);
  return w.Take();
}

// Each type has a list of its own, so a getter of another type does not find the key: `Str` on a
// field stored by `SetInt` gives "", with no conversion. The getters return copies, which stay
// valid after the `Args` is gone.
std::string Args::Str(std::string_view key) const {
  const auto* v = findIn(strs_, key);
  return v != nullptr ? *v : std::string();
}
int64_t Args::Int(std::string_view key) const {
  const auto* v = findIn(ints_, key);
  return v != nullptr ? *v : 0;
}
bool Args::Bool(std::string_view key) const {
  const auto* v = findIn(bools_, key);
  return v != nullptr && *v;
}
std::vector<std::string> Args::Strings(std::string_view key) const {
  const auto* v = findIn(lists_, key);
  return v != nullptr ? *v : std::vector<std::string>();
}
std::vector<Args> Args::Records(std::string_view key) const {
  const auto* v = findIn(records_, key);
  return v != nullptr ? *v : std::vector<Args>();
}
void Args::SetStr(std::string key, std::string v) { setIn(strs_, std::move(key), std::move(v)); }
void Args::SetInt(std::string key, int64_t v) { setIn(ints_, std::move(key), v); }
void Args::SetBool(std::string key, bool v) { setIn(bools_, std::move(key), v); }
void Args::SetStrings(std::string key, std::vector<std::string> v) {
  setIn(lists_, std::move(key), std::move(v));
}
void Args::SetRecords(std::string key, std::vector<Args> v) {
  setIn(records_, std::move(key), std::move(v));
}

// Validation has to precede decoding, since `decode` assumes matching types. Arguments given as
// null are checked as an empty object, so required fields are still reported missing.
Result<Args> DecodeArgs(const InputRecord& record, std::string_view arguments) {
  Json v;
  std::string_view text;
  TRY(api::ParseJson(arguments, api::Trailing::kReject, &v, &text));
  // An absent argument object is an empty one.
  if (v.is_null()) v = Json::object();
  std::string bad = validate(record, v, "");
  if (!bad.empty()) return Error::Plain("validating \"arguments\": " + bad);
  return decode(record, v, "");
}

Server::Server(Implementation impl, std::string instructions)
    : impl_(std::move(impl)), instructions_(std::move(instructions)) {}

void Server::AddTool(Tool tool) {
  // Refusing duplicates here makes the first match in `FindTool` the sole one, and the null checks
  // let `tools/list` and `CallTool` use `input` and `handler` without testing them.
  if (tool.input == nullptr || !tool.handler || FindTool(tool.name) != nullptr) std::abort();
  tools_.push_back(std::move(tool));
}

// The pointer leads into `tools_`, and a later `AddTool` may reallocate that vector, so it must
// not be kept across registrations.
const Tool* Server::FindTool(std::string_view name) const {
  for (const Tool& t : tools_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void Server::SetGrantedScopes(std::vector<std::string> scopes,
                              std::function<std::string(std::string_view)> challenge) {
  // Setting the list switches the scope check on, even when the list is empty: then each tool that
  // names a scope is refused. Leaving it unset is what turns the check off.
  granted_ = std::move(scopes);
  challenge_ = std::move(challenge);
}

// An empty result means "go on to `Handle`", not "valid". Text that does not parse, an unknown
// tool or a missing name also gives nothing here, so that `Handle` can produce the proper error
// for it.
std::optional<ScopeShortfall> Server::MissingScope(std::string_view message) const {
  if (!granted_) return std::nullopt;
  Json msg;
  std::string_view text;
  if (!api::ParseJson(message, api::Trailing::kReject, &msg, &text).ok()) return std::nullopt;
  // The null default makes a missing method compare unequal instead of throwing.
  if (!msg.is_object() || msg.value("method", Json()) != "tools/call") return std::nullopt;
  auto id = api::JsonMemberText(text, "id");
  auto params = msg.find("params");
  if (!id || params == msg.end() || !params->is_object()) return std::nullopt;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return std::nullopt;
  const Tool* tool = FindTool(name->get<std::string>());
  if (tool == nullptr || tool->scope.empty()) return std::nullopt;
  const auto& have = *granted_;
  if (std::find(have.begin(), have.end(), tool->scope) != have.end()) return std::nullopt;
  // What the token holds stays asked for, so stepping up loses nothing.
  std::string scopes;
  // Joins the held scopes with spaces and appends the missing one: a token with "read" calling a
  // tool that needs "write" yields "read write".
  for (const std::string& s : have) scopes += (scopes.empty() ? "" : " ") + s;
  scopes += (scopes.empty() ? "" : " ") + tool->scope;
  return ScopeShortfall{std::string(*id), std::move(scopes)};
}

std::string Server::ScopeChallenge(std::string_view scopes) const {
  if (challenge_) return challenge_(scopes);
  return "Bearer error=\"insufficient_scope\", scope=\"" + std::string(scopes) + "\"";
}

std::optional<ToolResult> Server::CallTool(const Context& ctx, std::string_view name,
                                           std::string_view arguments) const {
  const Tool* tool = FindTool(name);
  if (tool == nullptr) return std::nullopt;
  // Empty text is not a JSON value, so it is replaced by an empty object before parsing; required
  // fields are still enforced.
  auto args = DecodeArgs(*tool->input, arguments.empty() ? std::string_view("{}") : arguments);
  if (!args.ok()) return ToolResult{args.error().Text(), true, ""};
  return tool->handler(ctx, *args);
}

// Calls are stored under a fresh number rather than under `key`, so two calls with the same key
// can coexist and `Remove` ends just the one it was given. Numbers start at 1, leaving 0 for "not
// registered" in `callTool`.
uint64_t InFlight::Add(std::string key, Context call) {
  bool cancelled_early = false;
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto early = std::find(early_.begin(), early_.end(), key);
    if (early != early_.end()) {
      // An early cancellation is used up by the first call it matches; left in place it would also
      // end a later call with that key.
      early_.erase(early);
      cancelled_early = true;
    }
    id = next_++;
    calls_.emplace(id, std::make_pair(std::move(key), call));
  }
  // Done after the lock is released, as in `Cancel`: `mu_` is not recursive, so a callback that
  // came back into this object would lock it twice.
  if (cancelled_early) call.Cancel();
  return id;
}

void InFlight::Remove(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.erase(id);
}

// Gathers copies of the matching contexts under the lock, so a call may be removed by another
// thread before it is cancelled here. A cancellation that is merely kept for later still returns
// false.
bool InFlight::Cancel(std::string_view key) {
  std::vector<Context> hit;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, call] : calls_) {
      if (call.first == key) hit.push_back(call.second);
    }
    if (hit.empty() && keep_early_) {
      // Once 64 are waiting, the oldest makes room for the new one. A cancellation that arrives
      // after its call has ended looks just like an early one and takes a place too, until newer
      // ones push it out.
      if (early_.size() >= kMaxEarly) early_.pop_front();
      early_.emplace_back(key);
    }
  }
  // Outside the lock: cancelling runs the context's callbacks.
  for (const Context& c : hit) c.Cancel();
  return !hit.empty();
}

size_t InFlight::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_.size();
}

// Serializing the id keeps types apart: for caller "a", number 1 gives `1` after the newline and
// string "1" gives `"1"`. The serialized id holds no raw newline, so the last one in the key marks
// where the caller ends.
std::string Server::callKey(const Json& id) const { return caller_ + "\n" + id.dump(); }

// Expects a known tool name: the result of `CallTool` is dereferenced without a test, and
// `handleOne` looks the name up first.
std::string Server::callTool(const Context& ctx, const Json& id, const Json& params,
                             std::string_view name, std::string_view args_text) {
  Context call = ctx.WithCancel();
  uint64_t registered = in_flight_ != nullptr ? in_flight_->Add(callKey(id), call) : 0;
  // Removal sits in a destructor so that it also happens when the handler throws; otherwise the
  // entry would stay in the registry and match later cancellations.
  struct Unregister {
    InFlight* calls;
    uint64_t id;
    ~Unregister() {
      if (calls != nullptr) calls->Remove(id);
    }
  } unregister{in_flight_, registered};

  auto meta = params.find("_meta");
  if (notify_ && meta != params.end() && meta->is_object()) {
    auto token = meta->find("progressToken");
    if (token != meta->end() && (token->is_string() || token->is_number())) {
      // Shared, because the callback may be copied and the copies must compare against the same
      // last value. It starts out unset, so the first report passes; progress of 1, 1, 3 sends 1
      // and 3. The callback also holds `this`, so the server must outlive the context.
      auto last = std::make_shared<std::optional<double>>();
      call = call.WithProgress([this, progress_token = *token, last](const ProgressNote& n) {
        // Each report must say more than the one before it.
        if (*last && n.progress <= **last) return;
        *last = n.progress;
        Json p = {{"progressToken", progress_token}, {"progress", n.progress}};
        if (n.total) p["total"] = *n.total;
        if (!n.message.empty()) p["message"] = n.message;
        Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", p}};
        // The message text comes from a handler and might not be valid UTF-8, on which a default
        // `dump` throws. Replacement mode substitutes the bad bytes, so a progress report does not
        // abort the call.
        notify_(note.dump(-1, ' ', false, Json::error_handler_t::replace));
      });
    }
  }
  std::optional<ToolResult> result = CallTool(call, name, args_text);
  return toolResultJson(*result);
}

// A failed exchange reloads `have`, so the test against `n` is repeated with the current value.
// With 10 free and two threads asking for 6, one succeeds and the other then sees 4 and gets
// false.
bool ReplyBudget::Take(int64_t n) {
  int64_t have = free_.load();
  while (have >= n) {
    if (free_.compare_exchange_weak(have, have - n)) return true;
  }
  return false;
}

ReplyLease& ReplyLease::operator=(ReplyLease&& o) noexcept {
  if (this != &o) {
    // What this lease already holds goes back first, or overwriting the fields would lose those
    // bytes from the budget for good. Zeroing the source afterwards keeps its destructor from
    // returning the same bytes twice.
    if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

ReplyLease::~ReplyLease() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
}

bool ReplyLease::Grow(int64_t n) {
  if (budget_ == nullptr) return true;
  if (!budget_->Take(n)) return false;
  // Counts granted bytes only, so the destructor gives back exactly what was taken.
  bytes_ += n;
  return true;
}

namespace {

// The 100 is written out by hand and must follow `kMaxBatchItems`; the same goes for the "4 MiB"
// texts in `bound` and `kMaxReplyBytes`.
constexpr std::string_view kBatchTooLong = "Invalid Request: a batch holds at most 100 messages";
constexpr std::string_view kVersionHasNoBatches =
    "Invalid Request: batches are not supported in this protocol version";

// The raw id of a message's text, "null" when it has none that can be read.
std::string_view idOf(std::string_view item) {
  auto id = api::JsonMemberText(item, "id");
  // The result is a view into `item` or a literal, so the message text must stay alive while it is
  // used.
  return id ? *id : std::string_view("null");
}

}  // namespace

Reply Server::Handle(const Context& ctx, std::string_view message, std::string_view version) {
  // A long batch is refused before the parser builds it: its elements are
  // only counted.
  size_t first = api::SkipJsonBlanks(message, 0);
  if (first < message.size() && message[first] == '[') {
    auto items = api::JsonElementTexts(message);
    // 100 items pass and 101 are refused. If the elements cannot be split, nothing is decided here
    // and the parser below gives the verdict.
    if (items && items->size() > kMaxBatchItems) {
      return malformed("null", kInvalidRequest,
                       VersionAllowsBatches(version) ? kBatchTooLong : kVersionHasNoBatches);
    }
  }
  Json msg;
  std::string_view text;
  if (!api::ParseJson(message, api::Trailing::kReject, &msg, &text).ok()) {
    return malformed("null", kParseError, "Parse error");
  }
  if (msg.is_array()) {
    if (!VersionAllowsBatches(version))
      return malformed("null", kInvalidRequest, kVersionHasNoBatches);
    return handleBatch(ctx, text, msg);
  }
  Reply r = handleOne(ctx, text, msg);
  // A message that needs no reply has no text to charge. For the others the lease moves into the
  // reply, so the bytes stay counted until the caller destroys it.
  if (r.kind != Reply::Kind::kNone) {
    ReplyLease lease(budget_);
    bound(r, idOf(text), 0, lease);
    r.lease = std::move(lease);
  }
  return r;
}

// Size is checked before the budget, so an oversized reply takes nothing from it. `held` also
// picks the wording: a single reply passes 0, while a batch passes the length of its output, at
// least 1 for the opening bracket. An error text put in place of a reply is not charged to the
// lease.
void Server::bound(Reply& r, std::string_view id, size_t held, ReplyLease& lease) const {
  if (held + r.text.size() > kMaxReplyBytes) {
    r.text = ErrorResponse(id, kLimitExceeded,
                           held == 0 ? "Reply too large: over 4 MiB"
                                     : "Reply too large: the batch's replies pass 4 MiB");
  } else if (!lease.Grow(static_cast<int64_t>(r.text.size()))) {
    r.text = ErrorResponse(id, kLimitExceeded, "Server busy: too many replies in flight; retry");
  }
}

Reply Server::handleBatch(const Context& ctx, std::string_view text, const Json& batch) {
  if (batch.empty()) return malformed("null", kInvalidRequest, "Invalid Request: empty batch");
  // Each element's own text, so its id is echoed byte for byte.
  const std::vector<std::string_view> items =
      api::JsonElementTexts(text).value_or(std::vector<std::string_view>());
  std::string out = "[";
  bool any = false;
  ReplyLease lease(budget_);
  // Parsed items and raw texts are paired by index, so both lists must describe the same array;
  // the double bound keeps the access within the shorter one.
  for (size_t i = 0; i < batch.size() && i < items.size(); ++i) {
    const Json& item = batch[i];
    Reply r;
    // This test comes first in the chain, so a refused item is not looked at further, whatever it
    // contains.
    if (i > 0 && admit_ && !admit_()) {
      // Each item counts as a request of its own against the caller's limit.
      if (!item.is_object() || !item.contains("id")) continue;
      r = response(ErrorResponse(idOf(items[i]), kLimitExceeded,
                                 "Rate limited: too many requests; slow down"));
    } else if (item.is_object() && item.value("method", Json()) == "initialize") {
      // Kept away from `handleOne`, whose agreed version would be lost: the combined reply does
      // not carry one from its items.
      const auto id = api::JsonMemberText(items[i], "id");
      r = malformed(id ? *id : "null", kInvalidRequest,
                    "Invalid Request: initialize cannot be part of a batch");
    } else if (item.is_array()) {
      r = malformed("null", kInvalidRequest, "Invalid Request: nested batch");
    } else {
      r = handleOne(ctx, items[i], item);
    }
    if (r.kind == Reply::Kind::kNone) continue;
    // `out.size()` covers the bracket, commas and earlier replies. With 4,194,000 bytes gathered,
    // a 500-byte reply would pass 4,194,304 and becomes an error item, while a shorter one after
    // it may still fit.
    bound(r, item.is_object() ? idOf(items[i]) : "null", out.size(), lease);
    if (any) out.push_back(',');
    out += r.text;
    any = true;
  }
  if (!any) return Reply{};
  out.push_back(']');
  // The whole is a normal response even if items were malformed; an item's kind matters only for
  // telling whether it has a reply.
  Reply whole = response(std::move(out));
  whole.lease = std::move(lease);
  return whole;
}

// The order of checks decides the answer: shape and version first, then client responses, bad ids
// and bad methods, and after those the split between notifications and requests.
Reply Server::handleOne(const Context& ctx, std::string_view text, const Json& msg) {
  if (!msg.is_object()) return malformed("null", kInvalidRequest, "Invalid Request: not an object");

  auto id_text = api::JsonMemberText(text, "id");
  auto version = msg.find("jsonrpc");
  auto method_it = msg.find("method");
  // A request id is a string or a number; anything else cannot be echoed
  // back to a matching request, so it is answered with a null id.
  auto id_it = msg.find("id");
  const bool bad_id = id_it != msg.end() && !id_it->is_string() && !id_it->is_number();
  // Limited to messages with a method, since a client's error response may rightly carry a null id
  // and is accepted below.
  if (bad_id && method_it != msg.end()) id_text.reset();
  const std::string_view id = id_text ? *id_text : std::string_view("null");
  if (version == msg.end() || *version != "2.0") {
    return malformed(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (method_it == msg.end()) {
    // A response to a request of ours; we send none, so there is nothing to match.
    if (id_it != msg.end() && (msg.contains("result") || msg.contains("error"))) return Reply{};
    return malformed(id, kInvalidRequest, "Invalid Request: no method");
  }
  // Must come before the notification test: `id_text` was cleared for a bad id, so a request with
  // "id":null would otherwise pass for a notification and go unanswered.
  if (bad_id) {
    return malformed("null", kInvalidRequest, "Invalid Request: id must be a string or a number");
  }
  // Also ahead of the notification test, so a message with a non-string method is answered even
  // when it has no id.
  if (!method_it->is_string()) {
    return malformed(id, kInvalidRequest, "Invalid Request: method must be a string");
  }
  const std::string method = method_it->get<std::string>();
  // Notifications (initialized, cancelled, progress, ...) need no answer.
  if (!id_text) {
    if (method == "notifications/cancelled" && in_flight_ != nullptr) {
      auto params = msg.find("params");
      if (params != msg.end() && params->is_object()) {
        auto request = params->find("requestId");
        if (request != params->end() && (request->is_string() || request->is_number())) {
          // The key is built from the parsed value, as at registration, so an id spelled with
          // different escapes still matches. It includes this server's caller, which keeps equal
          // ids of other callers out of reach.
          in_flight_->Cancel(callKey(*request));
        }
      }
    }
    return Reply{};
  }

  auto params_it = msg.find("params");
  const bool has_params = params_it != msg.end() && !params_it->is_null();
  // An explicit null was already treated as absent; any other non-object is refused here, so the
  // methods below can search `params` freely.
  if (has_params && !params_it->is_object()) {
    return response(ErrorResponse(id, kInvalidParams, "Invalid params: want an object"));
  }

  if (method == "ping") return response(resultMessage(id, "{}"));

  if (method == "initialize") {
    std::string negotiated = kProtocolVersions[0];
    if (has_params) {
      auto pv = params_it->find("protocolVersion");
      if (pv != params_it->end() && pv->is_string() &&
          SupportsProtocolVersion(pv->get<std::string>())) {
        negotiated = pv->get<std::string>();
      }
    }
    JsonWriter w(0);
    w.BeginObject();
    w.Field("protocolVersion", negotiated);
    w.Key("capabilities").BeginObject();
    w.Key("tools").BeginObject().Field("listChanged", false).EndObject();
    w.EndObject();
    w.Key("serverInfo").BeginObject();
    w.Field("name", impl_.name).Field("version", impl_.version);
    w.EndObject();
    w.Field("instructions", instructions_, Omit::kEmpty);
    w.EndObject();
    Reply r = response(resultMessage(id, w.Take()));
    r.negotiated_version = negotiated;
    return r;
  }

  if (method == "tools/list") {
    JsonWriter w(0);
    w.BeginObject();
    w.Key("tools").BeginArray();
    for (const Tool& t : tools_) {
      w.BeginObject();
      w.Field("name", t.name);
      w.Field("description", t.description);
      w.Key("inputSchema").Raw(InputSchemaJson(*t.input));
      if (!t.output_schema.empty()) w.Key("outputSchema").Raw(t.output_schema);
      const ToolAnnotations& a = t.annotations;
      // These test whether a hint was set, not its value: a `read_only` of false is still sent as
      // "readOnlyHint": false, and an unset one is left out.
      if (a.read_only || a.destructive || a.idempotent) {
        w.Key("annotations").BeginObject();
        if (a.read_only) w.Field("readOnlyHint", *a.read_only);
        if (a.destructive) w.Field("destructiveHint", *a.destructive);
        if (a.idempotent) w.Field("idempotentHint", *a.idempotent);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return response(resultMessage(id, w.Take()));
  }

  if (method == "tools/call") {
    if (!has_params) {
      return response(ErrorResponse(id, kInvalidParams, "Invalid params: missing tool name"));
    }
    auto name_it = params_it->find("name");
    if (name_it == params_it->end() || !name_it->is_string()) {
      return response(ErrorResponse(id, kInvalidParams, "Invalid params: missing tool name"));
    }
    const std::string name = name_it->get<std::string>();
    auto args_it = params_it->find("arguments");
    std::string_view args_text = "{}";
    if (args_it != params_it->end() && !args_it->is_null()) {
      if (!args_it->is_object()) {
        return response(
            ErrorResponse(id, kInvalidParams, "Invalid params: arguments must be an object"));
      }
      // The arguments are cut out of the original text in two steps, params first and then the
      // member within it, and `DecodeArgs` parses that text anew. The parsed value above serves
      // only for the type check.
      const auto params_text = api::JsonMemberText(text, "params");
      const auto raw = params_text ? api::JsonMemberText(*params_text, "arguments") : std::nullopt;
      if (raw) args_text = *raw;
    }
    // Makes an unknown tool a protocol error rather than a tool result, and guarantees that
    // `callTool` has a result to dereference.
    if (FindTool(name) == nullptr) {
      return response(ErrorResponse(id, kInvalidParams, Format("unknown tool %q", {name})));
    }
    try {
      // `id_it` is valid at this point: messages without an id returned as notifications. If the
      // handler throws, the call has left the registry by the time the catch block runs.
      return response(resultMessage(id, callTool(ctx, *id_it, *params_it, name, args_text)));
    } catch (const std::exception& e) {
      // Handlers report failures as results; this is a last line of defence.
      return response(ErrorResponse(id, kInternalError, "Internal error"));
    }
  }

  return response(ErrorResponse(id, kMethodNotFound, Format("Method not found: %q", {method})));
}

}  // namespace quorvane::mcpserver
