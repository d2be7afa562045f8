// The libusb backend against a device of umockdev's testbed: sysfs
// attributes and descriptors for enumeration, and an ioctl handler that
// answers the usbdevfs calls (URBs submitted and reaped) as a small device
// with a control pipe and a bulk loopback would. The test re-runs itself
// under umockdev-wrapper, which the testbed needs.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <unistd.h>
#include <umockdev.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/platform/libusb_device.hpp"
#include "ivousbd_test/umockdev.hpp"

namespace {

const std::vector<std::uint8_t> kDeviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56,
                                                     0x01, 0x01, 0, 0, 0, 1};
const std::vector<std::uint8_t> kConfig = {9,    2, 32, 0, 1, 1, 0, 0x80, 50,   // configuration
                                           9,    4, 0,  0, 2, 0xFF, 0, 0, 0,   // interface 0, vendor class
                                           7,    5, 0x81, 2, 0x00, 0x02, 0,    // bulk IN 512
                                           7,    5, 0x02, 2, 0x00, 0x02, 0};   // bulk OUT 512

// The device behind /dev/bus/usb/001/002: answers on the handler thread's
// main context.
class MockUsbDevice {
 public:
  MockUsbDevice(UMockdevTestbed *testbed, const char *devnode) {
    std::promise<bool> attached;
    auto ready = attached.get_future();
    thread_ = std::thread([&, testbed, devnode] {
      GMainContext *context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
      g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&MockUsbDevice::onIoctl), this);
      GError *error = nullptr;
      bool ok = umockdev_testbed_attach_ioctl(testbed, devnode, handler, &error);
      if (error) g_error_free(error);
      attached.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      g_object_unref(handler);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ok_ = ready.get();
  }
  ~MockUsbDevice() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  // The next bulk IN transfer ends with a stall.
  void stallNextIn() { stallIn_ = true; }
  std::vector<unsigned long> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    return static_cast<MockUsbDevice *>(self)->handle(client);
  }

  gboolean handle(UMockdevIoctlClient *client) {
    unsigned long request = umockdev_ioctl_client_get_request(client);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *error = nullptr;
    switch (request) {
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_CLEAR_HALT:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:  // (dis)connecting a kernel driver: none is bound
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData *urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!urb) break;
        auto *u = reinterpret_cast<usbdevfs_urb *>(urb->data);
        if (u->buffer_length > 0 &&
            !umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length),
                                         &error))
          break;
        g_object_ref(urb);
        done_.push_back(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_REAPURBNDELAY:
      case USBDEVFS_REAPURB: {
        if (done_.empty()) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        // The argument points at the caller's urb pointer.
        UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
        if (!slot) break;
        UMockdevIoctlData *urb = done_.front();
        done_.pop_front();
        run(urb);
        umockdev_ioctl_data_set_ptr(slot, 0, urb);
        g_object_unref(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB:
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    if (error) g_error_free(error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }

  // Carries out one URB: the control pipe answers GET_DESCRIPTOR (device),
  // bulk OUT data comes back on bulk IN.
  void run(UMockdevIoctlData *urb) {
    auto u = *reinterpret_cast<usbdevfs_urb *>(urb->data);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(u.buffer_length));
    // The buffer is the urb's child at the buffer field.
    UMockdevIoctlData *child = nullptr;
    if (u.buffer_length > 0) {
      GError *error = nullptr;
      child = umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u.buffer_length),
                                          &error);
      if (error) g_error_free(error);
      if (child) std::memcpy(buffer.data(), child->data, buffer.size());
    }
    int status = 0, actual = 0;
    if (u.type == USBDEVFS_URB_TYPE_CONTROL && buffer.size() >= 8) {
      std::uint16_t wLength = static_cast<std::uint16_t>(buffer[6] | buffer[7] << 8);
      if (buffer[0] == 0x80 && buffer[1] == 6 && buffer[3] == 1) {
        actual = static_cast<int>(std::min<std::size_t>(kDeviceDescriptor.size(), wLength));
        std::memcpy(buffer.data() + 8, kDeviceDescriptor.data(), static_cast<std::size_t>(actual));
      } else if (buffer[0] & 0x80) {
        status = -EPIPE;
      }
    } else if (u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == 0x02) {
      loop_data_.assign(buffer.begin(), buffer.end());
      actual = u.buffer_length;
    } else if (u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == 0x81) {
      if (stallIn_.exchange(false)) {
        status = -EPIPE;
      } else {
        actual = static_cast<int>(std::min(loop_data_.size(), buffer.size()));
        std::memcpy(buffer.data(), loop_data_.data(), static_cast<std::size_t>(actual));
      }
    } else {
      status = -ENOENT;
    }
    if (child) umockdev_ioctl_data_update(child, 0, buffer.data(), static_cast<gint>(buffer.size()));
    usbdevfs_urb out = u;
    out.status = status;
    out.actual_length = actual;
    umockdev_ioctl_data_update(urb, 0, reinterpret_cast<guint8 *>(&out), offsetof(usbdevfs_urb, buffer));
    umockdev_ioctl_data_update(urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8 *>(&out.actual_length), sizeof out.actual_length);
  }

  std::thread thread_;
  GMainLoop *loop_ = nullptr;
  bool ok_ = false;
  std::deque<UMockdevIoctlData *> done_;
  std::vector<std::uint8_t> loop_data_;
  std::atomic<bool> stallIn_{false};
  std::mutex mutex_;
  std::vector<unsigned long> requests_;
};

class LibusbUmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inside_ = ivousbd_test::insideUmockdevWrapper();
    if (!inside_) return;
    testbed_ = umockdev_testbed_new();
    gchar *hub = umockdev_testbed_add_device(testbed_, "usb", "usb1", nullptr, "busnum", "1", "devnum", "1", "speed",
                                             "480", "idVendor", "1d6b", "idProduct", "0002", "bDeviceClass", "09",
                                             "devpath", "0", "maxchild", "4", "dev", "189:0", nullptr, "DEVTYPE", "usb_device",
                                             "BUSNUM", "001", "DEVNUM", "001", "DEVNAME", "bus/usb/001/001",
                                             nullptr);
    syspath_ = umockdev_testbed_add_device(testbed_, "usb", "1-2", hub, "busnum", "1", "devnum", "2", "speed",
                                           "480", "idVendor", "1234", "idProduct", "5678", "devpath", "2",
                                           "bConfigurationValue", "1", "bNumConfigurations", "1", "dev", "189:1", nullptr, "DEVTYPE",
                                           "usb_device", "BUSNUM", "001", "DEVNUM", "002", "DEVNAME",
                                           "bus/usb/001/002", nullptr);
    std::vector<std::uint8_t> descriptors = kDeviceDescriptor;
    descriptors.insert(descriptors.end(), kConfig.begin(), kConfig.end());
    umockdev_testbed_set_attribute_binary(testbed_, syspath_, "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    g_free(hub);
    // The node the device's ioctls are answered on.
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    std::string dir = std::string(root) + "/dev/bus/usb/001";
    g_mkdir_with_parents(dir.c_str(), 0755);
    g_file_set_contents((dir + "/002").c_str(), "", 0, nullptr);
    g_free(root);
    device_ = std::make_unique<MockUsbDevice>(testbed_, "/dev/bus/usb/001/002");
  }
  void TearDown() override {
    if (!inside_) return;
    device_.reset();
    g_free(syspath_);
    g_object_unref(testbed_);
  }

  bool inside_ = false;
  UMockdevTestbed *testbed_ = nullptr;
  gchar *syspath_ = nullptr;
  std::unique_ptr<MockUsbDevice> device_;
};

struct LibusbDoneWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  ivo::IOReturn status = 0;
  std::uint32_t bytes = 0;
  ivo::TransferDone callback() {
    return [this](ivo::IOReturn s, std::uint32_t n) {
      std::lock_guard lock(m);
      status = s;
      bytes = n;
      done = true;
      cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [this] { return done; });
  }
};

TEST_F(LibusbUmockdevTest, EnumeratesOpensAndTransfers) {
  if (!inside_) return;  // the run inside the wrapper reported
  ASSERT_TRUE(device_->ok());
  auto bus = ivo::platform::LibusbBus::create();
  ASSERT_TRUE(bus);
  auto paths = bus->portPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "1-2"), paths.end());

  std::shared_ptr<ivo::UsbHostDevice> dev;
  EXPECT_EQ(bus->open("1-9", &dev), ivo::io::kNoDevice);
  ASSERT_EQ(bus->open("1-2", &dev), 0);
  EXPECT_EQ(dev->deviceDescriptor(), kDeviceDescriptor);
  EXPECT_EQ(dev->locationID(), 0x01200000u);
  EXPECT_EQ(dev->configuration(), 1);
  EXPECT_EQ(dev->interfaces(), std::vector<std::uint8_t>{0});
  auto info = dev->interfaceInfo(0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->interfaceClass, 0xFF);
  ASSERT_EQ(info->endpoints.size(), 2u);
  EXPECT_EQ(info->endpoints[0].address, 0x81);
  EXPECT_EQ(info->endpoints[1].maxPacketSize, 512);
  ASSERT_EQ(dev->claimInterface(0), 0);

  // Control IN: asked for 64 bytes, the device gives its 18.
  std::vector<std::uint8_t> data(64);
  std::uint32_t got = 0;
  ASSERT_EQ(dev->deviceRequest({0x80, 6, 0x0100, 0, 64}, data, &got, nullptr), 0);
  EXPECT_EQ(got, 18u);
  EXPECT_TRUE(std::equal(kDeviceDescriptor.begin(), kDeviceDescriptor.end(), data.begin()));
  // The same request queued.
  LibusbDoneWait control;
  std::fill(data.begin(), data.end(), 0);
  ASSERT_EQ(dev->deviceRequest({0x80, 6, 0x0100, 0, 64}, data, nullptr, control.callback()), 0);
  ASSERT_TRUE(control.wait());
  EXPECT_EQ(control.status, 0);
  EXPECT_EQ(control.bytes, 18u);
  EXPECT_EQ(data[8], 0x34);
  // A request the device refuses is a stall.
  EXPECT_EQ(dev->deviceRequest({0x80, 0x33, 0, 0, 4}, data, &got, nullptr), ivo::io::kUsbPipeStalled);

  // Bulk OUT, then IN: the data comes back.
  std::string hello = "hello, usb";
  std::vector<std::uint8_t> out(hello.begin(), hello.end());
  LibusbDoneWait sent;
  ASSERT_EQ(dev->bulkIntTransfer(0x02, out, sent.callback()), 0);
  ASSERT_TRUE(sent.wait());
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.bytes, out.size());
  std::vector<std::uint8_t> in(512);
  LibusbDoneWait received;
  ASSERT_EQ(dev->bulkIntTransfer(0x81, in, received.callback()), 0);
  ASSERT_TRUE(received.wait());
  EXPECT_EQ(received.status, 0);
  ASSERT_EQ(received.bytes, out.size());
  EXPECT_EQ(std::string(in.begin(), in.begin() + received.bytes), hello);
  // A stalled IN endpoint.
  device_->stallNextIn();
  LibusbDoneWait stalled;
  ASSERT_EQ(dev->bulkIntTransfer(0x81, in, stalled.callback()), 0);
  ASSERT_TRUE(stalled.wait());
  EXPECT_EQ(stalled.status, ivo::io::kUsbPipeStalled);
  // An endpoint the interface does not have.
  EXPECT_EQ(dev->bulkIntTransfer(0x83, in, nullptr), ivo::io::kUsbEndpointNotFound);

  auto seen = device_->requests();
  EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<unsigned long>(USBDEVFS_CLAIMINTERFACE)), seen.end());
  dev.reset();
}

// A device of this machine, when it has one.
TEST(LibusbRealDevice, OpensTheFirstDeviceAndReadsItsDescriptor) {
  auto bus = ivo::platform::LibusbBus::create();
  if (!bus) GTEST_SKIP() << "libusb cannot be initialised here";
  std::vector<std::string> devices;
  for (const auto &p : bus->portPaths())
    if (p.size() < 2 || p.substr(p.size() - 2) != "-0") devices.push_back(p);
  if (devices.empty()) GTEST_SKIP() << "no USB device is plugged into this machine";
  std::shared_ptr<ivo::UsbHostDevice> dev;
  ivo::IOReturn r = bus->open(devices.front(), &dev);
  if (r == ivo::io::kNotPermitted) GTEST_SKIP() << "no permission to open " << devices.front();
  ASSERT_EQ(r, 0) << devices.front();
  auto descriptor = dev->deviceDescriptor();
  ASSERT_EQ(descriptor.size(), 18u);
  EXPECT_EQ(descriptor[1], 1);
}

}  // namespace
