// The request reader reads a head the same way however the connection's
// reads cut it: an obsolete line fold is refused even when a read ends
// inside it (the bytes before it are then already parsed and dropped), and
// an empty value is no fold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "http/request/request_reader.h"
#include "wuk/http/server.h"

namespace {

using wuk::http::detail::RequestReader;

struct Read {
  RequestReader::HeadStep step;
  int status;
  std::string value;  // of "X-A" when the head was read
  std::string error;
};

// Reads one head given in two reads, the first `cut` bytes long.
Read read_cut(const std::string &head, std::size_t cut) {
  RequestReader r(RequestReader::Limits{wuk::http::kMaxHeadBytes, wuk::http::kMaxHeaderFields,
                                        wuk::http::kMaxTargetBytes});
  r.begin_next();
  std::size_t pos = 0;
  RequestReader::HeadStep step;
  while ((step = r.next_head()) == RequestReader::HeadStep::NeedBytes) {
    if (pos == head.size()) break;
    const std::size_t end = pos < cut ? cut : head.size();
    auto room = r.read_room();
    const std::size_t n = std::min(room.size(), end - pos);
    std::memcpy(room.data(), head.data() + pos, n);
    r.commit(n);
    pos += n;
  }
  Read out{step, r.reject_status(), {}, r.parse_error().value_or("")};
  if (step == RequestReader::HeadStep::Head) {
    const auto headers = r.take_headers();
    if (const std::string *v = headers.get("x-a")) out.value = *v;
  }
  return out;
}

TEST(RequestReaderTest, ObsoleteFoldIsRefusedWhereverAReadEnds) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n \t c\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\nHost: x\r\n\r\n",
  };
  for (const auto &head : cases) {
    for (std::size_t cut = 1; cut < head.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << testing::PrintToString(head));
      const Read r = read_cut(head, cut);
      EXPECT_EQ(r.step, RequestReader::HeadStep::Error);
      EXPECT_EQ(r.status, 400);
    }
  }
}

TEST(RequestReaderTest, ValuesReadTheSameWhereverAReadEnds) {
  const struct {
    std::string head;
    std::string value;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: b  c\r\n\r\n", "b  c"},
      // Empty values (they were refused as folds).
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-A: \r\nHost: x\r\n\r\n", ""},
  };
  for (const auto &c : cases) {
    for (std::size_t cut = 1; cut <= c.head.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << testing::PrintToString(c.head));
      const Read r = read_cut(c.head, cut);
      ASSERT_EQ(r.step, RequestReader::HeadStep::Head) << r.error;
      EXPECT_EQ(r.value, c.value);
    }
  }
}

}  // namespace
