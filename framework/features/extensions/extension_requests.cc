#include "extension_requests.hpp"

#include <glib.h>

#include <string>

#include <zul/core/enum_text.hpp>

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

namespace {

constexpr auto kRequestLogTexts = zul::enum_texts<Zul__Extensions__Request__RequestCase>({
    {ZUL__EXTENSIONS__REQUEST__REQUEST_GET_ZUL_INFO_REQUEST, "GetZulInfoRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_GET_MANIFEST_REQUEST, "GetManifestRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST, "SetupVirtualChannelRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_CLOSE_VIRTUAL_CHANNEL_REQUEST, "CloseVirtualChannelRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_SET_CURSOR_POINT_REQUEST, "SetCursorRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_GET_STREAMING_VIEWS_REQUEST, "GetStreamingViewsRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_IS_POINT_INSIDE_STREAMING_VIEWS_REQUEST, "IsPointInsideStreamingViewsRequest"},
    {ZUL__EXTENSIONS__REQUEST__REQUEST_UPDATE_METRIC_REQUEST, "UpdateMetricRequest"},
});

constexpr auto kResponseLogTexts = zul::enum_texts<Zul__Extensions__Response__ResponseCase>({
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_ZUL_INFO_RESPONSE, "GetZulInfoResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE, "GetManifestResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE, "SetupVirtualChannelResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_CLOSE_VIRTUAL_CHANNEL_RESPONSE, "CloseVirtualChannelResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_SET_CURSOR_POINT_RESPONSE, "SetCursorResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_STREAMING_VIEWS_RESPONSE, "GetStreamingViewsResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_IS_POINT_INSIDE_STREAMING_VIEWS_RESPONSE, "IsPointInsideStreamingViewsResponse"},
    {ZUL__EXTENSIONS__RESPONSE__RESPONSE_UPDATE_METRIC_RESPONSE, "UpdateMetricResponse"},
});

}  // namespace

std::string_view request_log_name(Zul__Extensions__Request__RequestCase kind) {
  return kRequestLogTexts.text(kind, "Unknown");
}

std::string_view response_log_name(Zul__Extensions__Response__ResponseCase kind) {
  return kResponseLogTexts.text(kind, "Unknown");
}

}  // namespace zul::features::extensions
