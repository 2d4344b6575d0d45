// The Model Context Protocol machinery: JSON-RPC 2.0 messages, protocol
// version negotiation, tool registration with input schemas, argument
// validation and tool results. Transports (transport.h) feed it one message at
// a time; it keeps no session state, so one server can answer any message at
// any moment (requests before `initialize` are answered too, as the stateless
// HTTP transport requires).
//
// Methods answered: initialize, ping, tools/list, tools/call. Notifications
// (notifications/initialized, notifications/cancelled, ...) and responses from
// the client are accepted and need no reply; a cancellation ends the call it
// names when the server knows the calls in flight (SetInFlight). A tool call
// that sends params._meta.progressToken gets notifications/progress while it
// runs, when the transport can send them (SetNotifier). Errors: -32700 for text that is
// not JSON, -32600 for JSON that is not a request (a missing or wrong
// "jsonrpc", a method that is not a string, an id that is neither a string nor
// a number, a batch where the protocol version has none), -32601 for an
// unknown method, -32602 for invalid params or an unknown tool. A request id
// is echoed byte for byte.
//
// Batches (a JSON array of messages) belong to protocol version 2025-03-26
// alone: the transport says which version is in effect, and a batch under any
// other is refused whole. A batch is answered with an array of the replies to
// its requests, in order; one of notifications and responses needs none.
//
// What one message may cost is bounded: a batch holds at most
// kMaxBatchItems messages (a longer one is refused whole, before it is
// parsed); a reply, or a batch's replies together, larger than
// kMaxReplyBytes becomes an error item instead; replies held at once by
// every server sharing a ReplyBudget stay within it. A server may also be
// asked whether each batch item after the first is admitted (a caller's rate
// limit); a refused request gets an error item.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::mcpserver {

// Protocol versions we speak, newest first. `initialize` answers the client's
// version when it is one of these, else the newest.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
bool SupportsProtocolVersion(std::string_view version);
// True for the versions whose rules include JSON-RPC batches.
bool VersionAllowsBatches(std::string_view version);

inline constexpr size_t kMaxBatchItems = 100;
inline constexpr size_t kMaxReplyBytes = 4 << 20;

// Bytes of replies that may be held at once, shared between threads.
class ReplyBudget {
 public:
  explicit ReplyBudget(int64_t bytes) : free_(bytes) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;
  // Takes `n` bytes; false (taking nothing) when fewer are free.
  bool Take(int64_t n);
  void Give(int64_t n) { free_.fetch_add(n); }
  int64_t free() const { return free_.load(); }

 private:
  std::atomic<int64_t> free_;
};

// Bytes held from a budget until the holder is destroyed.
class ReplyLease {
 public:
  ReplyLease() = default;
  explicit ReplyLease(ReplyBudget* budget) : budget_(budget) {}
  ReplyLease(ReplyLease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  ReplyLease& operator=(ReplyLease&& o) noexcept;
  ~ReplyLease();
  // Holds `n` more bytes; false when the budget has not got them (always
  // true without a budget).
  bool Grow(int64_t n);

 private:
  ReplyBudget* budget_ = nullptr;
  int64_t bytes_ = 0;
};

// Tool calls in flight, by caller and request id, so that a
// notifications/cancelled (which, over stateless HTTP, arrives in a request
// of its own) reaches the call it names. Shared between threads.
class InFlight {
 public:
  // With `keep_early_cancels` (one session, whose ids are never reused), a
  // cancellation that finds no call is kept, and ends the call when it
  // starts: the reader may pass it on before the call it names was taken up.
  explicit InFlight(bool keep_early_cancels = false) : keep_early_(keep_early_cancels) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Registers the call's context under `key` until the returned id is removed.
  uint64_t Add(std::string key, Context call);
  void Remove(uint64_t id);
  // Cancels every call under `key`; false when there is none.
  bool Cancel(std::string_view key);
  size_t size() const;

 private:
  static constexpr size_t kMaxEarly = 64;
  const bool keep_early_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<std::string, Context>> calls_;
  std::deque<std::string> early_;  // oldest first
};

// ---- Input records ----

enum class FieldType {
  kString,
  kInteger,  // 64-bit
  kBoolean,
  kStringArray,  // array of strings
  kRecordArray,  // array of `items` records
};

struct InputRecord;

struct InputField {
  std::string key;
  FieldType type = FieldType::kString;
  bool optional = false;
  std::string description;
  std::shared_ptr<const InputRecord> items;  // kRecordArray only
  // False for a field the schema does not offer but the validator still
  // accepts, so a handler can explain why it cannot be used here.
  bool listed = true;
};

// The input of a tool: a JSON object with these fields, in order, and no others.
struct InputRecord {
  std::vector<InputField> fields;
};

// The JSON Schema of `record` (compact JSON text): type "object", one
// property per field in order with its type and description, "required" for
// the fields that are not optional, "additionalProperties" false. Unlisted
// fields are left out. Arrays have the one type "array"; the validator still
// reads null for an array as absent, as some clients send it.
std::string InputSchemaJson(const InputRecord& record);

// Decoded arguments of a tool call. An absent optional field reads as "", 0,
// false or an empty list.
class Args {
 public:
  std::string Str(std::string_view key) const;
  int64_t Int(std::string_view key) const;
  bool Bool(std::string_view key) const;
  std::vector<std::string> Strings(std::string_view key) const;
  std::vector<Args> Records(std::string_view key) const;

  void SetStr(std::string key, std::string v);
  void SetInt(std::string key, int64_t v);
  void SetBool(std::string key, bool v);
  void SetStrings(std::string key, std::vector<std::string> v);
  void SetRecords(std::string key, std::vector<Args> v);

 private:
  std::vector<std::pair<std::string, std::string>> strs_;
  std::vector<std::pair<std::string, int64_t>> ints_;
  std::vector<std::pair<std::string, bool>> bools_;
  std::vector<std::pair<std::string, std::vector<std::string>>> lists_;
  std::vector<std::pair<std::string, std::vector<Args>>> records_;
};

// Checks the JSON text `arguments` against `record` and decodes it. Failures
// are the texts a caller sees in the tool's error result:
//   "validating \"arguments\": <what is wrong>" for a schema violation (wrong
//   type, missing required key, unknown key), and the decoder's message for a
//   value the schema admits but the field cannot hold (an integer beyond 64
//   bits).
Result<Args> DecodeArgs(const InputRecord& record, std::string_view arguments);

// ---- Tools ----

struct ToolAnnotations {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
};

// What a tool answers: exactly one text content item, optionally structured
// content (a JSON object as text), and the error flag.
struct ToolResult {
  std::string text;
  bool is_error = false;
  std::string structured_json;  // empty: none
};

using ToolHandler = std::function<ToolResult(const Context& ctx, const Args& args)>;

struct Tool {
  std::string name;
  std::string description;
  ToolAnnotations annotations;
  std::shared_ptr<const InputRecord> input;
  ToolHandler handler;
  // The JSON Schema (compact JSON text) that every structured content of the
  // tool validates against; empty when the tool returns none.
  std::string output_schema;
  // The token scope a call needs; "" when any token will do.
  std::string scope;
};

// A single tools/call that the caller's token may not make.
struct ScopeShortfall {
  std::string id;      // the request id's raw JSON text
  std::string scopes;  // what the token should hold: its own scopes and the one missing
};

struct Implementation {
  std::string name;
  std::string version;
};

// What `Handle` made of one message.
struct Reply {
  enum class Kind {
    kNone,      // a notification or a response: nothing to answer
    kResponse,  // a request: `text` is its response
    // Not JSON or not a JSON-RPC message: `text` is the error response, with
    // the message's id when it could be read, else null.
    kMalformed,
  };
  Kind kind = Kind::kNone;
  std::string text;  // compact JSON, no trailing newline
  // The protocol version agreed when the message was an initialize request;
  // a session transport keeps it for the messages that follow.
  std::string negotiated_version;
  // The budget `text` is counted against, released with the reply.
  ReplyLease lease;
};

class Server {
 public:
  Server(Implementation impl, std::string instructions);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool; tools are listed in registration order. A duplicate
  // name or a tool without input record or handler is a programming mistake
  // and aborts.
  void AddTool(Tool tool);

  const std::vector<Tool>& tools() const { return tools_; }
  const Tool* FindTool(std::string_view name) const;
  const Implementation& implementation() const { return impl_; }

  // Replies are counted against `budget` while they are held (null: none).
  void SetReplyBudget(ReplyBudget* budget) { budget_ = budget; }
  // Asked once for each batch item after the first.
  void SetItemAdmission(std::function<bool()> admit) { admit_ = std::move(admit); }
  const std::string& instructions() const { return instructions_; }

  // Where notifications to the caller go while a message is handled (a
  // progress report of a tool call that sent a progressToken); unset, none
  // are sent. Called on the handling thread.
  void SetNotifier(std::function<void(std::string_view notification)> notify) {
    notify_ = std::move(notify);
  }
  // Tool calls are registered in `calls` under `caller` and the request id
  // while they run, and a notifications/cancelled of the same caller cancels
  // the context of the call it names, which ends it as Ctrl-C ends a command.
  void SetInFlight(InFlight* calls, std::string caller) {
    in_flight_ = calls;
    caller_ = std::move(caller);
  }

  // The scopes of the caller's token, once known (the gateway): a tool whose
  // scope is not among them is refused before the message is handled, so
  // that the client can ask for a token that may. `challenge` makes the
  // WWW-Authenticate value of that refusal from the scopes to ask for.
  void SetGrantedScopes(std::vector<std::string> scopes,
                        std::function<std::string(std::string_view scopes)> challenge);
  // For one message (not a batch) that calls a tool the token's scopes do not
  // cover: what to ask for. Nothing otherwise, and always without granted
  // scopes.
  std::optional<ScopeShortfall> MissingScope(std::string_view message) const;
  // The challenge of a refusal for want of `scopes`.
  std::string ScopeChallenge(std::string_view scopes) const;

  // Answers one JSON-RPC message (or batch) under protocol version `version`
  // ("" when none is known yet). Tool handlers run on the calling thread
  // with `ctx`. Never fails: every problem becomes a JSON-RPC error or a tool
  // error result. Once the tools are registered, several threads may call it
  // at once (the server holds no state between messages).
  Reply Handle(const Context& ctx, std::string_view message, std::string_view version = "");

  // Validates `arguments` (JSON text) and runs tool `name`; a validation
  // failure is an error result, the handler is not called. Nothing for an
  // unknown tool.
  std::optional<ToolResult> CallTool(const Context& ctx, std::string_view name,
                                     std::string_view arguments) const;

 private:
  // One message already parsed: `text` is its JSON text, `msg` its value.
  Reply handleOne(const Context& ctx, std::string_view text, const nlohmann::json& msg);
  Reply handleBatch(const Context& ctx, std::string_view text, const nlohmann::json& batch);

  // `r` within the reply bounds, counted in `lease`: an error item in its
  // place when it is too large or the budget is spent. `id`: the request's.
  void bound(Reply& r, std::string_view id, size_t held, ReplyLease& lease) const;

  Implementation impl_;
  std::string instructions_;
  std::vector<Tool> tools_;
  ReplyBudget* budget_ = nullptr;
  std::function<bool()> admit_;
  std::optional<std::vector<std::string>> granted_;
  std::function<std::string(std::string_view)> challenge_;
  std::function<void(std::string_view)> notify_;
  InFlight* in_flight_ = nullptr;
  std::string caller_;
  // A tool call with its progress reports and its place among the calls in flight.
  std::string callTool(const Context& ctx, const nlohmann::json& id, const nlohmann::json& params,
                       std::string_view name, std::string_view args_text);
  // The key of request `id` (a JSON value) of this server's caller.
  std::string callKey(const nlohmann::json& id) const;
};

// The text of a JSON-RPC error response; `id` is the raw JSON text of the
// request id ("null" when it could not be read).
std::string ErrorResponse(std::string_view id, int code, std::string_view message);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A bound of the server's: a reply too large, too many replies at once, a
// rate limit.
inline constexpr int kLimitExceeded = -32000;

}  // namespace quorvane::mcpserver
