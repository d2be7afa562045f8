// Replays the seed corpus of zul_filestorage_server_message_fuzzer through
// its driver (the sanitizer stage runs this program under ASan and UBSan),
// and checks the listing cap with a listing far above it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/filestorage_channel_private.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fsc = zul::features::filestorage_channel;

TEST(FilestorageFuzzSeeds, EverySeedRuns) {
  const std::string dir = ZUL_CHANNEL_KIT_CORPUS "/server_message";
  const auto names = zul::test::list_dir(dir);
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    const std::string bytes = zul::test::read_file(dir + "/" + name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()), 0) << name;
  }
}

// 1,000,001 entries in batches of 1000: the listing fails with "Listing too
// large" at the batch that passes the cap, and what it held is let go.
TEST(FilestorageFuzzSeeds, ListingBeyondTheCapFails) {
  auto *channel = ZUL_FILESTORAGE_CHANNEL(g_object_new(ZUL_TYPE_FILESTORAGE_CHANNEL, nullptr));
  auto held = fsc::install_stand_ins(channel);
  std::vector<Zul__Filestorage__FileInfo> infos(1000);
  std::vector<Zul__Filestorage__FileInfo *> pointers;
  for (auto &i : infos) {
    Zul__Filestorage__FileInfo init = ZUL__FILESTORAGE__FILE_INFO__INIT;
    i = init;
    i.name = const_cast<char *>("n");
    pointers.push_back(&i);
  }
  Zul__Filestorage__List list = ZUL__FILESTORAGE__LIST__INIT;
  list.request_id = 1;
  list.n_item = pointers.size();
  list.item = pointers.data();
  Zul__Filestorage__ServerMessage m = ZUL__FILESTORAGE__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE;
  m.listmessage = &list;
  for (int i = 0; i < 1000; ++i) fsc::on_message(channel, m);
  EXPECT_EQ(fsc::listing_entries(channel, 1), 1000000u);
  list.n_item = 1;
  fsc::on_message(channel, m);
  EXPECT_EQ(fsc::listing_entries(channel, 1), 0u) << "the listing ended";
  EXPECT_EQ(fsc::pending_requests(channel), 1u);
  held.reset();
  g_object_unref(channel);
}

}  // namespace
