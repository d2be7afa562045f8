// The property bridge's tables: GValue conversions and their round trips,
// the value objects' sizes, the descriptor table's defaults and type
// encodings, selector parsing and accessor installation; the connection URL
// and connection file value classes.
#include <gtest/gtest.h>

#include <fstream>

#include <support/temp_dir.h>
#include <zul/cocoa/connection_values.hpp>

#include <zul/cocoa/properties.hpp>
#include <zul/cocoa/property_value.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-display-layout.h>
#include <zul/zul-display.h>
#include <zul/zul-rect.h>
#include <zul/zul-session-enum-types.h>

using namespace zul::cocoa;
using namespace zul::cocoa::properties;

namespace {

PropertyValue from(const GValue *v) {
  auto r = from_value(v);
  EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error() : "");
  return r.is_ok() ? r.value() : PropertyValue{};
}

TEST(CocoaPropertyValues, QualityModeReadsTheModeWithTheFixedBounds) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, ZUL_TYPE_DISPLAY_QUALITY);
  ZulDisplayQuality q{1, 10, 20};
  g_value_set_boxed(&v, &q);
  EXPECT_EQ(from(&v), PropertyValue(QualityMode{Quality{1, {30, 90, 70, 90}}}));
  g_value_unset(&v);
}

TEST(CocoaPropertyValues, QualityModeWritesTheRangeOfItsMode) {
  struct Case {
    std::uint32_t mode, min, max;
  } cases[] = {{1, 70, 90}, {0, 30, 90}};
  for (const auto &c : cases) {
    auto out = to_value(QualityMode{Quality{c.mode, {30, 90, 70, 90}}});
    ASSERT_TRUE(out.is_ok());
    auto *q = static_cast<const ZulDisplayQuality *>(g_value_get_boxed(out.value().get()));
    EXPECT_EQ(q->mode, c.mode);
    EXPECT_EQ(q->minimum, c.min);
    EXPECT_EQ(q->maximum, c.max);
  }
}

TEST(CocoaPropertyValues, UnknownAndUnsupportedTypes) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT);
  auto r = from_value(&v);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "unknown type");
  g_value_unset(&v);
  for (PropertyValue list : {PropertyValue(WebcamDevices{}), PropertyValue(UsbDevices{}), PropertyValue(Collaborators{})}) {
    auto w = to_value(list);
    ASSERT_TRUE(w.is_err());
    EXPECT_EQ(w.error(), "unsupported type");
  }
}

// GValue -> core -> GValue -> core, and core -> viewer -> core, for every
// kind that has both ways.
TEST(CocoaPropertyValues, RoundTrips) {
  const PropertyValue values[] = {
      Boolean{true},
      ClientStatus{3},
      NetworkStatus{2},
      Double{0.5},
      FeatureStatus{6},
      FeatureSetting{2},
      UsbServiceStatus{4},
      QualityMode{Quality{1, kFixedQualityBounds}},
      DisplayLayout{{DisplayHead{"head-0", true, 0, 0, 1920, 1080, 96}, DisplayHead{"head-1", false, 1920, 0, 1280, 1024, 0}}},
      TransportType{1},
      String{"text"},
      String{},
  };
  for (const auto &value : values) {
    SCOPED_TRACE(debug_text(value));
    auto g = to_value(value);
    ASSERT_TRUE(g.is_ok()) << g.error();
    EXPECT_EQ(from(g.value().get()), value);
    EXPECT_EQ(from_cocoa(to_cocoa(value)), value);
  }
}

TEST(CocoaPropertyValues, ClientStatusNumbers) {
  for (std::uint32_t s = 0; s <= 5; ++s) EXPECT_EQ(std::get<cache::ClientStatus>(to_cocoa(ClientStatus{s})).value, s);
  EXPECT_EQ(std::get<cache::ClientStatus>(to_cocoa(ClientStatus{7})).value, 6u);
  // Connection error has no value of its own and does not fail.
  EXPECT_EQ(std::get<cache::ClientStatus>(to_cocoa(ClientStatus{6})).value, 6u);
  EXPECT_EQ(std::get<ClientStatus>(from_cocoa(cache::ClientStatus{6})).value, 7u);
}

TEST(CocoaPropertyValues, StatisticsAndCapabilities) {
  struct Case {
    std::int64_t latency, shown;
  } cases[] = {{1999, 1}, {-1999, -1}, {0, 0}};
  for (const auto &c : cases) {
    auto v = to_cocoa(ConnectionStatsValue{ConnectionStats{5, 60, c.latency, 7}});
    const auto &stats = std::get<cache::ConnectionStats>(v).value;
    EXPECT_EQ(stats->latency(), c.shown);
    EXPECT_EQ(stats->fps(), 60u);
    EXPECT_EQ(stats->bytes_received(), 7u);
  }
  auto none = std::get<cache::ConnectionStats>(to_cocoa(ConnectionStatsValue{})).value;
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->connectToFirstFrameDuration() + none->fps() + none->latency() + none->bytes_received(), 0);
  auto caps = std::get<cache::DisplayCaps>(to_cocoa(DisplayCapsValue{})).value;
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->max_heads() + caps->max_head_width() + caps->max_head_height(), 0u);
}

TEST(CocoaPropertyValues, ObjectListsSkipIncompleteElements) {
  std::vector<std::shared_ptr<ZulCocoaUsbDevice>> usb = {
      ZulCocoaUsbDevice::with({"1-2", "Stick", 1, 2, 0, true, "key", std::nullopt}),
      ZulCocoaUsbDevice::with({std::nullopt, "No spec", 1, 2, 0, false, std::nullopt, std::nullopt}),
  };
  auto devices = usb_devices_from_objects(usb);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_spec, "1-2");
  EXPECT_EQ(devices[0].filter_string, "");
  auto nameless = std::make_shared<ZulCocoaDisplayHead>();
  auto named = std::make_shared<ZulCocoaDisplayHead>(ZulCocoaDisplayHead{"a", true, 0, 0, 10, 10, 0});
  EXPECT_EQ(heads_from_objects({nameless, named}).size(), 1u);
  EXPECT_TRUE(heads_from_layout(nullptr).empty());
}

TEST(CocoaPropertyValues, LayoutHeadsInOrder) {
  ZulRect r0{0, 0, 100, 100}, r1{100, 0, 50, 60};
  ZulDisplayHead *heads[] = {zul_display_head_new("a", &r0, TRUE, 96), zul_display_head_new("b", &r1, FALSE, 0)};
  ZulDisplayLayout *layout = zul_display_layout_new(2, heads);
  auto v = std::get<DisplayLayout>(display_layout(layout)).value;
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (DisplayHead{"a", true, 0, 0, 100, 100, 96}));
  EXPECT_EQ(v[1], (DisplayHead{"b", false, 100, 0, 50, 60, 0}));
  zul_display_layout_unref(layout);
  for (auto *h : heads) zul_display_head_free(h);
  EXPECT_TRUE(std::get<DisplayLayout>(display_layout(nullptr)).value.empty());
}

TEST(CocoaValueObjects, VirtualSize) {
  auto head = [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return std::make_shared<ZulCocoaDisplayHead>(ZulCocoaDisplayHead{"h", false, x, y, w, h, 0});
  };
  struct Case {
    std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads;
    ZulCocoaSize size;
    std::size_t kept;
  } cases[] = {
      {{head(0, 0, 1920, 1080), head(1920, 0, 1280, 1024)}, {3200, 1080}, 2},
      {{head(100, 50, 800, 600)}, {800, 600}, 1},
      {{head(0, 0, 800, 600), head(800, 0, 0, 600)}, {800, 600}, 2},
      {{nullptr, head(0, 0, 10, 20)}, {10, 20}, 1},
      {{}, {0, 0}, 0},
  };
  for (const auto &c : cases) {
    ZulCocoaDisplayLayout layout(c.heads);
    EXPECT_EQ(layout.virtualSize(), c.size);
    EXPECT_EQ(layout.heads().size(), c.kept);
  }
}

TEST(CocoaPropertyDescriptors, ThirteenClassesFortyOneRows) {
  const auto &table = property_descriptors();
  EXPECT_EQ(table.size(), 13u);
  std::size_t rows = 0, true_defaults = 0;
  for (const auto &[cls, descriptors] : table) {
    rows += descriptors.size();
    for (const auto &[key, d] : descriptors) {
      // Getter E"@:" and setter "v@:"E of the family.
      std::string e = value_encoding(d.family);
      EXPECT_EQ(d.getter.types, e + "@:") << cls << "." << key;
      EXPECT_EQ(d.setter.types, "v@:" + e) << cls << "." << key;
      if (auto *b = std::get_if<Boolean>(&d.default_value); b && b->value) ++true_defaults;
    }
  }
  EXPECT_EQ(rows, 41u);
  EXPECT_EQ(true_defaults, 1u);  // protectCaptures
}

TEST(CocoaPropertyDescriptors, DefaultsAndEncodings) {
  struct Case {
    const char *cls, *key, *glib, *getter;
    PropertyValue value;
  } cases[] = {
      {"ZulCocoaAudio", "playbackVolume", "playback-volume", "d@:", Double{0.0}},
      {"ZulCocoaAudio", "microphone", "enable-microphone", "c@:", Boolean{false}},
      {"ZulCocoaDisplay", "protectCaptures", "protect-captures", "c@:", Boolean{true}},
      {"ZulCocoaDisplay", "streamingMode", "quality", "I@:", QualityMode{Quality{0, {30, 90, 70, 90}}}},
      {"ZulCocoaDisplay", "caps", "caps", "@@:", DisplayCapsValue{}},
      {"ZulCocoaUsb", "serviceStatus", "service-status", "I@:", UsbServiceStatus{1}},
      {"ZulCocoaInfo", "transportType", "transport-type", "I@:", TransportType{1}},
      {"ZulCocoaClient", "extensionData", "extension-data", "@@:", String{}},
      {"ZulCocoaClient", "status", "status", "I@:", ClientStatus{0}},
      {"ZulCocoaKeyboard", "lockSessionStatus", "lock-os-session-status", "I@:", FeatureStatus{0}},
      {"ZulCocoaPointer", "supportsRelativePosition", "supports-relative-mouse", "c@:", Boolean{false}},
      // Always off until the server says otherwise.
      {"ZulCocoaTimezone", "redirectionSetting", "timezone-redirection-setting", "I@:", FeatureSetting{0}},
  };
  for (const auto &c : cases) {
    const PropertyDescriptor *d = find_descriptor(c.cls, c.key);
    ASSERT_NE(d, nullptr) << c.key;
    EXPECT_STREQ(d->glib_name, c.glib);
    EXPECT_EQ(d->getter.types, c.getter);
    EXPECT_EQ(d->default_value, c.value) << c.key;
  }
  // The viewer's defaults of the object kinds are objects, never null.
  auto layout = std::get<cache::DisplayLayout>(find_descriptor("ZulCocoaDisplay", "layout")->cocoa_default()).value;
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE(layout->heads().empty());
  EXPECT_NE(std::get<cache::ConnectionStats>(find_descriptor("ZulCocoaInfo", "statistics")->cocoa_default()).value,
            nullptr);
}

TEST(CocoaPropertyDescriptors, SelectorParsing) {
  struct Case {
    const char *selector, *name;
    bool setter;
  } cases[] = {
      {"setPlaybackVolume:", "playbackVolume", true},
      {"playbackVolume", "playbackVolume", false},
      {"isSeamlessWindowsActive", "isSeamlessWindowsActive", false},
      {"status:", "status", false},
      {"setsetStatus::", "status", true},
      {"playback_volume", "playbackVolume", false},
      {"se", "se", false},
  };
  for (const auto &c : cases) {
    auto s = SelectorData::from_selector(c.selector);
    EXPECT_EQ(s.property_name, c.name) << c.selector;
    EXPECT_EQ(s.is_setter, c.setter) << c.selector;
  }
  EXPECT_EQ(setter_selector("microphone"), "setMicrophone:");
}

platform::RuntimeClass &tables_class(const char *name, const platform::RuntimeClass *super = nullptr) {
  static std::vector<std::unique_ptr<platform::RuntimeClass>> classes;
  classes.push_back(std::make_unique<platform::RuntimeClass>(name, super, &zul_cocoa_initialize_properties_accessors));
  return *classes.back();
}

TEST(CocoaPropertyDescriptors, InstallingAccessors) {
  auto &display = tables_class("ZulCocoaDisplay");
  auto &audio = tables_class("ZulCocoaAudio");
  struct Case {
    platform::RuntimeClass *cls;
    const char *selector, *types;
  } cases[] = {
      {&display, "setStreamingMode:", "v@:I"},
      {&display, "caps", "@@:"},
      {&audio, "playbackVolume", "d@:"},
      {&audio, "setMicrophone:", "v@:c"},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(zul_cocoa_initialize_properties_accessors(*c.cls, c.selector));
    auto m = c.cls->own_method(c.selector);
    ASSERT_TRUE(m.has_value()) << c.selector;
    EXPECT_EQ(m->types, c.types);
  }
  // Installed twice: nothing added, still found.
  EXPECT_TRUE(zul_cocoa_initialize_properties_accessors(audio, "playbackVolume"));
  // A key the class's entry lacks: NO, and the superclass is not searched.
  auto &client = tables_class("ZulCocoaClient");
  auto &audio_sub = tables_class("ZulCocoaAudio", &client);
  EXPECT_FALSE(zul_cocoa_initialize_properties_accessors(audio_sub, "status"));
  EXPECT_FALSE(audio_sub.own_method("status").has_value());
  // The same selector per class.
  auto &filestorage = tables_class("ZulCocoaFilestorage");
  EXPECT_TRUE(zul_cocoa_initialize_properties_accessors(client, "status"));
  EXPECT_TRUE(zul_cocoa_initialize_properties_accessors(filestorage, "status"));
  EXPECT_NE(std::any_cast<GetterImpl>(client.own_method("status")->implementation),
            std::any_cast<GetterImpl>(filestorage.own_method("status")->implementation));
  // A run-time subclass resolves through its superclass; the method is its own.
  auto &usb = tables_class("ZulCocoaUsb");
  auto &observed = tables_class("ZulCocoaUsbObserved", &usb);
  EXPECT_TRUE(zul_cocoa_initialize_properties_accessors(observed, "devices"));
  EXPECT_TRUE(observed.own_method("devices").has_value());
  EXPECT_FALSE(usb.own_method("devices").has_value());
  // Trailing colons without "set": the getter under that selector.
  EXPECT_TRUE(zul_cocoa_initialize_properties_accessors(client, "status:"));
  EXPECT_EQ(client.own_method("status:")->types, "I@:");
  // No class up the chain in the table.
  auto &stranger = tables_class("NotATableClass");
  EXPECT_FALSE(zul_cocoa_initialize_properties_accessors(stranger, "status"));
}

}  // namespace

namespace {

TEST(CocoaConnectionValues, UrlWithoutOptionalParts) {
  auto url = ZulCocoaConnectionUrl::initWithUrl("zul://host.example");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->host(), std::optional<std::string>("host.example"));
  EXPECT_FALSE(url->password().has_value());
  EXPECT_FALSE(url->sessionId().has_value());
  EXPECT_FALSE(url->authToken().has_value());
  EXPECT_EQ(url->port(), 0);
  EXPECT_EQ(url->webPort(), 0);
  auto full = ZulCocoaConnectionUrl::initWithUrl("zul://me:pw@host:9/p?webPort=1&authToken=t#sid");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->port(), 9);
  EXPECT_EQ(full->webPort(), 1);
  EXPECT_EQ(full->authToken(), std::optional<std::string>("t"));
}

TEST(CocoaConnectionValues, FileValues) {
  zul::test::TempDir dir;
  auto path = dir / "session.zul";
  std::ofstream(path) << "[version]\nformat=1.0\n[connection]\nport=-5\nname=\nhost=server\nsecure=true\n";
  auto file = ZulCocoaConnectionFile::initWithPath(path);
  ASSERT_NE(file, nullptr);
  bool present = false;
  EXPECT_EQ(file->integer("connection", "port", &present), -5);
  EXPECT_TRUE(present);
  EXPECT_EQ(file->integer("connection", "missing", &present), 0);
  EXPECT_FALSE(present);
  EXPECT_TRUE(file->boolean("connection", "secure", &present));
  EXPECT_TRUE(present);
  EXPECT_EQ(file->string("connection", "host"), std::optional<std::string>("server"));
  EXPECT_FALSE(file->string("connection", "name").has_value());
  EXPECT_FALSE(file->string("connection", "missing").has_value());
  EXPECT_EQ(ZulCocoaConnectionFile::initWithPath(dir / "none.zul"), nullptr);
}

}  // namespace
