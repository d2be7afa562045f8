// WukFeatures, WukCapabilities and WukClientOrigin for code linked with the
// transport.
#pragma once

#include <wuk/wuk-features.h>

#include <span>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/stream/features.h"
#include "wuk/wire/features.h"

namespace wuk::capi {

// New object (transfer full) with both lists, in the given order.
WukFeatures *features_new(std::vector<wire::EndpointFeature> endpoint,
                          std::vector<wire::IntermediateFeature> intermediate);
// Known codes mapped to features (unknown ones skipped), then features_new.
WukFeatures *features_decode(std::span<const std::uint32_t> endpoint_codes,
                             std::span<const std::uint32_t> intermediate_codes);
// The lists, borrowed from the object.
const std::vector<wire::EndpointFeature> &features_endpoint(WukFeatures *features);
const std::vector<wire::IntermediateFeature> &features_intermediate(WukFeatures *features);

WukCapabilities *capabilities_from(transport::Capabilities capabilities);
// Takes the flags and frees the record.
transport::Capabilities capabilities_into(WukCapabilities *capabilities);

WukClientOrigin *client_origin_from(const net::IpAddr &address);
const net::IpAddr &client_origin_address(const WukClientOrigin *origin);

}  // namespace wuk::capi
