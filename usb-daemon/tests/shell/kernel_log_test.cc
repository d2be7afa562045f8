#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/kernel_log.hpp"
#include "ivo/log.hpp"
#include "shell_test_support.hpp"

namespace {

std::string klog_record(int level, std::uint32_t lost, std::int32_t pid, const char *cls, const char *fn,
                        const char *text) {
  std::string r(ivo::log::kKernelRecordSize, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put(8, static_cast<std::uint32_t>(level));
  put(12, lost);
  put(16, static_cast<std::uint32_t>(pid));
  put(20, 0x1f);
  std::memcpy(&r[64], cls, std::strlen(cls));
  std::memcpy(&r[96], fn, std::strlen(fn));
  std::memcpy(&r[132], text, std::strlen(text));
  return r;
}

TEST(KernelLogTest, RecordTexts) {
  struct Case {
    const char *cls, *fn, *text, *line;
  };
  for (const Case &c : {Case{"C", "f", "t", "[C::f]: t"}, Case{"C", "f", "", "[C::f]"}, Case{"", "f", "t", "[f]: t"},
                        Case{"", "f", "", "[f]"}, Case{"", "", "t", "t"}, Case{"", "", "", ""}})
    EXPECT_EQ(ivo::log::parseKernelRecord(klog_record(6, 0, 0, c.cls, c.fn, c.text)).text, c.line);
  EXPECT_EQ(ivo::log::parseKernelRecord("short").text, "");
  EXPECT_EQ(ivo::log::kernelTag(0, 100, 0x1f), "kernel:1f");
  EXPECT_EQ(ivo::log::kernelTag(100, 100, 0x1f), "self:1f");
  EXPECT_EQ(ivo::log::kernelTag(7, 100, 0x1f), "p#7:1f");
}

TEST(KernelLogTest, ReaderLogsRecordsOfAFifo) {
  ivo::testing_support::TempRoot root;
  ASSERT_TRUE(ivo::log::setup({ivo::log::Mode::File, ivo::paths().logFile, 7}));
  ivo::log::startKernelLog((root.path() + "/missing").c_str());
  const std::string fifo = root.path() + "/klog";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << klog_record(4, 2, 0, "Drv", "start", "hello");
  });
  ivo::log::startKernelLog(fifo.c_str());
  writer.join();
  std::string log;
  for (int i = 0; i < 500 && log.find("hello") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::ifstream in(ivo::paths().logFile);
    log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ivo::log::stopKernelLog();
  EXPECT_NE(log.find("ERR unable to open \"" + root.path() + "/missing\""), std::string::npos) << log;
  EXPECT_NE(log.find("WAR lost 2 messages"), std::string::npos) << log;
  EXPECT_NE(log.find("[kernel:1f] WAR [Drv::start]: hello"), std::string::npos) << log;
}

}  // namespace
