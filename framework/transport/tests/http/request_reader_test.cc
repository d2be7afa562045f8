// The request reader on its own: what it makes of a client's bytes must not
// depend on how the reads (TLS records) cut them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_request_transcript.h"

namespace wuk::http::detail {
namespace {

const RequestReader::Limits kLimits{64 * 1024, 100, 8 * 1024};

// The transcript of `input` read whole, a byte at a time, and in two reads
// cut at every position: all must be `want`.
void expect_every_cut(const std::string &name, const std::string &input, const std::string &want,
                      const RequestReader::Limits &limits = kLimits) {
  EXPECT_EQ(transcript::read_requests(input, limits, [] { return std::size_t{0}; }), want) << name << ", whole";
  EXPECT_EQ(transcript::read_requests(input, limits, [] { return std::size_t{1}; }), want) << name << ", bytewise";
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    bool first = true;
    const auto got = transcript::read_requests(input, limits, [&] {
      const std::size_t n = first ? cut : 0;
      first = false;
      return n;
    });
    EXPECT_EQ(got, want) << name << ", cut after byte " << cut;
  }
}

TEST(HttpRequestReader, FieldLinesReadTheSameHoweverTheReadsAreCut) {
  struct Case {
    const char *name;
    std::string input;
    std::string want;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string chunked = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string folding = "refused 400: HPE_USER: obsolete line folding";
  const std::vector<Case> cases = {
      {"empty value", get + "X-E:\r\n\r\n", "GET / HTTP/1.1 [Host: a] [X-E: ] body ''\nend of input"},
      {"empty value before another field", "GET / HTTP/1.1\r\nX-E:\r\nHost: a\r\n\r\n",
       "GET / HTTP/1.1 [X-E: ] [Host: a] body ''\nend of input"},
      {"value of spaces", get + "X-E:  \t \r\n\r\n", "GET / HTTP/1.1 [Host: a] [X-E: ] body ''\nend of input"},
      {"folded value", get + "X-A: b\r\n c\r\n\r\n", folding},
      {"folded with a tab", get + "X-A: b\r\n\tc\r\n\r\n", folding},
      {"folded empty value", get + "X-E:\r\n c\r\n\r\n", folding},
      {"fold of spaces only", get + "X-E:\r\n   \r\nX-F: f\r\n\r\n", folding},
      {"fold of spaces after a value", get + "X-A: b\r\n \r\n\r\n", folding},
      {"folded upgrade request",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"
       "X-A: b\r\n c\r\n\r\n",
       folding},
      {"folded trailer", chunked + "X-T: a\r\n b\r\n\r\n",
       "POST /u HTTP/1.1 [Transfer-Encoding: chunked] body 'abc' body refused: HPE_USER: obsolete line folding"},
      {"space before the first field", "GET / HTTP/1.1\r\n X: a\r\n\r\n",
       "refused 400: HPE_UNEXPECTED_SPACE: Unexpected space after start line"},
      // Line breaks followed by white space in a body are the body's.
      {"body with indented lines", "POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\n\n a\n\tb" + get + "\r\n",
       "POST /p HTTP/1.1 [Content-Length: 6] body '\\x0A a\\x0A\\x09b'\nGET / HTTP/1.1 [Host: a] body ''\n"
       "end of input"},
      {"chunk with indented lines", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\n \n\t\r\n0\r\n\r\n",
       "POST /u HTTP/1.1 [Transfer-Encoding: chunked] body '\\x0A \\x0A\\x09'\nend of input"},
      {"folded trailer after indented chunks",
       "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\n \n\t\r\n3\r\nabc\r\n0\r\nX-T: a\r\n b\r\n\r\n",
       "POST /u HTTP/1.1 [Transfer-Encoding: chunked] body '\\x0A \\x0A\\x09abc' body refused: HPE_USER: obsolete line "
       "folding"},
      {"trailer with an empty value", chunked + "X-T:\r\n\r\n",
       "POST /u HTTP/1.1 [Transfer-Encoding: chunked] body 'abc'\nend of input"},
      {"upgrade with a body", upgrade + "Content-Length: 2\r\n\r\nab\x81",
       "GET /ws HTTP/1.1 [Host: a] [Connection: Upgrade] [Upgrade: websocket] [Content-Length: 2] body 'ab'\n"
       "upgrade, then '\\x81'"},
      {"upgrade with a broken body", upgrade + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "GET /ws HTTP/1.1 [Host: a] [Connection: Upgrade] [Upgrade: websocket] [Transfer-Encoding: chunked] body '' "
       "body refused: HPE_INVALID_CHUNK_SIZE: Invalid character in chunk size"},
      {"connect with a length", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab",
       "CONNECT a:443 HTTP/1.1 [Host: a] [Content-Length: 2] body ''\nupgrade, then 'ab'"},
      {"bytes after an upgrade",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\n x",
       "GET /ws HTTP/1.1 [Host: a] [Connection: Upgrade] [Upgrade: websocket] body ''\nupgrade, then '\\x0A x'"},
  };
  for (const auto &c : cases) expect_every_cut(c.name, c.input, c.want);
}

// A field counts once against the limit however many reads carry it: a
// head or a trailer section at the limit is read, one field more is
// refused, wherever the reads cut the names and values (a byte at a time,
// each field is handed over in many pieces).
TEST(HttpRequestReader, TheFieldLimitCountsFieldsNotTheReadsThatCarryThem) {
  const RequestReader::Limits limits{4096, 3, 300};
  const std::string fields = "Name-A: one\r\nName-B: two\r\nName-C: three\r\n";
  const std::string head = "GET / HTTP/1.1 [Name-A: one] [Name-B: two] [Name-C: three] body ''\n";
  const std::string chunked = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
  const std::string posted = "POST /u HTTP/1.1 [Transfer-Encoding: chunked] body 'x";
  struct Case {
    const char *name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"head at the limit", "GET / HTTP/1.1\r\n" + fields + "\r\n", head + "end of input"},
      {"head one over", "GET / HTTP/1.1\r\n" + fields + "Name-D: four\r\n\r\n",
       "refused 431: HPE_USER: too many header fields"},
      // Counted per request: the next one has its own three.
      {"two heads at the limit", "GET / HTTP/1.1\r\n" + fields + "\r\nGET / HTTP/1.1\r\n" + fields + "\r\n",
       head + head + "end of input"},
      // The trailers are a section of their own.
      {"trailers at the limit", chunked + fields + "\r\n", posted + "'\nend of input"},
      {"trailers one over", chunked + fields + "Name-D: four\r\n\r\n",
       posted + "' body refused: HPE_USER: too many header fields"},
  };
  for (const auto &c : cases) expect_every_cut(c.name, c.input, c.want, limits);
}

}  // namespace
}  // namespace wuk::http::detail
