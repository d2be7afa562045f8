/*
 * Turns channel settings, property writes and timer ticks into a running or stopped time-zone
 * check. Channel changes and the allow switch go through update_check_timeout, which works from
 * the setting in force; each check then compares the host's current name with the last one seen
 * and sends only a difference. Stopping clears that memory, so the next start reports the zone
 * afresh.
 */
#include "timezone_core.h"

#include <zul/log.hpp>

namespace zul::features::timezone {
namespace {
constexpr const char *kTimezoneTarget = "ZUL:timezone";
}  // namespace

ZulFeatureSetting TimezoneCore::effective_setting() const noexcept {
  return attached_ && allow_ ? channel_setting_ : ZUL_FEATURE_SETTING_ALWAYS_OFF;
}

void TimezoneCore::attach_main_channel(ZulFeatureSetting setting) {
  if (attached_) ZUL_LOG_INFO(kTimezoneTarget, "Closing existing main channel (received new channel notification)");
  attached_ = true;
  channel_setting_ = setting;
}

void TimezoneCore::detach_main_channel() {
  if (attached_) ZUL_LOG_INFO(kTimezoneTarget, "Closing existing main channel (disconnected)");
  attached_ = false;
  channel_setting_ = ZUL_FEATURE_SETTING_ALWAYS_OFF;
}

void TimezoneCore::on_channel_setting_changed(ZulFeatureSetting setting) {
  channel_setting_ = setting;
  update_check_timeout();
  host_.notify(Property::TimezoneRedirectionSetting);
}

void TimezoneCore::set_enable(bool enable) {
  if (enable == enable_) return;
  enable_ = enable;
  // Only the client-decides setting depends on enable_. Under the others the check is left alone,
  // because remove_check_timeout sends an empty zone even when nothing was running.
  if (attached_ && allow_ && channel_setting_ == ZUL_FEATURE_SETTING_CLIENT_DECIDES) {
    if (enable_)
      ensure_check_timeout();
    else
      remove_check_timeout();
  }
  host_.notify(Property::EnableTimezoneRedirection);
}

void TimezoneCore::set_allow(bool allow) {
  if (allow == allow_) return;
  allow_ = allow;
  update_check_timeout();
  host_.notify(Property::AllowTimezoneRedirection);
  host_.notify(Property::TimezoneRedirectionSetting);
}

void TimezoneCore::update_check_timeout() {
  switch (effective_setting()) {
    case ZUL_FEATURE_SETTING_ALWAYS_ON: return ensure_check_timeout();
    case ZUL_FEATURE_SETTING_CLIENT_DECIDES: return enable_ ? ensure_check_timeout() : remove_check_timeout();
    default: return remove_check_timeout();
  }
}

void TimezoneCore::ensure_check_timeout() {
  if (running_) return;
  // A stop left remembered_ empty, so this check sends whatever name the host reports without
  // waiting for the first tick.
  check_timezone_changed();
  running_ = true;
  host_.start_timer();
}

void TimezoneCore::remove_check_timeout() {
  if (running_) {
    running_ = false;
    host_.stop_timer();
  }
  remembered_.reset();
  if (attached_) host_.send_timezone(std::nullopt);
}

void TimezoneCore::check_timezone_changed() {
  std::optional<std::string> now = host_.local_timezone();
  // Two empty values compare equal: an unknown zone is sent only after a known one, such as
  // "Europe/Paris" followed by none.
  if (now == remembered_) return;
  ZUL_LOG_INFO(kTimezoneTarget, "Timezone change detected");
  if (attached_) {
    if (now)
      host_.send_timezone(std::string_view(*now));
    else
      host_.send_timezone(std::nullopt);
  }
  // Moved only after the send, which reads a view into now.
  remembered_ = std::move(now);
}

void TimezoneCore::on_timezone_changed(const char *failure) {
  if (failure == nullptr) return;
  host_.add_warning_notice(kNoticeHeading, failure);
  host_.emit_event(failure);
}

}  // namespace zul::features::timezone
