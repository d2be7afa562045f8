// The device list item: its eight properties, their flags and order, and
// the change notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zul/features/usb_device.hpp>

namespace {

namespace ud = zul::features::usb_device;

TEST(UsbDevice, PropertiesInOrderWithTheirFlags) {
  // Taking a class reference makes GObject initialize the class, so its properties are installed
  // even though no instance exists yet.
  GObjectClass *klass = G_OBJECT_CLASS(g_type_class_ref(ZUL_TYPE_USB_DEVICE));
  EXPECT_STREQ(g_type_name(ZUL_TYPE_USB_DEVICE), "ZulUsbDevice");
  guint n = 0;
  // The array is newly allocated but the specs in it belong to the class, hence a plain g_free of
  // the array while the class reference is still held.
  GParamSpec **specs = g_object_class_list_properties(klass, &n);
  std::vector<std::string> names;
  for (guint i = 0; i < n; ++i) names.push_back(specs[i]->name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "device-spec", "vendor-id", "product-id", "status",
                                             "supports-auto-share", "auto-share-key", "filter-string"}));
  for (guint i = 0; i < n; ++i) {
    const bool once = (specs[i]->flags & G_PARAM_CONSTRUCT_ONLY) != 0;
    // Holds in both directions: "status" must stay settable after construction, and the other
    // seven must be fixed at construction.
    EXPECT_EQ(once, names[i] != "status") << names[i];
    EXPECT_TRUE(specs[i]->flags & G_PARAM_READABLE);
    EXPECT_TRUE(specs[i]->flags & G_PARAM_WRITABLE);
  }
  g_free(specs);
  g_type_class_unref(klass);
}

TEST(UsbDevice, ValuesGettersAndNotifications) {
  // The product id 0xffffffff is the largest guint, so a narrower or signed step on the way to the
  // getter would show.
  ZulUsbDevice *d = ud::create("Flash Drive", "1-2.3", "2385:5734:SN", "Flash_Drive,8,6,80,2385,5734,0,0", 2385,
                               0xffffffffu, 3, true);
  EXPECT_EQ(ud::name(d), "Flash Drive");
  EXPECT_EQ(ud::device_spec(d), "1-2.3");
  EXPECT_EQ(ud::vendor_id(d), 2385u);
  EXPECT_EQ(ud::product_id(d), 0xffffffffu);
  EXPECT_EQ(ud::status(d), 3u);
  EXPECT_TRUE(ud::supports_auto_share(d));
  EXPECT_EQ(ud::auto_share_key(d), "2385:5734:SN");
  EXPECT_EQ(ud::filter_string(d), "Flash_Drive,8,6,80,2385,5734,0,0");
  char *name = nullptr;
  guint status = 0;
  // g_object_get hands back a copy of the string, which the caller frees.
  g_object_get(d, "name", &name, "status", &status, nullptr);
  EXPECT_STREQ(name, "Flash Drive");
  EXPECT_EQ(status, 3u);
  g_free(name);

  std::vector<std::string> notified;
  // The signal has no detail, so one handler hears all properties; the unary plus turns the lambda
  // into a plain function pointer.
  g_signal_connect(d, "notify", G_CALLBACK(+[](GObject *, GParamSpec *p, gpointer data) {
                     static_cast<std::vector<std::string> *>(data)->push_back(p->name);
                   }),
                   &notified);
  // Emits the first "status" notice before returning. The eight calls below add one each without
  // changing a value, so "status" appears twice among nine entries.
  g_object_set(d, "status", 5u, nullptr);
  EXPECT_EQ(ud::status(d), 5u);
  ud::notify_name(d);
  ud::notify_device_spec(d);
  ud::notify_vendor_id(d);
  ud::notify_product_id(d);
  ud::notify_status(d);
  ud::notify_supports_auto_share(d);
  ud::notify_auto_share_key(d);
  ud::notify_filter_string(d);
  EXPECT_EQ(notified, (std::vector<std::string>{"status", "name", "device-spec", "vendor-id", "product-id", "status",
                                                "supports-auto-share", "auto-share-key", "filter-string"}));
  g_object_unref(d);
}

}  // namespace
