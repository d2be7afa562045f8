/*
 * Runs one security-key request from its text to its response text and holds the answers other
 * threads give it meanwhile. process_request checks the text, resets the per-request state,
 * publishes the request id and hands the key work to a blocking task while the coroutine waits.
 * That task reads the PIN, the cancelled flag and the other answers back through the same object.
 * The mutex guards the PIN and the id; the flags and the chosen index are atomics.
 */
#include "device/webauthn_device.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include <wuk/runtime/runtime.h>
#include <zul/log.hpp>

#include "protocol/webauthn_responses.h"

namespace zul::features::webauthn {

namespace device_impl {

constexpr const char *kDeviceLog = "ZUL:webauthn";

// The writes go through a volatile pointer so that they are not dropped as dead stores, and they
// come before clear(), which sets the length to zero but need not overwrite the old characters.
void zero_text(std::string &text) {
  volatile char *p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace device_impl

WebauthnDevice::WebauthnDevice(std::shared_ptr<KeyOperations> operations) : operations_(std::move(operations)) {}

void WebauthnDevice::cancel_request(const std::string &request_id) {
  std::lock_guard lock(mutex_);
  // While no request runs the stored id is empty, so the first test keeps an empty request_id from
  // matching it.
  if (processing_id_.empty() || processing_id_ != request_id) return;
  ZUL_LOG_INFO(device_impl::kDeviceLog, "Received cancel for currently processing request.");
  device_impl::zero_text(pin_);
  has_pin_ = false;
  cancelled_ = true;
}

void WebauthnDevice::set_pin(std::string pin) {
  std::lock_guard lock(mutex_);
  device_impl::zero_text(pin_);
  if (pin.empty()) {
    // The prompt answered without a PIN: the person gave the request up.
    ZUL_LOG_WARN(device_impl::kDeviceLog, "Pin is empty. Cancelling request.");
    has_pin_ = false;
    cancelled_ = true;
    return;
  }
  pin_ = pin;
  has_pin_ = true;
  device_impl::zero_text(pin);
}

void WebauthnDevice::clear_pin() {
  std::lock_guard lock(mutex_);
  device_impl::zero_text(pin_);
  has_pin_ = false;
}

std::optional<std::string> WebauthnDevice::pin() const {
  std::lock_guard lock(mutex_);
  if (!has_pin_) return std::nullopt;
  return pin_;
}

bool WebauthnDevice::has_pin() const {
  std::lock_guard lock(mutex_);
  return has_pin_;
}

std::string WebauthnDevice::processing_request_id() const {
  std::lock_guard lock(mutex_);
  return processing_id_;
}

wuk::rt::Task<std::string> WebauthnDevice::process_request(std::string text, std::int32_t type,
                                                           std::string request_id) {
  auto prepared = prepare_request(text, type, request_id);
  if (!prepared) co_return std::move(prepared).error();
  Request request = std::move(prepared).value();
  const std::int32_t numeric_id = request.request_id;

  clear_pin();
  cancelled_ = false;
  selected_credential_ = -1;
  registration_confirmed_ = false;
  {
    // The id is published after the resets, so a cancel that matches it cannot be undone by the
    // store of false above.
    std::lock_guard lock(mutex_);
    processing_id_ = request_id;
  }

  // The task holds its own reference, so the device outlives the key work even if its owner lets
  // go.
  auto self = shared_from_this();
  auto handle = wuk::rt::spawn_blocking_on_runtime([self, request = std::move(request)]() -> std::string {
    const RequestKind kind = request.kind();
    if (kind == RequestKind::IsUvpaa) return is_uvpaa_response(request.request_id);
    auto result = self->operations_->run(*self, request);
    if (!result) return build_error_response(result.error(), kind, request.request_id);
    return std::move(result).value();
  });
  std::string answer;
  try {
    answer = co_await std::move(handle);
  } catch (const std::exception &e) {
    ZUL_LOG_WARN(device_impl::kDeviceLog, "WebauthnDevice Error: {}", e.what());
    answer = build_error_response("There was a problem executing the thread", std::nullopt, numeric_id);
  }
  clear_pin();
  {
    std::lock_guard lock(mutex_);
    processing_id_.clear();
  }
  co_return answer;
}

std::string is_uvpaa_response(std::int32_t request_id) {
  nlohmann::ordered_json envelope;
  envelope["operation"] = "is-uvpaa";
  envelope["requestId"] = request_id;
  envelope["response"]["isUvpaa"] = false;
  return envelope.dump();
}

}  // namespace zul::features::webauthn
