#include "extensions/extension_requests.hpp"

#include <glib.h>

#include <string>

namespace zul::features::extensions {

namespace {

constexpr std::string_view kProductNamespace = "zul";

bool namespace_is_reserved(const std::string &ns) {
  ZulChannelName *probe = zul_channel_name_new(ns.c_str(), "probe");
  const bool reserved = zul_channel_name_is_namespace_reserved(probe);
  zul_channel_name_unref(probe);
  return reserved;
}

}  // namespace

ChannelNaming::ChannelNaming(bool first_party, std::optional<std::string> manifest_namespace)
    : first_party_(first_party), namespace_(std::move(manifest_namespace)) {
  if (first_party_ && namespace_) {
    // The reserved namespaces are the product word and the web
    // redirection's: a reserved one that is not the product word is the latter.
    web_redirection_ = !namespace_->empty() && *namespace_ != kProductNamespace && namespace_is_reserved(*namespace_);
    if (!web_redirection_) prefix_length_ = namespace_->size();
  }
}

Zul__Extensions__Response__Status ChannelNaming::check_setup(std::string_view asked, std::size_t open_channels) const {
  if (asked.empty()) return ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER;
  if (open_channels >= kMaxVirtualChannels) return ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_TOO_MANY_VIRTUAL_CHANNELS;
  if (!namespace_ || namespace_->empty())
    return ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_VIRTUAL_CHANNEL_NAMESPACE_IN_MANIFEST;
  if (!first_party_ && namespace_is_reserved(*namespace_))
    return ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_VIRTUAL_CHANNEL_NAMESPACE_IN_MANIFEST;
  return ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS;
}

ZulChannelName *ChannelNaming::channel_name(std::string_view asked) const {
  const std::string name(asked);
  const std::string ns = namespace_.value_or("");
  if (first_party_ && !web_redirection_) {
    const std::string combined = ns + ":" + name;
    return zul_channel_name_new(std::string(kProductNamespace).c_str(), combined.c_str());
  }
  return zul_channel_name_new(ns.c_str(), name.c_str());
}

std::string ChannelNaming::reported_name(const ZulChannelName *name) const {
  const std::string full = zul_channel_name_get_name(name);
  if (!first_party_ || web_redirection_) return full;
  const std::size_t cut = prefix_length_ + 1;
  return full.size() >= cut ? full.substr(cut) : std::string();
}

std::string_view request_log_name(Zul__Extensions__Request__RequestCase kind) {
  switch (kind) {
    case ZUL__EXTENSIONS__REQUEST__REQUEST_GET_ZUL_INFO_REQUEST: return "GetZulInfoRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_GET_MANIFEST_REQUEST: return "GetManifestRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST: return "SetupVirtualChannelRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_CLOSE_VIRTUAL_CHANNEL_REQUEST: return "CloseVirtualChannelRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_SET_CURSOR_POINT_REQUEST: return "SetCursorRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_GET_STREAMING_VIEWS_REQUEST: return "GetStreamingViewsRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_IS_POINT_INSIDE_STREAMING_VIEWS_REQUEST:
      return "IsPointInsideStreamingViewsRequest";
    case ZUL__EXTENSIONS__REQUEST__REQUEST_UPDATE_METRIC_REQUEST: return "UpdateMetricRequest";
    default: return "Unknown";
  }
}

std::string_view response_log_name(Zul__Extensions__Response__ResponseCase kind) {
  switch (kind) {
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_ZUL_INFO_RESPONSE: return "GetZulInfoResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE: return "GetManifestResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE: return "SetupVirtualChannelResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_CLOSE_VIRTUAL_CHANNEL_RESPONSE: return "CloseVirtualChannelResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_SET_CURSOR_POINT_RESPONSE: return "SetCursorResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_STREAMING_VIEWS_RESPONSE: return "GetStreamingViewsResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_IS_POINT_INSIDE_STREAMING_VIEWS_RESPONSE:
      return "IsPointInsideStreamingViewsResponse";
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_UPDATE_METRIC_RESPONSE: return "UpdateMetricResponse";
    default: return "Unknown";
  }
}

}  // namespace zul::features::extensions
