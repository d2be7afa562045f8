// Error values of the datagram protocol's core.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "wuk/runtime/result.h"

namespace wuk::datagram {

class Error {
 public:
  enum class Kind {
    InvalidEnginePointer,
    InvalidData,
    InvalidDataOnUnknownConnection,
    ConnectionClosed,
    ConnectionClosedByPeer,
    ConnectionNotFound,
    InvalidIpAddress,
    StreamNotFound,
    Busy,
    InvalidSockets,
    Cancelled,
    RetryTokenRequested,
    InvalidRetryToken,
    Serialization,
    FeatureNotNegotiated,
  };

  static Error invalid_data(std::string message) { return Error(Kind::InvalidData, std::move(message)); }
  static Error serialization(std::string message) { return Error(Kind::Serialization, std::move(message)); }
  Error(Kind kind, std::string text = {}, std::uint64_t a = 0, std::uint64_t b = 0, bool flag = false)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b), flag_(flag) {}

  Kind kind() const { return kind_; }
  // The carried message (for the invalid-data kinds, the text that says what was wrong).
  const std::string &message() const { return text_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
  std::uint64_t a_, b_;
  bool flag_;
};

inline std::string to_text(const Error &e) { return e.to_string(); }

// The transport's one result type, with this protocol's error.
template <class T>
using Result = wuk::Result<T, Error>;
using Status = wuk::Result<wuk::Ok, Error>;

}  // namespace wuk::datagram
