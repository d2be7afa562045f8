/*
 * Turns audio peaks into a meter level and runs the two PIN prompts as small state machines. Their
 * owner edits the texts in place through the accessors, then calls next or cancel, and both end in
 * answer, which lets only the first one through.
 */
#include "devices/model/device_prompts.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/i18n.hpp"

namespace zul::viewer::devices {

float level_from_peak(float peak) {
  // The floor keeps the logarithm finite: silence becomes -180 dB, which clamps to 0. A peak of
  // 0.5 is about -6 dB and gives 0.85.
  double db = 20.0 * std::log10(std::max(static_cast<double>(peak), 1e-9));
  double level = db / 40.0 + 1.0;
  // Clamping would pass NaN through, so it is caught first.
  if (std::isnan(level)) return 0.0f;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

float microphone_level(const float *interleaved, std::size_t frames, std::size_t channels) {
  if (!interleaved || channels == 0) return 0.0f;
  float peak = 0.0f;
  // Stepping by the channel count reads the first channel only: samples 0, 2, 4 in stereo.
  for (std::size_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(interleaved[i * channels]));
  return level_from_peak(peak);
}

void wipe_secret(std::string &secret) {
  // A plain memset before a release may be optimized away; explicit_bzero is not.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

PinPrompt::PinPrompt(bool retry, std::uint64_t attempts_remaining,
                     std::function<void(std::optional<std::string>)> completion)
    : retry_(retry), attempts_(attempts_remaining), completion_(std::move(completion)) {}

PinPrompt::~PinPrompt() { wipe_secret(pin_); }

std::optional<std::string> PinPrompt::retry_text() const {
  if (!retry_) return std::nullopt;
  return tr("Incorrect PIN. ") + std::to_string(attempts_) + tr(" attempts remaining.");
}

void PinPrompt::answer(std::optional<std::string> pin) {
  if (answered_) return;
  // Set before the completion runs, so a next or cancel called from inside it does nothing.
  answered_ = true;
  wipe_secret(pin_);
  if (completion_) completion_(std::move(pin));
  if (pin) wipe_secret(*pin);
}

void PinPrompt::next() {
  if (pin_.empty()) return;
  // Passed by value: answer wipes pin_ before it hands over this copy.
  answer(pin_);
}

void PinPrompt::cancel() { answer(std::nullopt); }

PinSetupPrompt::PinSetupPrompt(std::function<void(std::optional<std::string>)> completion)
    : completion_(std::move(completion)) {}

PinSetupPrompt::~PinSetupPrompt() {
  wipe_secret(pin_);
  wipe_secret(confirm_);
}

bool PinSetupPrompt::next_enabled() const {
  // Invalid UTF-8 is refused before counting, since the character count is only meaningful on
  // valid text. Six two-byte characters are 12 bytes but count as 6, which is enough.
  if (!g_utf8_validate(pin_.c_str(), static_cast<gssize>(pin_.size()), nullptr)) return false;
  auto n = static_cast<std::size_t>(g_utf8_strlen(pin_.c_str(), static_cast<gssize>(pin_.size())));
  return n >= kMinLength && n <= kMaxLength;
}

void PinSetupPrompt::answer(std::optional<std::string> pin) {
  if (answered_) return;
  answered_ = true;
  wipe_secret(pin_);
  wipe_secret(confirm_);
  if (completion_) completion_(std::move(pin));
  if (pin) wipe_secret(*pin);
}

void PinSetupPrompt::next() {
  if (!next_enabled()) return;
  // A mismatch leaves the prompt unanswered with both texts kept, so they can be corrected and
  // next called again.
  if (pin_ != confirm_) {
    error_ = tr("PINs do not match.");
    return;
  }
  answer(pin_);
}

void PinSetupPrompt::cancel() { answer(std::nullopt); }

}  // namespace zul::viewer::devices
