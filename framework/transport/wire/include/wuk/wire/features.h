// Negotiable stream features: endpoint features (agreed between client and
// server) and intermediate features (about the relays between them), with
// their dense indexes and their 32-bit wire codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/wire/codes.h"

namespace wuk::wire {

enum class EndpointFeature : std::uint8_t {
  ControlMessagesV2 = 0,
};

enum class IntermediateFeature : std::uint8_t {
  ForcedBasicAlpn = 0,
  TransportNetworkStats = 1,
};

template <typename F>
struct FeatureTraits;

template <>
struct FeatureTraits<EndpointFeature> {
  static constexpr std::size_t COUNT = 1;
  using Code = EndpointFeatureCode;
};

template <>
struct FeatureTraits<IntermediateFeature> {
  static constexpr std::size_t COUNT = 2;
  using Code = IntermediateFeatureCode;
};

constexpr std::size_t index_of(EndpointFeature f) { return static_cast<std::size_t>(f); }
constexpr std::size_t index_of(IntermediateFeature f) { return static_cast<std::size_t>(f); }

// An index outside the table is a programming error.
EndpointFeature endpoint_feature_from_index(std::size_t i);
IntermediateFeature intermediate_feature_from_index(std::size_t i);
// The successor in index order; none after the last value.
std::optional<EndpointFeature> next_feature(EndpointFeature f);
std::optional<IntermediateFeature> next_feature(IntermediateFeature f);

EndpointFeatureCode code_of(EndpointFeature f);
IntermediateFeatureCode code_of(IntermediateFeature f);
std::optional<EndpointFeature> endpoint_feature_from_code(std::uint32_t code);
std::optional<IntermediateFeature> intermediate_feature_from_code(std::uint32_t code);

// "EndpointFeature(ControlMessagesV2)", "IntermediateFeature(ForcedBasicAlpn)".
std::string to_text(EndpointFeature f);
std::string to_text(IntermediateFeature f);

// An ordered list of features of one kind, as it crosses the wire.
template <typename F>
struct FeatureSet {
  std::vector<F> features;

  std::vector<std::uint32_t> encode() const;
  // The same codes into a fixed-size list; returns how many were written
  // (at most out.size()).
  std::size_t encode_into(std::span<std::uint32_t> out) const;
  // Known codes in order (duplicates kept); unknown codes are skipped.
  static FeatureSet decode(std::span<const std::uint32_t> codes);
  // "[EndpointFeature(ControlMessagesV2), ...]"
  std::string debug_text() const;

  friend bool operator==(const FeatureSet &, const FeatureSet &) = default;
};

extern template struct FeatureSet<EndpointFeature>;
extern template struct FeatureSet<IntermediateFeature>;

}  // namespace wuk::wire
