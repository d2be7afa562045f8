// The feature statuses as the components' log lines name them
// ("NotAvailable"), one table for every component; each keeps its own text
// for a value outside it.
#pragma once

#include <zul/core/enum_text.hpp>
#include <zul/zul-channel-enums.h>

namespace zul::features {

inline constexpr auto kFeatureStatusTexts = zul::enum_texts<ZulFeatureStatus>({
    {ZUL_FEATURE_STATUS_NOT_AVAILABLE, "NotAvailable"},
    {ZUL_FEATURE_STATUS_BUSY, "Busy"},
    {ZUL_FEATURE_STATUS_AVAILABLE, "Available"},
    {ZUL_FEATURE_STATUS_ATTACHING, "Attaching"},
    {ZUL_FEATURE_STATUS_ATTACHED, "Attached"},
    {ZUL_FEATURE_STATUS_DETACHING, "Detaching"},
    {ZUL_FEATURE_STATUS_ACTIVE, "Active"},
});
static_assert(kFeatureStatusTexts.covers(ZUL_FEATURE_STATUS_NOT_AVAILABLE, ZUL_FEATURE_STATUS_ACTIVE));

}  // namespace zul::features
