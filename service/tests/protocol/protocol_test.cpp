/*
 * Checks the protocol from the bytes of a request frame to the bytes of its reply. protocol::parse
 * returns a variant: a decoded Request, or a finished failure reply that is ready to send. Many
 * tests use reply_of to flatten both outcomes to one string and refusal to build the failure they
 * expect. The others check the builders success, failure and frame, which fix the key order and
 * must give valid JSON even from bytes that are not UTF-8.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::ordered_json;

namespace {

// The reply exactly as it goes on the wire.
std::string reply_of(std::string_view frame) {
  auto parsed = protocol::parse(frame);
  // An accepted frame becomes `request ` and its op, which cannot equal a JSON reply, so a single
  // string comparison also catches a frame accepted by mistake.
  if (auto* request = std::get_if<protocol::Request>(&parsed)) return "request " + request->op;
  return protocol::frame(std::get<ordered_json>(parsed));
}

// Joins the expected bytes by hand instead of through the JSON library, which puts key order,
// spacing and the final newline under test. Nothing is escaped here: a message that contains
// quotes must arrive already escaped, as the one about the string 7 does below.
std::string refusal(std::string_view id, std::string_view code, std::string_view message) {
  return std::string(R"({"v":1,"kind":"response","id":")") + std::string(id) +
         R"(","ok":false,"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":false}})" + "\n";
}

// The order of the names is part of the expected message and has to follow the parser's own list.
const std::string kKeys = "one of `v`, `kind`, `id`, `op`, `params`, `expected_epoch`, `expected_revision`";

}  // namespace

// A refusal carries the frame's id if that is usable and `invalid` otherwise: `has space`, `a.b`,
// the empty string and the number 5 all fall back. When the id is repeated, the later one, `b`, is
// used.
TEST(Protocol, RefusesMalformedRequestsWithExactReplies) {
  struct Case {
    // The frame with a null version also lacks kind, op and params, yet the answer is about the
    // version. Testing fields first would hide the mismatch behind a missing field.
    const char* frame;
    // Columns count from 1 and show where reading stopped. The frame without params is 47 bytes
    // long and is refused at its closing brace, column 47. A wrong scalar is reported at its last
    // character, such as the closing quote at 82, and an unknown or repeated key at its closing
    // quote. An array given as params is reported at 56, the colon, one before its bracket.
    std::string reply;
  } cases[] = {
      // Version first: anything but the unsigned integer 1, or no object at all.
      {R"({"v":2,"kind":"request","id":"a","op":"status","params":{}})",
       refusal("a", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"v":1.0,"kind":"request","id":"a","op":"status","params":{}})",
       refusal("a", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"v":"1","kind":"request","id":"a","op":"status","params":{}})",
       refusal("a", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"kind":"request","id":"a","op":"status","params":{}})",
       refusal("a", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"v":null,"id":"a"})", refusal("a", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"([1,2])", refusal("invalid", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"("status")", refusal("invalid", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"v":2,"id":"has space"})", refusal("invalid", "API_VERSION_MISMATCH", "API version 1 required")},
      // The reader's field messages, with the place the reader stopped.
      {R"({"v":1,"kind":"request","id":"a","op":"status"})",
       refusal("a", "INVALID_REQUEST", "missing field `params` at line 1 column 47")},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{},"by":"me"})",
       refusal("a", "INVALID_REQUEST", "unknown field `by`, expected " + kKeys + " at line 1 column 63")},
      {R"({"v":1,"kind":"request","id":"a","id":"b","op":"status","params":{}})",
       refusal("b", "INVALID_REQUEST", "duplicate field `id` at line 1 column 37")},
      {R"({"v":1,"kind":"request","id":5,"op":"status","params":{}})",
       refusal("invalid", "INVALID_REQUEST",
               "invalid type: integer `5`, expected a string at line 1 column 30")},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":[]})",
       refusal("a", "INVALID_REQUEST", "invalid type: sequence, expected a map at line 1 column 56")},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":null})",
       refusal("a", "INVALID_REQUEST", "invalid type: null, expected a map at line 1 column 60")},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{},"expected_revision":-1})",
       refusal("a", "INVALID_REQUEST", "invalid value: integer `-1`, expected u64 at line 1 column 81")},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{},"expected_revision":"7"})",
       refusal("a", "INVALID_REQUEST", R"(invalid type: string \"7\", expected u64 at line 1 column 82)")},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{},"expected_epoch":7})",
       refusal("a", "INVALID_REQUEST", "invalid type: integer `7`, expected a string at line 1 column 77")},
      // Well-formed but not a request the service knows.
      {R"({"v":1,"kind":"reply","id":"a","op":"status","params":{}})",
       refusal("a", "INVALID_REQUEST", "unknown kind, id or op")},
      {R"({"v":1,"kind":"request","id":"a","op":"status.all","params":{}})",
       refusal("a", "INVALID_REQUEST", "unknown kind, id or op")},
      {R"({"v":1,"kind":"request","id":"","op":"status","params":{}})",
       refusal("invalid", "INVALID_REQUEST", "unknown kind, id or op")},
      {R"({"v":1,"kind":"request","id":"a.b","op":"status","params":{}})",
       refusal("invalid", "INVALID_REQUEST", "unknown kind, id or op")},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_of(c.frame), c.reply) << c.frame;
}

TEST(Protocol, FrameThatIsNotJsonNamesThePosition) {
  // An empty frame and a lone newline are refused like other broken JSON. The last frame is a
  // complete object followed by `x`: text after the value refuses the whole frame.
  for (const char* frame : {"", "\n", "{", "nope\n", "{\"v\":1,}\n", "{\"v\":1} x\n"}) {
    auto parsed = protocol::parse(frame);
    ASSERT_TRUE(std::holds_alternative<ordered_json>(parsed)) << frame;
    const auto& reply = std::get<ordered_json>(parsed);
    EXPECT_EQ(reply["id"], "invalid");
    EXPECT_EQ(reply["error"]["code"], "INVALID_REQUEST");
    const std::string message = reply["error"]["message"];
    // Only the position is required here; the wording in front of it is left open.
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

// Texts that are JSON to a lenient reader, or that the library refuses in
// words of its own, get the reader's texts with the reader's position.
TEST(Protocol, ByteOrderMarkAndNumbersOutOfRangeGetTheReadersTexts) {
  const std::string request = R"({"v":1,"kind":"request","id":"a","op":"status","params":{}})";
  // The same request without the mark is accepted elsewhere in these tests, so the three leading
  // bytes alone cause the refusal. nlohmann's parser skips a leading byte order mark, so it would
  // not refuse these frames by itself.
  const std::string bom =
      "syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 column 1";
  struct Case {
    std::string frame;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF" + request + "\n", bom},
      {"\xEF\xBB\xBF\n", bom},
      {"\xEF\xBB\xBF", bom},
      {R"({"v":1e999,"kind":"request","id":"a","op":"status","params":{}})"
       "\n",
       "number overflow parsing '1e999' at line 1 column 10"},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{"n":[-1e400]}})"
       "\n",
       "number overflow parsing '-1e400' at line 1 column 68"},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{},)"
       "\n"
       R"("expected_revision":1E+999})"
       "\n",
       "number overflow parsing '1E+999' at line 2 column 26"},
  };
  // A frame that cannot be read yields no id, so `invalid` is expected although the numeric frames
  // spell out the id `a`. For the same reason 1e999 as the version is a reading error and not a
  // version mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(reply_of(c.frame), refusal("invalid", "INVALID_REQUEST", c.message)) << c.frame;
  // Inside a string the mark is a character like any other.
  EXPECT_EQ(reply_of(R"({"v":1,"kind":"request","id":"a","op":"status","params":{"t":")"
                     "\xEF\xBB\xBF"
                     R"("}})"
                     "\n"),
            "request status");
}

TEST(Protocol, IdOfOneHundredTwentyNineBytesIsRefusedAsInvalid) {
  // One byte over the limit; the 128-byte id further down is still accepted.
  const std::string id(129, 'x');
  const std::string frame =
      R"({"v":1,"kind":"request","id":")" + id + R"(","op":"status","params":{}})" + "\n";
  // The overlong id is not echoed: the refusal carries `invalid`, as it does for an id with a
  // forbidden character.
  EXPECT_EQ(reply_of(frame), refusal("invalid", "INVALID_REQUEST", "unknown kind, id or op"));
  const std::string longest(128, 'x');
  auto parsed = protocol::parse(R"({"v":1,"kind":"request","id":")" + longest +
                                R"(","op":"status","params":{}})" + "\n");
  EXPECT_TRUE(std::holds_alternative<protocol::Request>(parsed));
}

TEST(Protocol, DecodesEveryFieldInAnyOrder) {
  auto parsed =
      protocol::parse(R"({"params":{"z":1,"a":{"k":[1]}},"expected_revision":7,"op":"models.serve",)"
                      R"("expected_epoch":"e1-2","id":"cli-9","kind":"request","v":1})"
                      "\n");
  ASSERT_TRUE(std::holds_alternative<protocol::Request>(parsed));
  const auto& r = std::get<protocol::Request>(parsed);
  EXPECT_EQ(r.v, 1u);
  EXPECT_EQ(r.kind, "request");
  EXPECT_EQ(r.id, "cli-9");
  EXPECT_EQ(r.op, "models.serve");
  // z stays in front of a, as on the wire. A JSON type that sorts its keys would turn them round.
  EXPECT_EQ(r.params.dump(), R"({"z":1,"a":{"k":[1]}})");
  EXPECT_EQ(r.expected_epoch, "e1-2");
  EXPECT_EQ(r.expected_revision, 7u);
}

TEST(Protocol, NullExpectationsAreAbsentOnes) {
  // Both frames must decode alike, so a client may send null for an expectation it does not have.
  for (
      const char* frame :
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{}})",
       R"({"v":1,"kind":"request","id":"a","op":"status","params":{},"expected_epoch":null,"expected_revision":null})"}) {
    auto parsed = protocol::parse(frame);
    ASSERT_TRUE(std::holds_alternative<protocol::Request>(parsed)) << frame;
    EXPECT_FALSE(std::get<protocol::Request>(parsed).expected_epoch);
    EXPECT_FALSE(std::get<protocol::Request>(parsed).expected_revision);
  }
}

// Being a known name and being served are separate questions. parse returns a Request for a name
// in kOperations whether or not served_operation approves it, so the caller has to ask the second
// question itself.
TEST(Protocol, AcceptsEveryOperationNameAndServesTwentySeven) {
  for (auto op : protocol::kOperations) {
    auto parsed =
        protocol::parse(R"({"v":1,"kind":"request","id":"a","op":")" + std::string(op) + R"(","params":{}})");
    EXPECT_TRUE(std::holds_alternative<protocol::Request>(parsed)) << op;
  }
  for (auto op : {"requests.cancel", "recipes.list", "recipes.apply"})
    EXPECT_FALSE(protocol::served_operation(op)) << op;
  std::size_t served = 0;
  // Each bool adds 0 or 1. Pinning the total means that adding or dropping a served operation
  // fails here until the number is changed too.
  for (auto op : protocol::kOperations) served += protocol::served_operation(op);
  EXPECT_EQ(served, 27u);
}

TEST(Protocol, RepeatedKeyInsideAnUnknownKeyIsNotConfused) {
  // Keys inside params belong to the operation; only top-level keys count.
  auto parsed =
      protocol::parse(R"({"v":1,"kind":"request","id":"a","op":"status","params":{"id":1,"v":{"id":2}}})");
  ASSERT_TRUE(std::holds_alternative<protocol::Request>(parsed));
  // An escaped key spells the same field.
  EXPECT_EQ(reply_of(R"({"v":1,"\u0076":1,"kind":"request","id":"a","op":"status","params":{}})"),
            refusal("a", "INVALID_REQUEST", "duplicate field `v` at line 1 column 15"));
}

TEST(Protocol, FailureCutsLongMessagesOnACharacterBoundary) {
  const std::string ascii(5000, 'a');
  auto reply = protocol::failure("id-1", protocol::ErrorCode::NOT_READY, ascii);
  // 4,096 is the most a message keeps, counted in bytes and not in characters.
  EXPECT_EQ(reply["error"]["message"].get<std::string>(), std::string(4096, 'a'));

  // "é" is two bytes; starting one byte in, one would straddle byte 4,096.
  std::string straddling = "a";
  while (straddling.size() < 5000) straddling += "\xC3\xA9";
  reply = protocol::failure("id-1", protocol::ErrorCode::NOT_READY, straddling);
  // Behind the single `a`, every é starts on an even byte. The one at bytes 4,096 and 4,097 would
  // be split, so it is dropped whole and 4,095 bytes remain.
  EXPECT_EQ(reply["error"]["message"].get<std::string>().size(), 4095u);
}

TEST(Protocol, RepliesKeepTheirKeyOrder) {
  // The envelope runs v, kind, id, ok and then the result, and the result keeps b before a as the
  // caller gave them.
  EXPECT_EQ(protocol::frame(protocol::success("x", ordered_json::parse(R"({"b":1,"a":2})"))),
            "{\"v\":1,\"kind\":\"response\",\"id\":\"x\",\"ok\":true,\"result\":{\"b\":1,\"a\":2}}\n");
  // failure itself replaces an id it cannot accept, here one with a space, so its callers need not
  // check the id first.
  EXPECT_EQ(protocol::frame(protocol::failure("bad id", {protocol::ErrorCode::SETTING_UNSUPPORTED, "no"})),
            refusal("invalid", "SETTING_UNSUPPORTED", "no"));
  // The success id is the caller's, unchanged.
  EXPECT_EQ(protocol::success("a b", nullptr)["id"], "a b");
}

TEST(Protocol, ErrorCodesAreWrittenByName) {
  const char* names[] = {
      "INVALID_REQUEST",     "API_VERSION_MISMATCH", "OPERATION_IN_PROGRESS", "STALE_STATE",
      "MODEL_NOT_FOUND",     "IDENTITY_MISMATCH",    "PREFLIGHT_REFUSED",     "NOT_READY",
      "REQUEST_ID_MISMATCH", "UNLOAD_UNVERIFIED",    "WORKER_UNREACHABLE",    "WORKER_CRASH",
      "RECOVERY_REQUIRED",   "SETTING_UNSUPPORTED"};
  // The cast relies on the enum running from 0 without gaps in the order of this array. The bound
  // is written out, so a further code is checked only when both the array and the 14 grow.
  for (std::uint8_t i = 0; i < 14; ++i)
    EXPECT_EQ(protocol::code_name(static_cast<protocol::ErrorCode>(i)), names[i]);
}

TEST(Protocol, ReplyWithBytesThatAreNotUtf8StillGoesOut) {
  auto reply = protocol::failure("a", protocol::ErrorCode::NOT_READY, "bad \xFF byte");
  // 0xFF cannot occur in UTF-8. It goes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(protocol::frame(reply), refusal("a", "NOT_READY", "bad \xEF\xBF\xBD byte"));
  // dump adds no newline, so the expected text is cut to its length. By default dump throws on
  // invalid UTF-8; that it succeeds here shows that failure repaired the message before frame saw
  // it.
  EXPECT_EQ(reply.dump(), refusal("a", "NOT_READY", "bad \xEF\xBF\xBD byte").substr(0, reply.dump().size()));
  // A frame of raw bytes gets a reply that is itself valid JSON.
  auto parsed = protocol::parse("\xFF\xFE\n");
  ASSERT_TRUE(std::holds_alternative<ordered_json>(parsed));
  EXPECT_NO_THROW((void)std::get<ordered_json>(parsed).dump());
}
