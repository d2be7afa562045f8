// Property values in their two forms. The core form is plain owned data: it
// is read from a GValue on the SDK thread, carried to the main queue and
// sent back in set-property requests. The viewer's form is what the
// properties cache stores and the accessors return: numbers, flags, texts
// and shared value objects, made and read on the main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <glib-object.h>

#include <wuk/runtime/result.h>
#include <zul/cocoa/value_objects.hpp>

typedef struct _ZulDisplayLayout ZulDisplayLayout;

namespace zul::cocoa::properties {

// The kinds, numbered as the variants of both forms.
enum class PropertyType : std::uint8_t {
  Boolean,
  ClientStatus,
  NetworkStatus,
  Double,
  FeatureStatus,
  WebcamDevices,
  UsbDevices,
  UsbServiceStatus,
  Collaborators,
  QualityMode,
  DisplayLayout,
  ConnectionStats,
  TransportType,
  String,
  DisplayCaps,
  FeatureSetting,
};
const char *to_text(PropertyType type) noexcept;

// One payload of a kind (the tag keeps kinds of one payload type apart).
template <PropertyType K, class T>
struct Kind {
  static constexpr PropertyType kind = K;
  T value{};
  bool operator==(const Kind &) const = default;
};

// --- Records of the list and object kinds ---
struct WebcamDevice {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const WebcamDevice &) const = default;
};
struct UsbDevice {
  std::string name, device_spec;
  std::uint32_t vendor_id = 0, product_id = 0, status = 0;
  bool supports_auto_share = false;
  std::string auto_share_key, filter_string;
  bool operator==(const UsbDevice &) const = default;
};
struct Collaborator {
  std::string username;
  std::uint32_t num_clients = 0;
  bool operator==(const Collaborator &) const = default;
};
struct DisplayHead {
  std::string name;
  bool is_primary = false;
  std::uint32_t x = 0, y = 0, width = 0, height = 0, dpi = 0;
  bool operator==(const DisplayHead &) const = default;
};
struct ConnectionStats {
  std::int64_t connect_to_first_frame_duration = 0;
  std::uint32_t fps = 0;
  std::int64_t latency = 0;
  std::uint64_t bytes_received = 0;
  bool operator==(const ConnectionStats &) const = default;
};
struct DisplayCaps {
  std::uint32_t max_heads = 0, max_head_width = 0, max_head_height = 0;
  bool operator==(const DisplayCaps &) const = default;
};
// The streaming mode (0 smooth, 1 sharp) and the bounds smooth minimum,
// smooth maximum, sharp minimum, sharp maximum.
struct Quality {
  std::uint32_t mode = 0;
  std::array<std::uint32_t, 4> bounds{30, 90, 70, 90};
  bool operator==(const Quality &) const = default;
};
inline constexpr std::array<std::uint32_t, 4> kFixedQualityBounds{30, 90, 70, 90};

// --- The core form ---
using Boolean = Kind<PropertyType::Boolean, bool>;
using ClientStatus = Kind<PropertyType::ClientStatus, std::uint32_t>;  // core numbers 0..7
using NetworkStatus = Kind<PropertyType::NetworkStatus, std::uint32_t>;
using Double = Kind<PropertyType::Double, double>;
using FeatureStatus = Kind<PropertyType::FeatureStatus, std::uint32_t>;
using WebcamDevices = Kind<PropertyType::WebcamDevices, std::vector<WebcamDevice>>;
using UsbDevices = Kind<PropertyType::UsbDevices, std::vector<UsbDevice>>;
using UsbServiceStatus = Kind<PropertyType::UsbServiceStatus, std::uint32_t>;
using Collaborators = Kind<PropertyType::Collaborators, std::vector<Collaborator>>;
using QualityMode = Kind<PropertyType::QualityMode, Quality>;
using DisplayLayout = Kind<PropertyType::DisplayLayout, std::vector<DisplayHead>>;
using ConnectionStatsValue = Kind<PropertyType::ConnectionStats, std::optional<ConnectionStats>>;
using TransportType = Kind<PropertyType::TransportType, std::uint32_t>;
using String = Kind<PropertyType::String, std::optional<std::string>>;
using DisplayCapsValue = Kind<PropertyType::DisplayCaps, std::optional<DisplayCaps>>;
// A setting the server decides: always off 0, always on 1, the client's choice 2.
using FeatureSetting = Kind<PropertyType::FeatureSetting, std::uint32_t>;

using PropertyValue =
    std::variant<Boolean, ClientStatus, NetworkStatus, Double, FeatureStatus, WebcamDevices, UsbDevices,
                 UsbServiceStatus, Collaborators, QualityMode, DisplayLayout, ConnectionStatsValue, TransportType,
                 String, DisplayCapsValue, FeatureSetting>;

inline PropertyType type_of(const PropertyValue &value) noexcept {
  return static_cast<PropertyType>(value.index());
}
// "Boolean(true)", "QualityMode(1, [30, 90, 70, 90])", ...
std::string debug_text(const PropertyValue &value);

// The GType of the USB service status (registered here until the USB
// feature registers its own under the same name).
GType usb_service_status_type();

// A GValue owned by the holder (unset when it goes).
class OwnedValue {
 public:
  OwnedValue() = default;
  explicit OwnedValue(GType type) { g_value_init(&value_, type); }
  OwnedValue(OwnedValue &&other) noexcept : value_(other.value_) { other.value_ = G_VALUE_INIT; }
  OwnedValue &operator=(OwnedValue &&) = delete;
  OwnedValue(const OwnedValue &) = delete;
  ~OwnedValue() {
    if (G_IS_VALUE(&value_)) g_value_unset(&value_);
  }
  GValue *get() noexcept { return &value_; }
  const GValue *get() const noexcept { return &value_; }

 private:
  GValue value_ = G_VALUE_INIT;
};

// GValue to core form: "unknown type" for a type with no kind.
wuk::Result<PropertyValue, std::string> from_value(const GValue *value);
// Core form to GValue: "unsupported type" for the list kinds. Statistics
// and capabilities are read-only: asking for them ends the process.
wuk::Result<OwnedValue, std::string> to_value(PropertyValue value);
// The heads of a layout (none gives the empty list).
PropertyValue display_layout(const ZulDisplayLayout *layout);

// --- The viewer's form ---
namespace cache {
using Boolean = Kind<PropertyType::Boolean, bool>;
using ClientStatus = Kind<PropertyType::ClientStatus, std::uint32_t>;  // the viewer's numbers 0..6
using NetworkStatus = Kind<PropertyType::NetworkStatus, std::uint32_t>;
using Double = Kind<PropertyType::Double, double>;
using FeatureStatus = Kind<PropertyType::FeatureStatus, std::uint32_t>;
using WebcamDevices = Kind<PropertyType::WebcamDevices, std::vector<std::shared_ptr<ZulCocoaWebcamDevice>>>;
using UsbDevices = Kind<PropertyType::UsbDevices, std::vector<std::shared_ptr<ZulCocoaUsbDevice>>>;
using UsbServiceStatus = Kind<PropertyType::UsbServiceStatus, std::uint32_t>;
using Collaborators = Kind<PropertyType::Collaborators, std::vector<std::shared_ptr<ZulCocoaCollaborator>>>;
using QualityMode = Kind<PropertyType::QualityMode, std::uint32_t>;  // the mode alone
using DisplayLayout = Kind<PropertyType::DisplayLayout, std::shared_ptr<ZulCocoaDisplayLayout>>;
using ConnectionStats = Kind<PropertyType::ConnectionStats, std::shared_ptr<ZulCocoaConnectionStats>>;  // never null
using TransportType = Kind<PropertyType::TransportType, std::uint32_t>;
using String = Kind<PropertyType::String, std::optional<std::string>>;
using DisplayCaps = Kind<PropertyType::DisplayCaps, std::shared_ptr<ZulCocoaDisplayCaps>>;  // never null
using FeatureSetting = Kind<PropertyType::FeatureSetting, std::uint32_t>;

using PropertyValue =
    std::variant<Boolean, ClientStatus, NetworkStatus, Double, FeatureStatus, WebcamDevices, UsbDevices,
                 UsbServiceStatus, Collaborators, QualityMode, DisplayLayout, ConnectionStats, TransportType, String,
                 DisplayCaps, FeatureSetting>;
}  // namespace cache

// Core status 6 (connection error) has no value of its own for the viewer:
// it reads as 6 (error), like status 7.
std::uint32_t cocoa_client_status(std::uint32_t core_status) noexcept;
std::uint32_t core_client_status(std::uint32_t cocoa_status) noexcept;

cache::PropertyValue to_cocoa(PropertyValue value);
// Statistics and capabilities have no way back: asking ends the process.
PropertyValue from_cocoa(cache::PropertyValue value);

// --- Records and value objects ---
std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> into_objects(const std::vector<WebcamDevice> &devices);
std::vector<std::shared_ptr<ZulCocoaUsbDevice>> into_objects(const std::vector<UsbDevice> &devices);
std::vector<std::shared_ptr<ZulCocoaCollaborator>> into_objects(const std::vector<Collaborator> &collaborators);
std::shared_ptr<ZulCocoaDisplayLayout> into_object(const std::vector<DisplayHead> &heads);
std::shared_ptr<ZulCocoaConnectionStats> into_object(const std::optional<ConnectionStats> &stats);
std::shared_ptr<ZulCocoaDisplayCaps> into_object(const std::optional<DisplayCaps> &caps);
// Heads without a name are dropped; a null array or layout gives none.
std::vector<DisplayHead> heads_from_objects(const std::vector<std::shared_ptr<ZulCocoaDisplayHead>> &heads);
std::vector<DisplayHead> heads_from_layout(const std::shared_ptr<ZulCocoaDisplayLayout> &layout);
// Devices without a name or a device specification are dropped.
std::vector<UsbDevice> usb_devices_from_objects(const std::vector<std::shared_ptr<ZulCocoaUsbDevice>> &devices);
std::vector<WebcamDevice> webcam_devices_from_objects(
    const std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> &devices);
std::vector<Collaborator> collaborators_from_objects(
    const std::vector<std::shared_ptr<ZulCocoaCollaborator>> &collaborators);

}  // namespace zul::cocoa::properties
