// The typed operations of notifications and of the notification store.
// Main-context thread only, apart from notification_new (identifiers come
// from one process-wide atomic counter that starts at 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <zul/zul-notification.h>

namespace zul::features::notification {

// A new notice (the caller owns the reference) with a fresh identifier.
ZulNotification *notification_new();
std::uint64_t id(ZulNotification *n);

void set_heading_text(ZulNotification *n, const std::optional<std::string> &text);
void set_text(ZulNotification *n, const std::optional<std::string> &text);
void set_level(ZulNotification *n, ZulNotificationLevel level);
std::optional<std::string> heading_text(ZulNotification *n);
std::optional<std::string> text(ZulNotification *n);
ZulNotificationLevel level(ZulNotification *n);
double progress(ZulNotification *n);
bool persistent(ZulNotification *n);

// The label, and the detailed action name parsed into the plain name and
// its target ("notification.dismiss(uint64 7)"); a name GIO cannot parse
// leaves the label, no name and no target, with a warning.
void set_primary_action(ZulNotification *n, const std::optional<std::string> &label,
                        const std::optional<std::string> &detailed_action);
void set_secondary_action(ZulNotification *n, const std::optional<std::string> &label,
                          const std::optional<std::string> &detailed_action);
std::optional<std::string> primary_action_label(ZulNotification *n);
std::optional<std::string> primary_action_name(ZulNotification *n);
GVariant *primary_action_target(ZulNotification *n);  // new reference or null
std::optional<std::string> secondary_action_label(ZulNotification *n);
std::optional<std::string> secondary_action_name(ZulNotification *n);
GVariant *secondary_action_target(ZulNotification *n);  // new reference or null

// Each raises one property's change notification by itself, for a caller
// that changed what a presenter reads without writing the property.
void notify_heading_text(ZulNotification *n);
void notify_text(ZulNotification *n);
void notify_level(ZulNotification *n);
void notify_progress(ZulNotification *n);
void notify_persistent(ZulNotification *n);
void notify_primary_action_label(ZulNotification *n);
void notify_primary_action_target(ZulNotification *n);
void notify_primary_action_name(ZulNotification *n);
void notify_secondary_action_label(ZulNotification *n);
void notify_secondary_action_target(ZulNotification *n);
void notify_secondary_action_name(ZulNotification *n);

}  // namespace zul::features::notification

namespace zul::features::notification_store {

ZulNotificationStore *store_new();
// Takes the caller's reference to `n`.
void add(ZulNotificationStore *store, ZulNotification *n);
// A new reference, or null.
ZulNotification *lookup(ZulNotificationStore *store, std::uint64_t id);
void remove(ZulNotificationStore *store, std::uint64_t id);
// Keeps error-level and persistent notices.
void clear_all(ZulNotificationStore *store);
GListModel *model(ZulNotificationStore *store);  // new reference
std::uint32_t num_items(ZulNotificationStore *store);
bool needs_attention(ZulNotificationStore *store);
void check_if_needs_attention(ZulNotificationStore *store);
void notify_num_items(ZulNotificationStore *store);
void notify_needs_attention(ZulNotificationStore *store);

}  // namespace zul::features::notification_store
