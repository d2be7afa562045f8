// Per-stream feature state (supported lists fixed at creation, enabled flags
// switched on later) and the stream capability flags.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/transport/log.h"
#include "wuk/wire/features.h"

namespace wuk::transport {

// A boolean flag alone on its 128-byte block.
struct alignas(128) PaddedFlag {
  std::atomic<bool> value{false};
};

template <typename F>
class FeaturesMap {
 public:
  static constexpr std::size_t COUNT = wire::FeatureTraits<F>::COUNT;

  // The supported features, all flags clear.
  explicit FeaturesMap(std::vector<F> supported) : supported_(std::move(supported)) {}
  bool is_supported(F f) const;
  // Sets the flag of a supported feature; false (and no change) otherwise.
  bool enable(F f);
  bool is_enabled(F f) const { return flags_[wire::index_of(f)].value.load(std::memory_order_acquire); }
  std::vector<F> enabled() const;
  const std::vector<F> &supported() const { return supported_; }
  // [EndpointFeature(ControlMessagesV2): Enabled, ...]
  std::string debug_text() const;

 private:
  std::vector<F> supported_;
  std::array<PaddedFlag, COUNT> flags_{};
};

extern template class FeaturesMap<wire::EndpointFeature>;
extern template class FeaturesMap<wire::IntermediateFeature>;

class Features {
 public:
  Features(std::shared_ptr<Span> span, std::vector<wire::EndpointFeature> endpoints,
           std::vector<wire::IntermediateFeature> intermediates);

  void enable_endpoint_features(const std::vector<wire::EndpointFeature> &list);
  void enable_intermediate_features(const std::vector<wire::IntermediateFeature> &list);
  void enable_control_messages_v2() { enable_endpoint_features({wire::EndpointFeature::ControlMessagesV2}); }

  std::vector<wire::EndpointFeature> enabled_endpoint_features() const { return endpoints_.enabled(); }
  std::vector<wire::IntermediateFeature> enabled_intermediate_features() const { return intermediates_.enabled(); }

  bool is_control_message_v2_enabled() const { return endpoints_.is_enabled(wire::EndpointFeature::ControlMessagesV2); }
  bool is_intermediate_enabled(wire::IntermediateFeature f) const { return intermediates_.is_enabled(f); }
  bool is_transport_network_stats_enabled() const {
    return intermediates_.is_enabled(wire::IntermediateFeature::TransportNetworkStats);
  }

  const FeaturesMap<wire::EndpointFeature> &endpoints() const { return endpoints_; }
  const FeaturesMap<wire::IntermediateFeature> &intermediates() const { return intermediates_; }
  std::string debug_text() const;

 private:
  std::shared_ptr<Span> span_;
  FeaturesMap<wire::EndpointFeature> endpoints_;
  FeaturesMap<wire::IntermediateFeature> intermediates_;
};

// Capability flags of a stream, one byte.
class Capabilities {
 public:
  static constexpr std::uint8_t UNRELIABLE_SUPPORT = 0x01;

  constexpr Capabilities() = default;
  constexpr explicit Capabilities(std::uint8_t bits) : bits_(bits) {}
  static constexpr Capabilities empty() { return Capabilities(); }
  static constexpr Capabilities from_bits_truncate(std::uint8_t bits) { return Capabilities(bits & ALL); }
  static std::optional<Capabilities> from_name(std::string_view name);
  // "UNRELIABLE_SUPPORT | ..." or a hexadecimal byte "0x1".
  static std::optional<Capabilities> parse(std::string_view text);

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool contains(std::uint8_t flag) const { return (bits_ & flag) == flag; }
  constexpr bool intersects(std::uint8_t flag) const { return (bits_ & flag) != 0; }
  constexpr bool is_empty() const { return bits_ == 0; }
  void insert(std::uint8_t flag) { bits_ |= flag; }
  void remove(std::uint8_t flag) { bits_ &= static_cast<std::uint8_t>(~flag); }
  // Names of the set flags, in declaration order.
  std::vector<std::string_view> names() const;
  // "[UNRELIABLE_SUPPORT]", "[]".
  std::string text() const;
  // The flag byte in base 2, 8 or 16 ("1", "1", "1" for UNRELIABLE_SUPPORT).
  std::string format_bits(int base) const;

  friend constexpr bool operator==(Capabilities, Capabilities) = default;

 private:
  static constexpr std::uint8_t ALL = UNRELIABLE_SUPPORT;
  std::uint8_t bits_ = 0;
};

}  // namespace wuk::transport
