/*
 * Converts endpoint and intermediate features between an in-memory enum, an index for iteration
 * and a numeric wire code. A FeatureSet encodes by passing its members through code_of and decodes
 * through the from_code overloads, leaving out codes it does not know. Index and code are separate
 * numberings: ForcedBasicAlpn has index 0 but decodes from code 1.
 */
#include "wuk/wire/features.h"

#include <algorithm>

#include "wire/fatal.h"

namespace wuk::wire {

EndpointFeature endpoint_feature_from_index(std::size_t i) {
  if (i == 0) return EndpointFeature::ControlMessagesV2;
  WUK_UNREACHABLE();
}

IntermediateFeature intermediate_feature_from_index(std::size_t i) {
  if (i == 0) return IntermediateFeature::ForcedBasicAlpn;
  if (i == 1) return IntermediateFeature::TransportNetworkStats;
  WUK_UNREACHABLE();
}

std::optional<EndpointFeature> next_feature(EndpointFeature) { return std::nullopt; }

// Walks in the same order as intermediate_feature_from_index; a new feature has to be linked into
// both.
std::optional<IntermediateFeature> next_feature(IntermediateFeature f) {
  if (f == IntermediateFeature::ForcedBasicAlpn) return IntermediateFeature::TransportNetworkStats;
  return std::nullopt;
}

EndpointFeatureCode code_of(EndpointFeature) { return EndpointFeatureCode::ControlMessagesV2; }

IntermediateFeatureCode code_of(IntermediateFeature f) {
  return f == IntermediateFeature::ForcedBasicAlpn ? IntermediateFeatureCode::ForcedBasicAlpn
                                                   : IntermediateFeatureCode::TransportNetworkStats;
}

std::optional<EndpointFeature> endpoint_feature_from_code(std::uint32_t code) {
  if (code == static_cast<std::uint32_t>(EndpointFeatureCode::ControlMessagesV2)) {
    return EndpointFeature::ControlMessagesV2;
  }
  return std::nullopt;
}

// The literals must stay equal to the IntermediateFeatureCode values that code_of hands to encode,
// or a set no longer survives a round trip.
std::optional<IntermediateFeature> intermediate_feature_from_code(std::uint32_t code) {
  switch (code) {
    case 1: return IntermediateFeature::ForcedBasicAlpn;
    case 2: return IntermediateFeature::TransportNetworkStats;
    default: return std::nullopt;
  }
}

std::string to_text(EndpointFeature f) {
  return "EndpointFeature(" + std::string(debug_name(code_of(f))) + ")";
}

std::string to_text(IntermediateFeature f) {
  return "IntermediateFeature(" + std::string(debug_name(code_of(f))) + ")";
}

namespace {
// The pointer is a type tag: a null F* selects the overload for decode and is never dereferenced.
std::optional<EndpointFeature> from_code(std::uint32_t c, EndpointFeature *) {
  return endpoint_feature_from_code(c);
}
std::optional<IntermediateFeature> from_code(std::uint32_t c, IntermediateFeature *) {
  return intermediate_feature_from_code(c);
}
}  // namespace

template <typename F>
std::vector<std::uint32_t> FeatureSet<F>::encode() const {
  std::vector<std::uint32_t> out;
  out.reserve(features.size());
  for (F f : features) out.push_back(static_cast<std::uint32_t>(code_of(f)));
  return out;
}

template <typename F>
std::size_t FeatureSet<F>::encode_into(std::span<std::uint32_t> out) const {
  // A short buffer truncates without an error: two features into one slot write one code and
  // return 1.
  const std::size_t n = std::min(out.size(), features.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(code_of(features[i]));
  return n;
}

template <typename F>
FeatureSet<F> FeatureSet<F>::decode(std::span<const std::uint32_t> codes) {
  FeatureSet out;
  for (std::uint32_t c : codes) {
    // Order and duplicates are kept: intermediate codes {2, 9, 2} give TransportNetworkStats
    // twice.
    if (auto f = from_code(c, static_cast<F *>(nullptr))) out.features.push_back(*f);
  }
  return out;
}

template <typename F>
std::string FeatureSet<F>::debug_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i) out += ", ";
    out += to_text(features[i]);
  }
  return out + "]";
}

// The member templates are defined in this source file, so other translation units link against
// these instantiations; a further feature type needs a line here and a from_code overload.
template struct FeatureSet<EndpointFeature>;
template struct FeatureSet<IntermediateFeature>;

}  // namespace wuk::wire
