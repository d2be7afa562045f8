#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ivo/mounts.hpp"
#include "support/temp_dir.h"

namespace {

TEST(MountsTest, ReadsMountInfo) {
  const char *text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/u/MY\\040DISK rw,nosuid shared:7 master:1 - vfat /dev/sdb1 rw\n"
      "41 40 8:18 / /media/u/MY\\040DISK/inner rw - vfat /dev/sdb2 rw\n"
      "garbage line\n"
      "42 22 x:1 / /bad rw - ext4 /dev/x rw\n"
      "43 22 8:19 / /nodash rw ext4 /dev/sdb3 rw\n";
  auto m = ivo::parseMountInfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].mountPoint, "/media/u/MY DISK");
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[1].minor, 17u);
  auto points = ivo::mountPointsOf(m, {{8, 16}, {8, 17}, {8, 18}});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], "/media/u/MY DISK/inner");  // the nested mount first
  EXPECT_EQ(points[1], "/media/u/MY DISK");
}

TEST(MountsTest, BlockDevicesBelowTheDevice) {
  zul::test::TempDir dir;
  std::string dev = dir.path() + "/3-1";
  std::string disk = dev + "/3-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb";
  std::filesystem::create_directories(disk + "/sdb1");
  std::ofstream(disk + "/dev") << "8:16\n";
  std::ofstream(disk + "/sdb1/dev") << "8:17\n";
  std::filesystem::create_directories(dev + "/3-1:1.1/tty/ttyACM0");
  std::ofstream(dev + "/3-1:1.1/tty/ttyACM0/dev") << "166:0\n";  // not a block device
  std::filesystem::create_directory_symlink("/sys/block", dev + "/loop");  // links are not followed
  auto devices = ivo::blockDevicesOf(dev);
  EXPECT_EQ(devices, (std::set<ivo::BlockDevice>{{8, 16}, {8, 17}}));
  EXPECT_TRUE(ivo::blockDevicesOf(dir.path() + "/none").empty());
}

TEST(MountsTest, UnmountWithoutForceReportsWhatStays) {
  zul::test::TempDir dir;
  auto left = ivo::unmountAll({dir.path()});  // not a mount point
  EXPECT_EQ(left, std::vector<std::string>{dir.path()});
}

}  // namespace
