// The two error kinds of the typed API: `Unspecified` (no reason given) and
// `KeyRejected` (key material refused, with one of seven fixed reasons).
#pragma once

#include <string>
#include <string_view>

namespace quzlc::api::error {

// Failures are reported as small values: one type is empty, so any two of its objects compare
// equal, while the other carries a text picked by a named factory, which its accessors return and
// its equality compares.
struct Unspecified {
  std::string_view display() const { return "Unspecified"; }
  std::string_view description() const { return "Unspecified"; }
  std::string debug() const { return "Unspecified"; }
  friend bool operator==(Unspecified, Unspecified) { return true; }
};

class KeyRejected {
 public:
  static KeyRejected invalid_encoding() { return KeyRejected("InvalidEncoding"); }
  static KeyRejected wrong_algorithm() { return KeyRejected("WrongAlgorithm"); }
  static KeyRejected inconsistent_components() { return KeyRejected("InconsistentComponents"); }
  static KeyRejected too_small() { return KeyRejected("TooSmall"); }
  static KeyRejected too_large() { return KeyRejected("TooLarge"); }
  static KeyRejected unexpected_error() { return KeyRejected("UnexpectedError"); }
  // Displays the same text as the `Unspecified` struct but stays a distinct type, with no
  // conversion between them here.
  static KeyRejected unspecified() { return KeyRejected("Unspecified"); }

  std::string_view reason() const { return reason_; }
  std::string_view display() const { return reason_; }
  std::string_view description() const { return reason_; }
  // `too_small()` gives `KeyRejected("TooSmall")`, quotes included.
  std::string debug() const { return "KeyRejected(\"" + std::string(reason_) + "\")"; }
  friend bool operator==(KeyRejected a, KeyRejected b) { return a.reason_ == b.reason_; }

 private:
  explicit KeyRejected(std::string_view reason) : reason_(reason) {}
  // Does not own its characters: the factories pass string literals, which live for the whole
  // program, whereas a temporary string would leave copies dangling.
  std::string_view reason_;
};

}  // namespace quzlc::api::error
