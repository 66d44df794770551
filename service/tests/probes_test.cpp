/*
 * Checks the HTTP client pieces of probes as functions from strings to values, without a socket.
 * http_request builds the GET for a model list, http_body accepts or refuses a complete reply,
 * dechunk decodes a chunked body, and models_entry_matches compares one list entry with an
 * expected identity. The tables pair each input with its exact result, where nullopt means that
 * the reply is refused as a whole.
 */
#include "probes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using nlohmann::ordered_json;

TEST(ProbesHttp, RequestBytes) {
  // The first argument is the path in front of /models, and an empty one still gives an absolute
  // target. `Connection: close` lets the end of the stream mark the end of a reply that has no
  // length.
  EXPECT_EQ(probes::http_request("/api", "localhost:8080"),
            "GET /api/models HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(probes::http_request("", "127.0.0.1:8000"),
            "GET /models HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n");
}

// A body is returned only for status 200 under HTTP/1.0 or HTTP/1.1, with headers closed by a
// blank line. Content-Length must appear once, be digits with at most blanks around them, and
// equal the bytes present: for the four bytes of `body`, both 5 and 3 are refused. Without a
// length, the rest of the input is the body.
TEST(ProbesHttp, ReplyBody) {
  const std::optional<std::string> none;
  // Transfer-Encoding is accepted only as the single coding `chunked`, in either letter case, with
  // no Content-Length beside it. A space before the colon makes it a different header name, so
  // that row returns `raw` undecoded.
  struct Case {
    std::string reply;
    std::optional<std::string> body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "body"},
      {"HTTP/1.0 200\r\n\r\nto the end", "to the end"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length: +4\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length:   4  \r\n\r\nbody", "body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nbody", none},
      {"HTTP/1.1 404 Not Found\r\n\r\n", none},
      {"HTTP/2 200\r\n\r\n", none},
      {"http/1.1 200\r\n\r\n", none},
      {"HTTP/1.1 2000\r\n\r\n", none},
      {"HTTP/1.1\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nX-Other: 1\r\n\r\nok", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", none},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", "body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n4\r\nbody\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nbody\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\nraw", "raw"},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(probes::http_body(c.reply), c.body) << c.reply;
}

// Sizes are bare hex digits in either case: `A` and `a` both announce ten bytes. Extensions after
// a semicolon and trailer lines are skipped, though a trailer still needs its colon. The input
// must end exactly at the blank line after the zero chunk, so one extra `x` refuses it.
TEST(ProbesHttp, Dechunk) {
  const std::optional<std::string> none;
  // Two rows guard the arithmetic: 10000000000000000 is 2^64, one more than 64 bits can hold, and
  // ffffffffffffffff fits but would wrap as soon as the two bytes of a CRLF were added.
  struct Case {
    std::string chunked;
    std::optional<std::string> body;
  } cases[] = {
      {"4\r\nbody\r\n0\r\n\r\n", "body"},
      {"4\r\nbody\r\n0\r\n\r\nx", none},
      {"4;name=value\r\nbody\r\n0\r\nTrailer: yes\r\n\r\n", "body"},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"0\r\n\r\n", ""},
      {"0\r\nno colon\r\n\r\n", none},
      {"0\r\nA: b\r\n", none},
      {"0\r\n", none},
      {"4\r\nbod\r\n0\r\n\r\n", none},
      {"4\r\nbodyX\r\n0\r\n\r\n", none},
      {"4\r\nbody", none},
      {"\r\nbody\r\n0\r\n\r\n", none},
      {"g\r\n", none},
      {"+4\r\nbody\r\n0\r\n\r\n", none},
      {"10000000000000000\r\n", none},
      {"ffffffffffffffff\r\nx\r\n", none},
      {"4\r\n", none},
  };
  for (const auto& c : cases) EXPECT_EQ(probes::dechunk(c.chunked), c.body) << c.chunked;
}

TEST(ProbesHttp, ModelEntryMatching) {
  auto j = [](const char* text) { return ordered_json::parse(text); };
  const auto instance = j(R"({"runtime_instance": "r1"})");
  // An empty instance is no identity: it does not match even an entry that carries the same empty
  // text. The empty tag below follows the same rule.
  const auto empty_instance = j(R"({"runtime_instance": ""})");
  // With this expectation, an entry that has neither `model` nor `runtime` is judged by its id.
  // Once it has them, model, tag, boot and registry_id must all agree and the id no longer
  // matters, as the `zz` row shows.
  const auto shared = j(R"({"model": {"m": 1}, "tag": "t", "boot": "b", "registry_id": "0x1"})");
  const auto shared_no_tag = j(R"({"model": {"m": 1}, "tag": "", "boot": "b", "registry_id": "0x1"})");
  struct Case {
    const char* entry;
    // Null leaves the id alone to decide, and it must be a string inside an object.
    const ordered_json* expectation;
    bool matches;
  } cases[] = {
      {R"({"id": "m"})", nullptr, true},
      {R"({"id": "other"})", nullptr, false},
      {R"({"id": 5})", nullptr, false},
      {R"("m")", nullptr, false},
      {R"({"id": "m", "runtime_instance": "r1"})", &instance, true},
      {R"({"id": "m", "runtime_instance": "r2"})", &instance, false},
      {R"({"id": "x", "runtime_instance": "r1"})", &instance, false},
      {R"({"id": "m", "runtime_instance": ""})", &empty_instance, false},
      {R"({"id": "m"})", &shared, true},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "b", "registry_id": "0x1"}})", &shared, true},
      {R"({"id": "zz", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "b", "registry_id": "0x1"}})", &shared, true},
      {R"({"id": "m", "model": {"m": 1.0}, "runtime": {"tag": "t", "boot": "b", "registry_id": "0x1"}})", &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "u", "boot": "b", "registry_id": "0x1"}})", &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "c", "registry_id": "0x1"}})", &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "b"}})", &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "", "boot": "b", "registry_id": "0x1"}})", &shared_no_tag, false},
      {R"({"id": "m", "runtime": null})", &shared, false},
  };
  // The row with 1.0 must differ from the expected 1. The JSON library's own == treats the two as
  // equal, so the kind of number has to be compared as well.
  for (const auto& c : cases)
    EXPECT_EQ(probes::models_entry_matches(j(c.entry), "m", c.expectation), c.matches) << c.entry;
}
