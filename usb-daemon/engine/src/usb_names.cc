#include "ivo/usb_names.hpp"

#include "zul/core/enum_text.hpp"

namespace ivo::usb {

namespace {

// The usable bytes: the smaller of the buffer and wTotalLength (0 without
// a header).
std::size_t names_limit(std::span<const std::uint8_t> c) {
  if (c.size() < 4) return c.size();
  std::size_t total = static_cast<std::size_t>(c[2] | c[3] << 8);
  return total < c.size() ? total : c.size();
}

bool names_fits(std::span<const std::uint8_t> c, std::size_t at) {
  std::size_t limit = names_limit(c);
  return at + 2 <= limit && c[at] >= 2 && at + c[at] <= limit;
}

// The texts of the USB codes that log lines name; each function below keeps
// its own text for a code outside its table.
constexpr auto kSpeedNames = zul::enum_texts<int>({
    {0, "unknown"}, {1, "low"}, {2, "full"}, {3, "high"}, {4, "wireless"}, {5, "super"},
});
// bmRequestType bits 5-6.
constexpr auto kRequestTypeNames = zul::enum_texts<unsigned>({
    {0x00, "STANDARD"}, {0x20, "CLASS"}, {0x40, "VENDOR"}, {0x60, "RESERVED"},
});
constexpr auto kRecipientNames = zul::enum_texts<unsigned>({
    {0, "DEVICE"}, {1, "INTERFACE"}, {2, "ENDPOINT"}, {3, "OTHER"}, {4, "PORT"}, {5, "RPIPE"},
});
constexpr auto kDescriptorTypeNames = zul::enum_texts<unsigned>({
    {1, "DT_DEVICE"},
    {2, "DT_CONFIG"},
    {3, "DT_STRING"},
    {4, "DT_INTERFACE"},
    {5, "DT_ENDPOINT"},
    {6, "DT_DEVICE_QUALIFIER"},
    {7, "DT_OTHER_SPEED_CONFIG"},
    {8, "DT_INTERFACE_POWER"},
});
constexpr auto kTransferTypeNames = zul::enum_texts<unsigned>({
    {0, "CTRL"}, {1, "ISOC"}, {2, "BULK"}, {3, "INT"},
});
constexpr auto kDeviceRelationNames = zul::enum_texts<unsigned>({
    {0, "BusRelations"},
    {1, "EjectionRelations"},
    {2, "PowerRelations"},
    {3, "RemovalRelations"},
    {4, "TargetDeviceRelation"},
    {5, "SingleBusRelations"},
    {6, "TransportRelations"},
});

}  // namespace

const char *get_speed_str(int speed) { return kSpeedNames.c_str(speed, "bad get_speed_str() argument"); }

const char *get_usb_type(unsigned bits) { return kRequestTypeNames.c_str(bits, "bad get_usb_type() argument"); }

const char *get_usb_recipient(unsigned recipient) {
  return kRecipientNames.c_str(recipient, "bad get_usb_recipient() argument");
}

const char *get_descr_type(unsigned type) {
  return kDescriptorTypeNames.c_str(type, "bad get_descr_type() argument");
}

const char *get_transfer_type_str(unsigned type) {
  return kTransferTypeNames.c_str(type, "bad get_transfer_type_str() argument");
}

const char *getDeviceRelationStr(unsigned relation) {
  return kDeviceRelationNames.c_str(relation, "bad getDeviceRelationStr() argument");
}

int pipeTypeToTransferType(int pipeType) {
  switch (pipeType) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 0;
    case 3: return 2;
    default: return -1;
  }
}

unsigned effectiveMaxPacketSize(int speed, std::uint16_t w) {
  if (speed == 3) return (w & 0x7FFu) * (((w >> 11) & 3u) + 1);
  return w;
}

bool isInterfaceDescriptor(std::span<const std::uint8_t> c, std::size_t at) {
  return names_fits(c, at) && c[at] >= 9 && c[at + 1] == 4;
}

bool isEndpointDescriptor(std::span<const std::uint8_t> c, std::size_t at) {
  return names_fits(c, at) && (c[at] == 7 || c[at] == 9) && c[at + 1] == 5;
}

std::optional<std::size_t> nextDescriptor(std::span<const std::uint8_t> c, std::size_t at) {
  if (!names_fits(c, at)) return std::nullopt;
  return at + c[at];
}

std::optional<std::size_t> interfaceBody(std::span<const std::uint8_t> c, std::size_t at) {
  if (!isInterfaceDescriptor(c, at)) return std::nullopt;
  return at + c[at];
}

// Past the interface at `at` and its endpoints (other descriptors between
// them skipped); none when the endpoints do not all fit.
static std::optional<std::size_t> names_past_interface(std::span<const std::uint8_t> c, std::size_t at) {
  unsigned endpoints = c[at + 4];
  std::size_t pos = at + c[at];
  while (endpoints > 0) {
    if (!names_fits(c, pos)) return std::nullopt;
    if (isEndpointDescriptor(c, pos)) --endpoints;
    pos += c[pos];
  }
  return pos;
}

std::optional<std::size_t> nextInterface(std::span<const std::uint8_t> c, std::size_t at) {
  if (!isInterfaceDescriptor(c, at)) return std::nullopt;
  return names_past_interface(c, at);
}

int validateConfigDescriptor(std::span<const std::uint8_t> c) {
  if (c.empty()) return -1;
  if (c.size() < 9 || c[0] != 9 || c[1] != 2) return -2;
  std::size_t total = static_cast<std::size_t>(c[2] | c[3] << 8);
  if (total <= 9) return -2;
  if (total > c.size()) return -4;
  int count = 0;
  std::size_t pos = 9;
  while (pos < total) {
    if (!names_fits(c, pos)) return -4;
    if (isInterfaceDescriptor(c, pos)) {
      ++count;
      auto next = names_past_interface(c, pos);
      if (!next) return -4;
      pos = *next;
    } else {
      pos += c[pos];
    }
  }
  if (count < c[4]) return -3;
  if (pos != total) return -4;
  return count;
}

int configDescriptorError(std::span<const std::uint8_t> c) {
  int r = validateConfigDescriptor(c);
  return r < 0 ? r : 0;
}

std::optional<std::size_t> firstInterface(std::span<const std::uint8_t> c, bool validate) {
  if (c.empty()) return std::nullopt;
  if (validate && validateConfigDescriptor(c) < 0) return std::nullopt;
  if (c.size() <= c[0]) return std::nullopt;
  return c[0];
}

std::optional<std::size_t> findInterface(std::span<const std::uint8_t> c, unsigned number, unsigned alternate) {
  int count = validateConfigDescriptor(c);
  if (count <= 0) return std::nullopt;
  std::size_t pos = 9;
  for (int seen = 0; seen < count && pos < names_limit(c);) {
    if (isInterfaceDescriptor(c, pos)) {
      if (c[pos + 2] == number && c[pos + 3] == alternate) return pos;
      ++seen;
      auto next = names_past_interface(c, pos);
      if (!next) return std::nullopt;
      pos = *next;
    } else if (auto next = nextDescriptor(c, pos)) {
      pos = *next;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

double nowSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

timeval secondsToTimeval(double seconds) {
  auto micro = static_cast<std::uint64_t>(seconds * 1e6);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micro / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micro % 1000000);
  return tv;
}

}  // namespace ivo::usb
