// Toolkit-free rules of the devices popover's live parts and the security
// key's prompts: the microphone's level from one buffer, and the PIN and
// new-PIN prompts with their enabling rules. A PIN is never logged and its
// text is wiped once answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zul::viewer::devices {

// The level 0…1 of one buffer's first channel (interleaved samples,
// `channels` per frame): its peak in dB full scale over 40 dB. 1.0 gives 1,
// 0.1 gives 0.5, 0.01 and silence give 0.
float microphone_level(const float *interleaved, std::size_t frames, std::size_t channels);
float level_from_peak(float peak);

// Overwrites a secret's bytes before it is released.
void wipe_secret(std::string &secret);

class PinPrompt {
 public:
  PinPrompt(bool retry, std::uint64_t attempts_remaining, std::function<void(std::optional<std::string>)> completion);
  ~PinPrompt();
  std::string &pin() { return pin_; }
  bool next_enabled() const { return !pin_.empty(); }
  // "Incorrect PIN. 3 attempts remaining." while retrying.
  std::optional<std::string> retry_text() const;
  void next();    // also the field's Return
  void cancel();
  bool answered() const { return answered_; }

 private:
  void answer(std::optional<std::string> pin);
  bool retry_;
  std::uint64_t attempts_;
  std::function<void(std::optional<std::string>)> completion_;
  std::string pin_;
  bool answered_ = false;
};

class PinSetupPrompt {
 public:
  static constexpr std::size_t kMinLength = 6, kMaxLength = 63;
  explicit PinSetupPrompt(std::function<void(std::optional<std::string>)> completion);
  ~PinSetupPrompt();
  std::string &pin() { return pin_; }
  std::string &confirm_pin() { return confirm_; }
  const std::string &error_text() const { return error_; }
  // Characters, not bytes.
  bool next_enabled() const;
  void next();  // also the confirmation field's Return
  void cancel();
  bool answered() const { return answered_; }

 private:
  void answer(std::optional<std::string> pin);
  std::function<void(std::optional<std::string>)> completion_;
  std::string pin_, confirm_, error_;
  bool answered_ = false;
};

// A credential choice: an index outside the list cancels; an empty list
// never enables "Next".
struct CredentialChoice {
  std::size_t count = 0;
  std::optional<std::size_t> selected;
  bool next_enabled() const { return count > 0 && selected && *selected < count; }
  std::optional<std::size_t> answer() const { return next_enabled() ? selected : std::nullopt; }
};

}  // namespace zul::viewer::devices
