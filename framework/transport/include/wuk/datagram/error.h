// Error values of the datagram protocol's core, and a small result type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace zul::transport::datagrams::fwx {

// Carries a failure as a kind plus optional text, two numbers and a flag. Result holds either a
// value or one of these errors, so callers test ok() before reading either side.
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
  // Implicit, so a bare Kind converts to an Error with empty text, zeros and false.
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

// Sits in Error's own namespace so that argument-dependent lookup finds it when fmt is given an
// Error.
inline std::string to_text(const Error &e) { return e.to_string(); }

// Stands in for void, which a variant cannot hold, when success has no data.
struct Unit {};

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so functions can return a plain value or an Error; index 0 means success.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Throws std::bad_variant_access if an error is held.
  T &value() { return std::get<0>(v_); }
  const T &value() const { return std::get<0>(v_); }
  Error &error() { return std::get<1>(v_); }
  const Error &error() const { return std::get<1>(v_); }

 private:
  // Moving the value out keeps the index, so ok() stays true.
  std::variant<T, Error> v_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

}  // namespace zul::transport::datagrams::fwx
