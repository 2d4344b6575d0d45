/*
 * Feeds JSON-RPC messages to a Server held in memory, with no transport, and checks the kind, text
 * and error codes of its replies. The helpers stack: handle() returns the raw Reply, answer()
 * parses its text, and call() wraps arguments for the echo tool and unpacks the tool result. The
 * echo handler counts its runs, so a test can tell a request refused early from one that reached
 * the tool. GoogleTest builds a new fixture for each test, so tools, budgets and admission hooks
 * added to the server do not carry over.
 */
#include "mcpserver/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvane::mcpserver {
namespace {

using Json = nlohmann::json;

// A server with one tool "echo" whose input has every field type; the
// handler records that it ran and answers the decoded arguments.
class ProtocolTest : public ::testing::Test {
 protected:
  // The handler keeps a plain pointer to the fixture, which works because the server is a member
  // of it and is called only while a test runs.
  ProtocolTest() : server_({"quorvane", "1.2.3"}, "Be nice.") {
    // Describes one element of "files". The third value of a field says whether it is optional, so
    // each file must have a path and may leave out its encoding.
    auto file = std::make_shared<const InputRecord>(InputRecord{{
        {"path", FieldType::kString, false, "where", nullptr},
        {"encoding", FieldType::kString, true, "how", nullptr},
    }});
    input_ = std::make_shared<const InputRecord>(InputRecord{{
        {"host", FieldType::kString, false, "site host", nullptr},
        {"n", FieldType::kInteger, true, "a number", nullptr},
        {"flag", FieldType::kBoolean, true, "a flag", nullptr},
        {"args", FieldType::kStringArray, true, "words", nullptr},
        {"files", FieldType::kRecordArray, true, "files", file},
    }});
    // The three annotations are the read-only, destructive and idempotent hints, in that order.
    // The middle one is unset so that the listing test can check that an unset hint is left out.
    server_.AddTool(Tool{"echo",
                         "Echo the arguments.",
                         {true, std::nullopt, true},
                         input_,
                         [this](const Context&, const Args& a) {
                           // Counted before anything else, so the count also covers a run whose
                           // arguments then read badly.
                           ++runs_;
                           // Joins host, n, flag and the two array sizes with bars, then adds the
                           // path of each file. A call with only host "h" gives "h|0|false|0|0",
                           // which shows the value every absent field reads as.
                           std::string text = a.Str("host") + "|" + std::to_string(a.Int("n")) +
                                              "|" + (a.Bool("flag") ? "true" : "false") + "|" +
                                              std::to_string(a.Strings("args").size()) + "|" +
                                              std::to_string(a.Records("files").size());
                           for (const Args& f : a.Records("files")) text += "|" + f.Str("path");
                           // The third value is JSON text, which the server parses into
                           // structuredContent beside the plain text.
                           return ToolResult{text, false, R"({"ok":true})"};
                         },
                         R"({"type":"object"})"});
  }

  // Names no protocol version, so an array sent this way is refused; tests of batches call Handle
  // with a version instead.
  Reply handle(std::string_view message) { return server_.Handle(Context::Background(), message); }

  // The result object of a successful response, or the error object.
  Json answer(std::string_view message) {
    Reply r = handle(message);
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
    // Parsing goes on after a mismatch, and an empty reply then fails the test by throwing.
    EXPECT_EQ(r.kind, Reply::Kind::kResponse) << message;
    return Json::parse(r.text);
  }

  // The tool result of tools/call with `arguments` (JSON text).
  Json call(std::string_view arguments) {
    // The arguments are spliced in as raw text, so a test can send wrong types or a huge number
    // just as a client would write them. If the server answers with a protocol error there is no
    // "result", and the caller gets a null value.
    return answer(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)" +
        std::string(arguments) + "}}")["result"];
  }

  Server server_;
  std::shared_ptr<const InputRecord> input_;
  // Tests compare this with zero to prove that a message was turned away before the handler.
  int runs_ = 0;
};

// A version the server knows is agreed to as asked. An unknown one, a value that is not a string,
// or no params at all gets 2025-11-25.
TEST_F(ProtocolTest, InitializeNegotiatesTheVersion) {
  struct Case {
    // JSON text with its own quotes, so that the bare number 7 can be tried as well as strings.
    std::string asked;
    std::string answered;
  } cases[] = {
      {R"("2025-11-25")", "2025-11-25"}, {R"("2025-06-18")", "2025-06-18"},
      {R"("2025-03-26")", "2025-03-26"}, {R"("2024-11-05")", "2024-11-05"},
      {R"("2099-01-01")", "2025-11-25"}, {R"(7)", "2025-11-25"},
  };
  for (const Case& c : cases) {
    Json r =
        answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" +
               c.asked + R"(,"capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.asked;
  }
  // Without params there is no version to read, yet the handshake still succeeds and carries the
  // server's name, version and instructions.
  Json r = answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  const Json& result = r["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "quorvane"}, {"version", "1.2.3"}}));
  EXPECT_EQ(result["instructions"], "Be nice.");
  EXPECT_TRUE(result["capabilities"].contains("tools"));
}

// The ids are chosen to change if they were parsed and written again: 1.50 would become 1.5, 1e3
// would become 1000.0, and the escaped letter would come back as raw UTF-8.
TEST_F(ProtocolTest, EchoesStringAndNumberIdsByteForByte) {
  for (std::string id : {"0", "-1", "42", "1.50", "12345678901234567890", "1e3", R"("")",
                         R"("abc")", R"("\u00e9")"}) {
    Reply r = handle(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(r.kind, Reply::Kind::kResponse) << id;
    // Compares the raw text, because parsing both sides would hide exactly the differences this
    // test looks for.
    EXPECT_EQ(r.text, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
  // Other ids cannot match a request: refused, answered with a null id.
  for (std::string id : {"null", "true", R"({"a": [1, 2]})", "[0]"}) {
    Reply r = handle(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(r.kind, Reply::Kind::kMalformed) << id;
    Json j = Json::parse(r.text);
    EXPECT_EQ(j["error"]["code"], kInvalidRequest) << id;
    EXPECT_TRUE(j["id"].is_null()) << id;
  }
  // A client's error response to something it could not read has a null id.
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})").kind,
            Reply::Kind::kNone);
}

// One batch mixes a request, a notification, an unknown method, an initialize, a bare number and a
// tool call, so each kind of item is tried beside the others.
TEST_F(ProtocolTest, BatchesOnlyUnderTheVersionThatHasThem) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"nope"},)"
      R"({"jsonrpc":"2.0","id":3,"method":"initialize"},)"
      R"(7,)"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"host":"h"}}}])";
  for (std::string version : {"", "2024-11-05", "2025-06-18", "2025-11-25"}) {
    // The array is refused as a whole with a single error object, not with one error per item.
    Reply r = server_.Handle(Context::Background(), batch, version);
    EXPECT_EQ(r.kind, Reply::Kind::kMalformed) << version;
    EXPECT_EQ(Json::parse(r.text)["error"]["code"], kInvalidRequest) << version;
  }
  // The last item would have run echo, so zero shows that the refusal comes before any item is
  // handled.
  EXPECT_EQ(runs_, 0);

  Reply r = server_.Handle(Context::Background(), batch, "2025-03-26");
  ASSERT_EQ(r.kind, Reply::Kind::kResponse);
  Json replies = Json::parse(r.text);
  ASSERT_EQ(replies.size(), 5u) << r.text;  // the notification needs no reply
  // Replies keep the order of the batch. The notification leaves no gap, so from here on the index
  // is one lower than that of the item: replies[1] answers the third item.
  EXPECT_EQ(replies[0], Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(replies[1]["id"], "b");
  EXPECT_EQ(replies[1]["error"]["code"], kMethodNotFound);
  EXPECT_EQ(replies[2]["id"], 3);  // initialize stands alone
  EXPECT_EQ(replies[2]["error"]["code"], kInvalidRequest);
  // The item 7 is not an object and has no id to echo.
  EXPECT_TRUE(replies[3]["id"].is_null());
  EXPECT_EQ(replies[3]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(replies[4]["result"]["content"][0]["text"], "h|0|false|0|0");
  // The bad items before the tool call did not stop it, and it ran once.
  EXPECT_EQ(runs_, 1);

  // An empty array is an error in itself, while an array with nothing to answer, here a
  // notification and a response, gives no reply at all instead of an empty array.
  struct Case {
    std::string batch;
    Reply::Kind kind;
  } cases[] = {
      {"[]", Reply::Kind::kMalformed},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":9,"result":{}}])",
       Reply::Kind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_.Handle(Context::Background(), c.batch, "2025-03-26").kind, c.kind) << c.batch;
  }
}

// `n` copies of `item` as a batch.
std::string batchOf(size_t n, const std::string& item) {
  std::string b = "[";
  // The comma goes before each item but the first, so n = 0 gives "[]" and n = 2 gives
  // "[item,item]".
  for (size_t i = 0; i < n; ++i) b += (i ? "," : "") + item;
  return b + "]";
}

// Covers two separate bounds: how many messages a batch may hold, and how many bytes its replies
// may take.
TEST_F(ProtocolTest, BatchesAndRepliesAreBounded) {
  int bigs = 0;
  server_.AddTool(
      Tool{"big",
           "Answer n bytes.",
           {true, std::nullopt, true},
           input_,
           [&bigs](const Context&, const Args& a) {
             ++bigs;
             return ToolResult{std::string(static_cast<size_t>(a.Int("n")), 'x'), false, ""};
           },
           ""});
  // Builds a call whose reply text is n bytes long, so a test can choose the reply size without
  // sending a large request.
  auto big = [](int id, size_t n) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"big","arguments":{"host":"h","n":)" +
           std::to_string(n) + "}}}";
  };
  auto handle26 = [&](const std::string& m) {
    return server_.Handle(Context::Background(), m, "2025-03-26");
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  // At most 100 items; more is refused whole with nothing run.
  Reply full = handle26(batchOf(100, ping));
  ASSERT_EQ(full.kind, Reply::Kind::kResponse);
  EXPECT_EQ(Json::parse(full.text).size(), 100u);
  // These items are tool calls, not pings, so that the counter would move if even one of them ran
  // before the batch was counted.
  Reply over = handle26(batchOf(101, big(1, 10)));
  EXPECT_EQ(bigs, 0);
  ASSERT_EQ(over.kind, Reply::Kind::kMalformed);
  EXPECT_EQ(Json::parse(over.text)["error"]["code"], kInvalidRequest);
  EXPECT_EQ(Json::parse(over.text)["error"]["message"],
            "Invalid Request: a batch holds at most 100 messages");

  // A reply over 4 MiB, alone or as the batch's total, is an error item.
  Json alone = Json::parse(handle(big(7, kMaxReplyBytes + 1)).text);
  // The text alone is one byte over the limit, before the JSON around it is added. The error still
  // carries the id, so the client can match it to its request.
  EXPECT_EQ(alone["id"], 7);
  EXPECT_EQ(alone["error"]["code"], kLimitExceeded);
  // Each reply of 1,500,000 bytes fits alone. Two make 3,000,000, still under 4 MiB (4,194,304),
  // but the third would bring the total to 4,500,000, so only that one turns into an error.
  Json batch = Json::parse(
      handle26("[" + big(1, 1500000) + "," + big(2, 1500000) + "," + big(3, 1500000) + "]").text);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[1].contains("result"));
  EXPECT_EQ(batch[2]["id"], 3);
  EXPECT_EQ(batch[2]["error"]["code"], kLimitExceeded);
}

// A reply holds its bytes in the budget for as long as the Reply object lives, so replies held at
// the same time compete for the same space.
TEST_F(ProtocolTest, RepliesHeldAtOnceShareOneBudget) {
  // 1,048,576 bytes, room for one reply of 600,000 but not for two.
  ReplyBudget budget(1 << 20);
  server_.SetReplyBudget(&budget);
  server_.AddTool(
      Tool{"big",
           "Answer n bytes.",
           {true, std::nullopt, true},
           input_,
           [](const Context&, const Args& a) {
             return ToolResult{std::string(static_cast<size_t>(a.Int("n")), 'x'), false, ""};
           },
           ""});
  const std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"big","arguments":{"host":"h","n":600000}}})";
  {
    // Must stay a named variable: a temporary would give its bytes back at the end of the
    // statement, and the second call would then succeed.
    Reply first = handle(call);
    EXPECT_TRUE(Json::parse(first.text).contains("result"));
    // At most 448,576 bytes can be left, which is below the 524,288 checked here.
    EXPECT_LT(budget.free(), 1 << 19);
    Json second = Json::parse(handle(call).text);  // while the first is held
    EXPECT_EQ(second["id"], 5);
    EXPECT_EQ(second["error"]["code"], kLimitExceeded);
  }
  // The block has ended and released the first reply. The exact match also shows that the refused
  // call left nothing charged.
  EXPECT_EQ(budget.free(), 1 << 20);
  EXPECT_TRUE(Json::parse(handle(call).text).contains("result"));
  // This time the reply was a temporary, so its bytes are already back when this line runs.
  EXPECT_EQ(budget.free(), 1 << 20);
}

TEST_F(ProtocolTest, EachBatchItemIsAdmittedOnItsOwn) {
  int asked = 0;
  // Says yes to the first two questions only. Those are for items 2 and 3, since item 1 is not
  // asked about, so "four" is the first to be refused.
  server_.SetItemAdmission([&] { return ++asked <= 2; });
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"},)"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"},{"jsonrpc":"2.0","id":"four","method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"}])";
  Reply r = server_.Handle(Context::Background(), batch, "2025-03-26");
  Json replies = Json::parse(r.text);
  // The notification is refused too, but a refused notification still gets no reply, which leaves
  // four for five items.
  ASSERT_EQ(replies.size(), 4u) << r.text;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(replies[i].contains("result")) << i;
  EXPECT_EQ(replies[3]["id"], "four");
  EXPECT_EQ(replies[3]["error"]["code"], kLimitExceeded);
  // Five items minus the first make four questions, so the notification is counted although it is
  // not answered.
  EXPECT_EQ(asked, 4);  // the first item was counted with the request
  // A lone request is the caller's own business.
  EXPECT_TRUE(
      Json::parse(handle(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").text).contains("result"));
  EXPECT_EQ(asked, 4);
}

// The agreed version travels beside the JSON text in the Reply, so a transport need not parse the
// body. Replies to other methods leave it empty.
TEST_F(ProtocolTest, InitializeTellsTheTransportTheAgreedVersion) {
  Reply r = handle(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(r.negotiated_version, "2025-03-26");
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").negotiated_version, "");
}

// Separates messages that are not valid requests, which are malformed, from valid requests that
// cannot be served, which are ordinary responses holding an error.
TEST_F(ProtocolTest, ProtocolErrors) {
  struct Case {
    std::string message;
    Reply::Kind kind;
    int code;
    // The expected id as JSON text. A malformed message still gets its own id back when that can
    // be read, as with "3"; otherwise the id is null.
    std::string id;
  } cases[] = {
      {"{not json", Reply::Kind::kMalformed, kParseError, "null"},
      {"", Reply::Kind::kMalformed, kParseError, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Reply::Kind::kMalformed, kInvalidRequest,
       "null"},  // no batches without the version that has them
      {R"("ping")", Reply::Kind::kMalformed, kInvalidRequest, "null"},
      {R"({"id":3,"method":"ping"})", Reply::Kind::kMalformed, kInvalidRequest, "3"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", Reply::Kind::kMalformed, kInvalidRequest,
       "3"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", Reply::Kind::kMalformed, kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":3})", Reply::Kind::kMalformed, kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", Reply::Kind::kResponse,
       kMethodNotFound, "4"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
       Reply::Kind::kResponse, kInvalidParams, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       Reply::Kind::kResponse, kInvalidParams, "6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})", Reply::Kind::kResponse,
       kInvalidParams, "7"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":"x"})", Reply::Kind::kResponse,
       kInvalidParams, "8"},
  };
  for (const Case& c : cases) {
    Reply r = handle(c.message);
    EXPECT_EQ(r.kind, c.kind) << c.message;
    Json j = Json::parse(r.text);
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["error"]["code"], c.code) << c.message;
    EXPECT_EQ(j["id"].dump(), c.id) << c.message;
  }
  EXPECT_EQ(Json::parse(
                handle(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})")
                    .text)["error"]["message"],
            "unknown tool \"nope\"");
  // Covers the echo call whose arguments are an array: it names a real tool but is refused before
  // the handler.
  EXPECT_EQ(runs_, 0);
}

// Unknown notifications, and a tool call sent without an id, are dropped silently, since there is
// no id an error could answer.
TEST_F(ProtocolTest, NotificationsAndResponsesGetNoReply) {
  for (
      std::string m :
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","method":"whatever/else"})",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"host":"x"}}})",
       R"({"jsonrpc":"2.0","id":9,"result":{}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"no"}})"}) {
    Reply r = handle(m);
    EXPECT_EQ(r.kind, Reply::Kind::kNone) << m;
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(runs_, 0);  // a notification never runs a tool
}

TEST_F(ProtocolTest, ListsToolsWithSchemaAndAnnotations) {
  Json tools = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "Echo the arguments.");
  // The destructive hint was unset, so it must be missing here, not null or false.
  EXPECT_EQ(tools[0]["annotations"], Json::parse(R"({"readOnlyHint":true,"idempotentHint":true})"));
  // Both sides pass through nlohmann::json, which sorts object keys, so this compares content and
  // not field order.
  EXPECT_EQ(tools[0]["inputSchema"].dump(), Json::parse(InputSchemaJson(*input_)).dump());
  EXPECT_EQ(tools[0]["outputSchema"], Json::parse(R"({"type":"object"})"));
}

// Compares raw text, as only that shows the order in which the fields were declared.
TEST_F(ProtocolTest, SchemaKeepsFieldOrderWithOneTypePerField) {
  EXPECT_EQ(
      InputSchemaJson(*input_),
      R"({"type":"object","properties":{)"
      R"("host":{"type":"string","description":"site host"},)"
      R"("n":{"type":"integer","description":"a number"},)"
      R"("flag":{"type":"boolean","description":"a flag"},)"
      R"("args":{"type":"array","description":"words","items":{"type":"string"}},)"
      R"("files":{"type":"array","description":"files","items":{"type":"object","properties":{)"
      R"("path":{"type":"string","description":"where"},"encoding":{"type":"string","description":"how"}},)"
      R"("required":["path"],"additionalProperties":false}}},)"
      R"("required":["host"],"additionalProperties":false})");
  // With no required field the "required" key is dropped, not written as an empty array.
  EXPECT_EQ(InputSchemaJson(InputRecord{}),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  // A field that is not offered is left out, required or not.
  InputRecord hidden{{{"a", FieldType::kString, false, "shown", nullptr},
                      {"b", FieldType::kString, false, "hidden", nullptr, false}}};
  EXPECT_EQ(InputSchemaJson(hidden),
            R"({"type":"object","properties":{"a":{"type":"string","description":"shown"}},)"
            R"("required":["a"],"additionalProperties":false})");
}

TEST_F(ProtocolTest, CallDecodesArguments) {
  // Reads back as host a, n 7, flag true, two args and one file, followed by that file's path.
  Json r = call(R"({"host":"a","n":7,"flag":true,"args":["x","y"],"files":[{"path":"p"}]})");
  EXPECT_EQ(r["content"], Json::parse(R"([{"type":"text","text":"a|7|true|2|1|p"}])"));
  EXPECT_EQ(r["structuredContent"], Json::parse(R"({"ok":true})"));
  EXPECT_EQ(r["isError"], false);
  // Absent optional fields and null arrays read as zero values; a whole
  // float is an integer.
  EXPECT_EQ(call(R"({"host":"b","args":null,"files":null,"n":3.0})")["content"][0]["text"],
            "b|3|false|0|0");
  EXPECT_EQ(runs_, 2);
}

// Bad arguments come back as a normal tool result marked isError, not as a JSON-RPC error, so the
// text must say which property is wrong and what was wanted. Array elements are named by a
// zero-based index, as in args[1].
TEST_F(ProtocolTest, InvalidArgumentsAreToolErrorsAndSkipTheHandler) {
  struct Case {
    std::string args;
    std::string text;
  } cases[] = {
      {R"({})", R"(validating "arguments": missing required property "host")"},
      {R"({"host":"a","extra":1})", R"(validating "arguments": unexpected property "extra")"},
      {R"({"host":1})", R"(validating "arguments": property "host": want string, got integer)"},
      {R"({"host":null})", R"(validating "arguments": property "host": want string, got null)"},
      {R"({"host":"a","n":"7"})",
       R"(validating "arguments": property "n": want integer, got string)"},
      {R"({"host":"a","n":1.5})",
       R"(validating "arguments": property "n": want integer, got number)"},
      {R"({"host":"a","flag":"yes"})",
       R"(validating "arguments": property "flag": want boolean, got string)"},
      {R"({"host":"a","args":"x"})",
       R"(validating "arguments": property "args": want array, got string)"},
      {R"({"host":"a","args":["x",2]})",
       R"(validating "arguments": property "args[1]": want string, got integer)"},
      {R"({"host":"a","files":[{"encoding":"x"}]})",
       R"(validating "arguments": property "files[0]": missing required property "path")"},
      {R"({"host":"a","files":[{"path":"p","mode":1}]})",
       R"(validating "arguments": property "files[0]": unexpected property "mode")"},
      {R"({"host":"a","files":[7]})",
       R"(validating "arguments": property "files[0]": want object, got integer)"},
      // Whole numbers pass the schema but must fit the field.
      {R"({"host":"a","n":1e30})", R"(cannot decode "n": 1e+30 does not fit in a 64-bit integer)"},
      {R"({"host":"a","n":9223372036854775808})",
       R"(cannot decode "n": 9223372036854775808 does not fit in a 64-bit integer)"},
  };
  for (const Case& c : cases) {
    Json r = call(c.args);
    EXPECT_EQ(r["isError"], true) << c.args;
    EXPECT_EQ(r["content"][0]["text"], c.text) << c.args;
    // A failed call must not carry structured content, as the echo handler's record was never
    // made.
    EXPECT_FALSE(r.contains("structuredContent"));
  }
  EXPECT_EQ(runs_, 0);
  // Missing arguments are an empty object, which lacks the required host.
  Json r = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(r["result"]["content"][0]["text"],
            R"(validating "arguments": missing required property "host")");
}

}  // namespace
}  // namespace quorvane::mcpserver
