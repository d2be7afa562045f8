// What the tests replace in the smart-card component: the local service.
#pragma once

#include <memory>

#include <zul/zul-smartcard.h>

#include "pcsc/pcsc_api.hpp"

namespace zul::features::smartcard_component {

// Before the first request and attach: the service calls and probes go to
// `api` instead of pcsclite.
void set_pcsc_api(ZulSmartcard *self, std::shared_ptr<smartcard::PcscApi> api);

}  // namespace zul::features::smartcard_component
