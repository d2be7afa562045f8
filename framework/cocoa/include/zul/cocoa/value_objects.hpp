// The small value classes that pass data between the viewer and the
// framework: device lists, collaborators, extension and server information,
// display layouts and capabilities, connection statistics, session targets.
// They are shared by reference (a shared pointer stands for a retained
// object); texts that may be absent are optionals (nil).
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using ZulCocoaText = std::optional<std::string>;

class ZUL_API ZulCocoaWebcamDevice {
 public:
  static std::shared_ptr<ZulCocoaWebcamDevice> withIdAndName(std::uint32_t id, std::string name) {
    return std::make_shared<ZulCocoaWebcamDevice>(id, std::move(name));
  }
  ZulCocoaWebcamDevice(std::uint32_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint32_t id() const noexcept { return id_; }
  const std::string &name() const noexcept { return name_; }

 private:
  std::uint32_t id_;
  std::string name_;
};

class ZUL_API ZulCocoaVirtualChannelInfo {
 public:
  static std::shared_ptr<ZulCocoaVirtualChannelInfo> withName(std::string name, std::int32_t status,
                                                              std::uint64_t read_bytes, std::uint64_t written_bytes) {
    auto o = std::make_shared<ZulCocoaVirtualChannelInfo>();
    o->name_ = std::move(name);
    o->status_ = status;
    o->read_bytes_ = read_bytes;
    o->written_bytes_ = written_bytes;
    return o;
  }
  const std::string &name() const noexcept { return name_; }
  std::int32_t status() const noexcept { return status_; }
  std::uint64_t readBytes() const noexcept { return read_bytes_; }
  std::uint64_t writtenBytes() const noexcept { return written_bytes_; }

 private:
  std::string name_;
  std::int32_t status_ = 0;
  std::uint64_t read_bytes_ = 0, written_bytes_ = 0;
};

class ZUL_API ZulCocoaUsbDevice {
 public:
  struct Fields {
    ZulCocoaText device_spec, name;
    std::uint32_t vendor_id = 0, product_id = 0;
    std::int32_t status = 0;
    bool supports_auto_share = false;
    ZulCocoaText auto_share_key, filter_string;
  };
  static std::shared_ptr<ZulCocoaUsbDevice> with(Fields fields) {
    return std::make_shared<ZulCocoaUsbDevice>(std::move(fields));
  }
  explicit ZulCocoaUsbDevice(Fields fields) : f_(std::move(fields)) {}
  const ZulCocoaText &deviceSpec() const noexcept { return f_.device_spec; }
  const ZulCocoaText &name() const noexcept { return f_.name; }
  std::uint32_t vendorId() const noexcept { return f_.vendor_id; }
  std::uint32_t productId() const noexcept { return f_.product_id; }
  std::int32_t status() const noexcept { return f_.status; }
  bool supportsAutoShare() const noexcept { return f_.supports_auto_share; }
  const ZulCocoaText &autoShareKey() const noexcept { return f_.auto_share_key; }
  const ZulCocoaText &filterString() const noexcept { return f_.filter_string; }

 private:
  Fields f_;
};

class ZUL_API ZulCocoaExtensionInfo {
 public:
  struct Fields {
    std::string name, desc, path;
    ZulCocoaText virtual_channel_namespace, pid;
    bool start_on_client = false, start_on_server = false;
    std::vector<std::shared_ptr<ZulCocoaVirtualChannelInfo>> virtual_channels;
  };
  static std::shared_ptr<ZulCocoaExtensionInfo> with(Fields fields) {
    return std::make_shared<ZulCocoaExtensionInfo>(std::move(fields));
  }
  explicit ZulCocoaExtensionInfo(Fields fields) : f_(std::move(fields)) {}
  const std::string &name() const noexcept { return f_.name; }
  const std::string &desc() const noexcept { return f_.desc; }
  const std::string &path() const noexcept { return f_.path; }
  const ZulCocoaText &virtualChannelNamespace() const noexcept { return f_.virtual_channel_namespace; }
  const ZulCocoaText &pid() const noexcept { return f_.pid; }
  bool startOnClient() const noexcept { return f_.start_on_client; }
  bool startOnServer() const noexcept { return f_.start_on_server; }
  const std::vector<std::shared_ptr<ZulCocoaVirtualChannelInfo>> &virtualChannels() const noexcept {
    return f_.virtual_channels;
  }

 private:
  Fields f_;
};

class ZUL_API ZulCocoaServerInfo {
 public:
  struct Fields {
    ZulCocoaText version, os;
    std::int32_t os_family = 0;
    ZulCocoaText hostname, arch, extension_data;
  };
  static std::shared_ptr<ZulCocoaServerInfo> with(Fields fields) {
    return std::make_shared<ZulCocoaServerInfo>(std::move(fields));
  }
  explicit ZulCocoaServerInfo(Fields fields) : f_(std::move(fields)) {}
  const ZulCocoaText &version() const noexcept { return f_.version; }
  const ZulCocoaText &os() const noexcept { return f_.os; }
  std::int32_t osFamily() const noexcept { return f_.os_family; }
  const ZulCocoaText &hostname() const noexcept { return f_.hostname; }
  const ZulCocoaText &arch() const noexcept { return f_.arch; }
  const ZulCocoaText &extensionData() const noexcept { return f_.extension_data; }

 private:
  Fields f_;
};

class ZUL_API ZulCocoaCollaborator {
 public:
  static std::shared_ptr<ZulCocoaCollaborator> withUsername(ZulCocoaText username, std::uint32_t num_clients) {
    return std::make_shared<ZulCocoaCollaborator>(std::move(username), num_clients);
  }
  ZulCocoaCollaborator(ZulCocoaText username, std::uint32_t num_clients)
      : username_(std::move(username)), num_clients_(num_clients) {}
  const ZulCocoaText &username() const noexcept { return username_; }
  std::uint32_t numClients() const noexcept { return num_clients_; }

 private:
  ZulCocoaText username_;
  std::uint32_t num_clients_;
};

// One monitor of a layout (every field read-write).
struct ZUL_API ZulCocoaDisplayHead {
  ZulCocoaText name;
  bool isPrimary = false;
  std::uint32_t x = 0, y = 0, width = 0, height = 0, dpi = 0;
};

struct ZUL_API ZulCocoaSize {
  double width = 0, height = 0;
  bool operator==(const ZulCocoaSize &) const = default;
};

// A set of heads and the size of their bounding box (measured from the
// left-most and top-most head; heads of zero width or height span
// nothing). Null elements are dropped; setting the heads later does not
// recompute the size.
class ZUL_API ZulCocoaDisplayLayout {
 public:
  explicit ZulCocoaDisplayLayout(const std::vector<std::shared_ptr<ZulCocoaDisplayHead>> &heads);
  const std::vector<std::shared_ptr<ZulCocoaDisplayHead>> &heads() const noexcept { return heads_; }
  void setHeads(std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads) { heads_ = std::move(heads); }
  ZulCocoaSize virtualSize() const noexcept { return virtual_size_; }
  void setVirtualSize(ZulCocoaSize size) noexcept { virtual_size_ = size; }

 private:
  std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads_;
  ZulCocoaSize virtual_size_;
};

class ZUL_API ZulCocoaDisplayCaps {
 public:
  ZulCocoaDisplayCaps(std::uint32_t max_heads, std::uint32_t max_head_width, std::uint32_t max_head_height)
      : max_heads_(max_heads), max_head_width_(max_head_width), max_head_height_(max_head_height) {}
  std::uint32_t max_heads() const noexcept { return max_heads_; }
  std::uint32_t max_head_width() const noexcept { return max_head_width_; }
  std::uint32_t max_head_height() const noexcept { return max_head_height_; }

 private:
  std::uint32_t max_heads_, max_head_width_, max_head_height_;
};

class ZUL_API ZulCocoaConnectionStats {
 public:
  ZulCocoaConnectionStats(std::int64_t connect_to_first_frame, std::uint32_t fps, std::int64_t latency,
                          std::uint64_t bytes_received)
      : first_frame_(connect_to_first_frame), fps_(fps), latency_(latency), bytes_received_(bytes_received) {}
  std::int64_t connectToFirstFrameDuration() const noexcept { return first_frame_; }
  std::uint32_t fps() const noexcept { return fps_; }
  std::int64_t latency() const noexcept { return latency_; }
  std::uint64_t bytes_received() const noexcept { return bytes_received_; }

 private:
  std::int64_t first_frame_;
  std::uint32_t fps_;
  std::int64_t latency_;
  std::uint64_t bytes_received_;
};

// The session a connection asks for (read as UTF-8 when connecting).
struct ZUL_API ZulCocoaSessionTarget {
  ZulCocoaText sessionId, authToken;
};

struct ZUL_API ZulCocoaRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
