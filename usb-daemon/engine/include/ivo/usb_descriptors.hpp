// The server's picture of the configuration the remote stack selected:
// configuration, interface and endpoint objects built from the peer's
// select request (its USBD_INTERFACE_INFORMATION and USBD_PIPE_INFORMATION
// records, 64-bit or 32-bit layout) and from the device's descriptors, with
// the opaque handles handed to the peer and the index that turns a pipe
// handle back into an endpoint. Also the text dumps of raw descriptors and
// of the model for the debug log.
//
// Every record comes from the peer: sizes are checked before each read,
// and a record that does not hold what it claims builds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ivo/urb_helpers.hpp"

namespace ivo {

class InterfaceDescr;
class ConfigurationDescr;

// One interface-information record in the peer's layout.
struct InterfaceRecord {
  std::span<std::uint8_t> bytes;
  bool is64 = true;
};

class EndpointDescr {
 public:
  static std::shared_ptr<EndpointDescr> create(const std::shared_ptr<InterfaceDescr> &iface, std::uint8_t index,
                                               const InterfaceRecord &record);
  void updateFrom(std::span<const std::uint8_t> endpointDescriptor);
  void setDefaultTransferSize(bool force);
  std::string toString() const;

  std::weak_ptr<InterfaceDescr> interface;
  std::uint8_t pipeIndex = 0;
  std::uint64_t handle = 0;
  std::uint16_t wMaxPacketSize = 0;
  std::uint16_t MaximumPacketSize = 0;
  std::uint32_t MaximumTransferSize = 0;
  std::uint8_t EndpointAddress = 0;
  std::uint8_t Interval = 0;
  std::uint32_t PipeType = 0;
  bool changeMaxPacket = false;
  bool defaultTransferSize = false;

 private:
  int speed() const;
};

class InterfaceDescr {
 public:
  static std::shared_ptr<InterfaceDescr> create(const std::shared_ptr<ConfigurationDescr> &config,
                                                const InterfaceRecord &record);
  std::shared_ptr<EndpointDescr> endpointAt(std::size_t index) const;
  std::size_t getNumEndpoints() const { return endpoints.size(); }
  bool updateFrom(std::span<const std::uint8_t> configDescriptor);
  bool applyTo(const InterfaceRecord &record) const;
  // A fresh record for this interface in the layout asked for; empty when
  // it cannot be written.
  void asInterface(std::vector<std::uint8_t> &out, bool is64) const;
  std::string toString() const;

  std::weak_ptr<InterfaceDescr> self;
  std::weak_ptr<ConfigurationDescr> configuration;
  std::uint8_t InterfaceNumber = 0, AlternateSetting = 0, Class = 0, SubClass = 0, Protocol = 0;
  std::uint64_t handle = 0;
  std::vector<std::shared_ptr<EndpointDescr>> endpoints;

  // From the interface descriptor at `at` in the configuration: class
  // triple and the endpoints in order.
  bool updateFromDescriptor(std::span<const std::uint8_t> config, std::size_t at);
};

class ConfigurationDescr {
 public:
  static std::shared_ptr<ConfigurationDescr> create(const urb::UrbViews &urb,
                                                    std::span<const std::uint8_t> configDescriptor, int speed);
  std::uint64_t getHandle() const { return handle; }
  std::size_t getNumInterfaces() const { return interfaces.size(); }
  std::shared_ptr<InterfaceDescr> interfaceAt(std::size_t index) const;
  const std::vector<std::uint8_t> &descriptor() const { return descriptor_; }
  std::shared_ptr<EndpointDescr> findEndpoint(std::uint64_t pipeHandle) const;
  void rebuildPipeIndex();
  std::shared_ptr<InterfaceDescr> replaceIface(const std::shared_ptr<InterfaceDescr> &iface);
  bool updateFrom(std::span<const std::uint8_t> configDescriptor);
  bool applyTo(const urb::UrbViews &urb) const;
  std::string toString() const;

  int speed = 0;
  std::uint8_t configurationValue = 0;
  std::uint64_t handle = 0;
  std::vector<std::shared_ptr<InterfaceDescr>> interfaces;

 private:
  std::vector<std::uint8_t> descriptor_;
  std::unordered_map<std::uint64_t, std::weak_ptr<EndpointDescr>> pipes_;
};

// The interface-information records of a select-configuration URB (from
// offset 40, or 24 in the 32-bit layout, to the URB's Length); empty when
// they do not end exactly there or there are 127 or more.
std::vector<InterfaceRecord> selectConfigurationRecords(const urb::UrbViews &urb);
// The next handle: unsigned, wrapping without harm.
std::uint64_t nextDescriptorHandle();

std::string describeConfigDescriptor(std::span<const std::uint8_t> config);
std::string describeInterfaceDescriptor(std::span<const std::uint8_t> config, std::size_t at);
std::string describeEndpointDescriptor(std::span<const std::uint8_t> config, std::size_t at);

}  // namespace ivo
