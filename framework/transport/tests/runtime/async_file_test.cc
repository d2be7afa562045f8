// AsyncFile: each read hands on exactly the bytes read(2) returned (a pipe's
// short read, the cut at the limit, the end of the file), never the rest of
// the room it read into.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wuk/runtime/async_file.h"
#include "wuk/runtime/runtime.h"

namespace wuk::rt {
namespace {

std::string af_text(const BytesMut &b) { return std::string(reinterpret_cast<const char *>(b.data()), b.size()); }

// The texts of successive reads of at most `max` bytes each.
std::vector<std::string> af_reads(AsyncFile &file, const std::vector<std::size_t> &max) {
  return runtime().block_on([](AsyncFile *f, std::vector<std::size_t> sizes) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t m : sizes) {
      auto read = f->read(m);
      auto r = co_await std::move(read);
      EXPECT_TRUE(r.is_ok());
      out.push_back(r.is_ok() ? af_text(r.value()) : std::string("error"));
    }
    co_return out;
  }(&file, max));
}

TEST(AsyncFile, ReadsHandOnExactlyTheirBytes) {
  struct Case {
    const char *name;
    std::string content;
    std::uint64_t limit;
    std::vector<std::size_t> max;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"short of the room", "hello", 100, {16384, 16384}, {"hello", ""}},
      {"in pieces", "abcdefghij", 100, {4, 4, 4, 4}, {"abcd", "efgh", "ij", ""}},
      {"cut at the limit", "abcdefghij", 6, {4, 4, 4}, {"abcd", "ef", ""}},
      {"empty file", "", 10, {8}, {""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/async-file-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    AsyncFile file(fd, c.limit);
    EXPECT_EQ(af_reads(file, c.max), c.want);
    EXPECT_EQ(file.consumed(), std::min<std::uint64_t>(c.content.size(), c.limit));
  }
}

// A pipe gives what has been written so far: the read is short of its room
// and hands on those bytes alone.
TEST(AsyncFile, AShortReadOfAPipeHandsOnOnlyWhatCame) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "xyz", 3), 3);
  AsyncFile file(fds[0], 1 << 20);
  EXPECT_EQ(af_reads(file, {65536}), std::vector<std::string>{"xyz"});
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  ::close(fds[1]);
  EXPECT_EQ(af_reads(file, {65536, 65536}), (std::vector<std::string>{"0123456789", ""}));
  EXPECT_EQ(file.consumed(), 13u);
  EXPECT_EQ(file.remaining(), (1u << 20) - 13u);
}

}  // namespace
}  // namespace wuk::rt
