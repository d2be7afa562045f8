// GET_STATUS_CHANGE as the component runs it: a wait on the real readers,
// and, when the request names the PnP-notification pseudo-reader, a poll of
// the local reader list on a second thread (the service gives no such
// notification). The first outcome decides; a remote Cancel ends both.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pcsc/pcsc_api.hpp"
#include "pcsc/scard_context_map.hpp"
#include "protocol/smartcard_wire.hpp"
#include "wuk/runtime/result.h"

namespace zul::features::smartcard {

inline constexpr std::string_view kPnpNotificationReader = "\\\\?PnP?\\Notification";
inline constexpr std::uint32_t kStateChanged = 0x2;

// The reply's rv, with the record's reader states updated in place; an error
// text when a wait thread ended abnormally.
wuk::Result<Rv, std::string> handle_get_status_change(const std::shared_ptr<PcscApi> &api, GetStatusChange &record,
                                                      Handle local_context, std::uint32_t timeout,
                                                      const std::shared_ptr<WaitControl> &wait);

}  // namespace zul::features::smartcard
