// The daemon's record of one USB device as the control protocol names it: a
// device on a local port (empty host) or one of a remote machine. Its short
// text is the key of every device table; its full text (thirteen
// comma-separated fields) travels in control messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/result.h"

namespace vantorix {

class Device {
 public:
  struct Impl;

  Device() = default;  // the empty record
  Device(std::string host, std::string remoteHost, std::uint16_t tcpPort, std::string bus,
         std::string portPath);

  // A record from an argument list already split and unescaped: the empty
  // record when the list describes no device; an error text when the TCP
  // port is no number.
  static wuk::Result<Device, std::string> parse(const std::vector<std::string> &list, bool local);

  Device clone() const;
  bool empty() const { return !impl_; }
  std::string toString(bool withPassword = false) const;
  const std::string &shortText() const;

  bool isLocal() const;
  std::string host() const;
  std::string remoteHost() const;
  bool hasRemoteHost() const;
  std::uint16_t port() const;
  std::string bus() const;
  std::string portPath() const;

  std::string nickname() const;
  void setNickname(std::string value);
  std::string name() const;
  void setName(std::string value);
  std::string acquiredBy() const;
  void setAcquiredBy(std::string value);
  bool auth() const;
  void setAuth(bool value);
  bool encryption() const;
  void setEncryption(bool value);
  bool compression() const;
  void setCompression(bool value);
  bool allowRemoteDisconnect() const;

  std::string password() const;
  void setPassword(std::string_view plain);
  std::string storedPassword() const;

  // Copies the detail fields of `other`; true when the full text with
  // password changed.
  bool update(const Device &other);

  friend bool operator==(const Device &a, const Device &b);
  friend bool operator<(const Device &a, const Device &b);

 private:
  std::shared_ptr<Impl> impl_;
};

// "20-1.2" for 0x14120000: the bus, a dash and the port numbers up to the
// first zero nibble ("0" when the root-hub port is 0).
std::string portPathFromLocationID(std::uint32_t locationID);
// The inverse; 0 when the text is no port path.
std::uint32_t locationIDFromPortPath(std::string_view text);

}  // namespace vantorix
