// The texts of the shared enumerations of <zul/zul-types.h> in diagnostic
// output (log lines, debug texts): one table each, read by every area that
// writes them.
#pragma once

#include <zul/core/enum_text.hpp>
#include <zul/zul-types.h>

namespace zul {

// A value outside an enumeration reads as the name of its zero value.
inline constexpr auto kTransportTypeTexts = zul::enum_texts<ZulTransportType>({
    {ZUL_TRANSPORT_TYPE_WEBSOCKET, "Websocket"},
    {ZUL_TRANSPORT_TYPE_QUIC, "Quic"},
});
static_assert(kTransportTypeTexts.covers(ZUL_TRANSPORT_TYPE_WEBSOCKET, ZUL_TRANSPORT_TYPE_QUIC));

inline constexpr auto kFeatureSettingTexts = zul::enum_texts<ZulFeatureSetting>({
    {ZUL_FEATURE_SETTING_ALWAYS_OFF, "AlwaysOff"},
    {ZUL_FEATURE_SETTING_ALWAYS_ON, "AlwaysOn"},
    {ZUL_FEATURE_SETTING_CLIENT_DECIDES, "ClientDecides"},
});
static_assert(kFeatureSettingTexts.covers(ZUL_FEATURE_SETTING_ALWAYS_OFF, ZUL_FEATURE_SETTING_CLIENT_DECIDES));

inline constexpr auto kServiceModeTexts = zul::enum_texts<ZulServiceMode>({
    {ZUL_SERVICE_MODE_ADMIN, "Admin"},
    {ZUL_SERVICE_MODE_USER, "User"},
});
static_assert(kServiceModeTexts.covers(ZUL_SERVICE_MODE_ADMIN, ZUL_SERVICE_MODE_USER));

inline constexpr auto kDatagramsSupportTexts = zul::enum_texts<ZulTransportDatagramsSupport>({
    {ZUL_TRANSPORT_DATAGRAMS_SUPPORT_NONE, "None"},
    {ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_DATAGRAMS, "PreferDatagrams"},
    {ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_STREAMS, "PreferStreams"},
});
static_assert(kDatagramsSupportTexts.covers(ZUL_TRANSPORT_DATAGRAMS_SUPPORT_NONE,
                                            ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_STREAMS));

}  // namespace zul
