// The time-zone component's behaviour without its GObject shell: which
// setting is in force, when the periodic check runs, what one check sends
// through the main channel and what a refused change raises. The shell (the
// ZulTimezone object) gives it the main channel's setting, the property
// writes and the timer's ticks, and carries out what it asks of its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zul/zul-types.h>

namespace zul::features::timezone {

// The heading of the notice a refused change raises, before translation.
inline constexpr const char *kNoticeHeading = "Time Zone Redirection.";
// Seconds between two checks of the local time zone.
inline constexpr unsigned kCheckIntervalSeconds = 10;

enum class Property { TimezoneRedirectionSetting, EnableTimezoneRedirection, AllowTimezoneRedirection };

class TimezoneHost {
 public:
  virtual ~TimezoneHost() = default;
  // The local time zone's IANA name, read again at each call; none when the
  // platform cannot tell.
  virtual std::optional<std::string> local_timezone() = 0;
  // The main channel's send_timezone (only called while one is attached).
  virtual void send_timezone(std::optional<std::string_view> iana_name) = 0;
  // Starts the periodic check (a tick every kCheckIntervalSeconds) or stops it.
  virtual void start_timer() = 0;
  virtual void stop_timer() = 0;
  virtual void notify(Property property) = 0;
  // A warning notice in the store, if one is set: the heading translated
  // through the message catalogue, the text as given.
  virtual void add_warning_notice(const char *heading, std::string_view text) = 0;
  // The component's "event" signal.
  virtual void emit_event(std::string_view text) = 0;
};

class TimezoneCore {
 public:
  explicit TimezoneCore(TimezoneHost &host) : host_(host) {}

  // The main channel's setting when one is attached and the switch allows
  // it; always-off otherwise.
  ZulFeatureSetting effective_setting() const noexcept;

  // Attaching or detaching applies no rule: the rule runs when the channel
  // next reports a changed setting. `setting` is the channel's current one.
  void attach_main_channel(ZulFeatureSetting setting);
  void detach_main_channel();
  bool has_main_channel() const noexcept { return attached_; }

  // The attached channel's setting changed.
  void on_channel_setting_changed(ZulFeatureSetting setting);

  // Property writes; a write of the stored value does nothing.
  void set_enable(bool enable);
  void set_allow(bool allow);
  bool enable() const noexcept { return enable_; }
  bool allow() const noexcept { return allow_; }

  // Applies the check rule once.
  void update_check_timeout();
  // Starts the check (one check at once) unless it runs already.
  void ensure_check_timeout();
  // Stops the check, forgets the remembered name and, with a main channel,
  // sends an empty time zone (on every call).
  void remove_check_timeout();
  // One check: sends the name when it differs from the remembered one.
  void check_timezone_changed();
  // The timer's tick.
  void tick() { check_timezone_changed(); }
  bool check_running() const noexcept { return running_; }

  // The main channel's "timezone-changed": none means the change applied.
  void on_timezone_changed(const char *failure);

 private:
  TimezoneHost &host_;
  bool attached_ = false;
  ZulFeatureSetting channel_setting_ = ZUL_FEATURE_SETTING_ALWAYS_OFF;
  bool enable_ = false;
  bool allow_ = true;
  bool running_ = false;
  std::optional<std::string> remembered_;
};

}  // namespace zul::features::timezone
