// WukFeatures, WukCapabilities and WukClientOrigin.
#include <optional>
#include <vector>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/features.hpp"

namespace {

using wuk::wire::EndpointFeature;
using wuk::wire::IntermediateFeature;

// The optionals tell "never filled" from "filled with an empty list". An object made by a bare
// g_object_new has neither, and the readers below stop on it.
struct WukFeaturesPrivate {
  std::optional<std::vector<EndpointFeature>> endpoint;
  std::optional<std::vector<IntermediateFeature>> intermediate;
};

}  // namespace

struct _WukFeatures {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(WukFeatures, wuk_features, G_TYPE_OBJECT)

static WukFeaturesPrivate *priv(WukFeatures *self) {
  return static_cast<WukFeaturesPrivate *>(wuk_features_get_instance_private(self));
}

// GObject hands out raw zeroed memory and runs no C++ constructors, so the private struct is
// constructed in place here and destroyed in finalize. Without that pair the vectors would be used
// unconstructed and then leak.
static void wuk_features_init(WukFeatures *self) { wuk::capi::construct_private<WukFeaturesPrivate>(priv(self)); }

static void wuk_features_finalize(GObject *object) {
  wuk::capi::destroy_private<WukFeaturesPrivate>(priv(WUK_FEATURES(object)));
  G_OBJECT_CLASS(wuk_features_parent_class)->finalize(object);
}

static void wuk_features_class_init(WukFeaturesClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_features_finalize;
}

struct _WukCapabilities {
  std::uint8_t flags;
};

struct _WukClientOrigin {
  wuk::net::IpAddr address;
};

namespace wuk::capi {

WukFeatures *features_new(std::vector<wire::EndpointFeature> endpoint,
                          std::vector<wire::IntermediateFeature> intermediate) {
  auto *object = WUK_FEATURES(g_object_new(WUK_TYPE_FEATURES, nullptr));
  auto *p = priv(object);
  if (p->endpoint || p->intermediate) zul::fatal("just constructed");
  p->endpoint.emplace(std::move(endpoint));
  p->intermediate.emplace(std::move(intermediate));
  return object;
}

// Both code lists are decoded separately, and just the features of each result are kept.
WukFeatures *features_decode(std::span<const std::uint32_t> endpoint_codes,
                             std::span<const std::uint32_t> intermediate_codes) {
  return features_new(wire::FeatureSet<EndpointFeature>::decode(endpoint_codes).features,
                      wire::FeatureSet<IntermediateFeature>::decode(intermediate_codes).features);
}

// The reference points into the object's private data, so the caller must keep the object alive
// while using it.
const std::vector<wire::EndpointFeature> &features_endpoint(WukFeatures *features) {
  WUK_REQUIRE(features);
  auto &list = priv(features)->endpoint;
  if (!list) zul::fatal("set at construction");
  return *list;
}

const std::vector<wire::IntermediateFeature> &features_intermediate(WukFeatures *features) {
  WUK_REQUIRE(features);
  auto &list = priv(features)->intermediate;
  if (!list) zul::fatal("set at construction");
  return *list;
}

// The result is made with new, so it has to end in capabilities_into or wuk_capabilities_free,
// which use delete, and not in g_free.
WukCapabilities *capabilities_from(transport::Capabilities capabilities) {
  return new WukCapabilities{capabilities.bits()};
}

// Consumes the object: the bits are copied out before the delete, and the caller's pointer is dead
// afterwards.
transport::Capabilities capabilities_into(WukCapabilities *capabilities) {
  WUK_REQUIRE(capabilities);
  transport::Capabilities out(capabilities->flags);
  delete capabilities;
  return out;
}

WukClientOrigin *client_origin_from(const net::IpAddr &address) { return new WukClientOrigin{address}; }

// The address stays inside the origin and is valid for as long as the origin is.
const net::IpAddr &client_origin_address(const WukClientOrigin *origin) {
  WUK_REQUIRE(origin);
  return origin->address;
}

}  // namespace wuk::capi

namespace {

// Copies the codes into GLib memory, because the vector that holds them ends with this function;
// the caller releases the array with g_free. Two codes give a length of 2 and an array of two,
// none give a length of 0 and null, so null is no sign of failure.
template <class F>
guint32 *encode(const std::vector<F> &list, gsize *len) {
  const auto codes = wuk::wire::FeatureSet<F>{list}.encode();
  *len = codes.size();
  if (codes.empty()) return nullptr;
  auto *out = g_new(guint32, codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i];
  return out;
}

}  // namespace

extern "C" {

WukFeatures *wuk_features_decode(const guint32 *endpoint_codes, gsize n_endpoint_codes,
                                 const guint32 *intermediate_codes, gsize n_intermediate_codes) {
  // A null array is accepted together with a count of 0 and then reads as an empty list.
  if (n_endpoint_codes) WUK_REQUIRE(endpoint_codes);
  if (n_intermediate_codes) WUK_REQUIRE(intermediate_codes);
  return wuk::capi::features_decode(
      std::span<const std::uint32_t>(endpoint_codes, n_endpoint_codes),
      std::span<const std::uint32_t>(intermediate_codes, n_intermediate_codes));
}

guint32 *wuk_features_encode_endpoint_features(WukFeatures *features, gsize *len) {
  WUK_REQUIRE(features);
  WUK_REQUIRE(len);
  return encode(wuk::capi::features_endpoint(features), len);
}

guint32 *wuk_features_encode_intermediate_features(WukFeatures *features, gsize *len) {
  WUK_REQUIRE(features);
  WUK_REQUIRE(len);
  return encode(wuk::capi::features_intermediate(features), len);
}

gboolean wuk_features_contains_intermediate_forced_basic_alpn(WukFeatures *features) {
  WUK_REQUIRE(features);
  for (auto f : wuk::capi::features_intermediate(features)) {
    if (f == IntermediateFeature::ForcedBasicAlpn) return TRUE;
  }
  return FALSE;
}

// The copy is independent of its source and needs its own free.
WukCapabilities *wuk_capabilities_copy(const WukCapabilities *capabilities) {
  WUK_REQUIRE(capabilities);
  return new WukCapabilities{capabilities->flags};
}

void wuk_capabilities_free(WukCapabilities *capabilities) {
  WUK_REQUIRE(capabilities);
  delete capabilities;
}

gboolean wuk_capabilities_is_unreliable_supported(const WukCapabilities *capabilities) {
  WUK_REQUIRE(capabilities);
  // The masked value may be any bit, so it is turned into a plain TRUE or FALSE.
  return (capabilities->flags & wuk::transport::Capabilities::UNRELIABLE_SUPPORT) ? TRUE : FALSE;
}

WukClientOrigin *wuk_client_origin_copy(const WukClientOrigin *origin) {
  WUK_REQUIRE(origin);
  return new WukClientOrigin{origin->address};
}

void wuk_client_origin_free(WukClientOrigin *origin) {
  WUK_REQUIRE(origin);
  delete origin;
}

// The caller owns the returned text.
char *wuk_client_origin_description(const WukClientOrigin *origin) {
  WUK_REQUIRE(origin);
  return wuk::capi::c_string(origin->address.to_string() + " (x-forwarded-for)");
}

}  // extern "C"
