// The protocol targets by their flag (ZUL_CLIPBOARD_TARGET_*): the monitor's
// filters and announcements and the pasteboard's renders read one table.
// The raw flag has no text: raw targets keep their own names.
#pragma once

#include <glib.h>

#include <zul/core/enum_text.hpp>
#include <zul/zul-clipboard-monitor.h>

#include "protocol/clipboard_protocol.h"

namespace zul::features::clipboard {

inline constexpr auto kTargetFlagTexts = zul::enum_texts<guint32>({
    {ZUL_CLIPBOARD_TARGET_TEXT, protocol::kTargetText},
    {ZUL_CLIPBOARD_TARGET_IMAGE, protocol::kTargetImage},
    {ZUL_CLIPBOARD_TARGET_IMAGE_EMF, protocol::kTargetImageEmf},
    {ZUL_CLIPBOARD_TARGET_RTF, protocol::kTargetRtf},
    {ZUL_CLIPBOARD_TARGET_HTML, protocol::kTargetHtml},
});

}  // namespace zul::features::clipboard
