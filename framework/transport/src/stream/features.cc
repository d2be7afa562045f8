#include "wuk/stream/features.h"


namespace wuk::transport {

using wire::EndpointFeature;
using wire::IntermediateFeature;

template <typename F>
bool FeaturesMap<F>::is_supported(F f) const {
  for (F s : supported_) {
    if (s == f) return true;
  }
  return false;
}

template <typename F>
bool FeaturesMap<F>::enable(F f) {
  if (!is_supported(f)) return false;
  flags_[wire::index_of(f)].value.store(true, std::memory_order_release);
  return true;
}

template <typename F>
std::vector<F> FeaturesMap<F>::enabled() const {
  std::vector<F> out;
  for (std::size_t i = 0; i < COUNT; ++i) {
    if (flags_[i].value.load(std::memory_order_acquire)) out.push_back(static_cast<F>(i));
  }
  return out;
}

template <typename F>
std::string FeaturesMap<F>::debug_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < supported_.size(); ++i) {
    if (i) out += ", ";
    out += wire::to_text(supported_[i]);
    out += is_enabled(supported_[i]) ? ": Enabled" : ": Disabled";
  }
  return out + "]";
}

template class FeaturesMap<EndpointFeature>;
template class FeaturesMap<IntermediateFeature>;

Features::Features(std::shared_ptr<Span> span, std::vector<EndpointFeature> endpoints,
                   std::vector<IntermediateFeature> intermediates)
    : span_(std::move(span)),
      endpoints_(std::move(endpoints)),
      intermediates_(std::move(intermediates)) {}

namespace {
template <typename F>
void enable_all(FeaturesMap<F> &map, const std::vector<F> &list, const Span *span) {
  for (F f : list) {
    if (map.enable(f)) {
      ZUL_LOG_INFO(wuk::transport::log_target(span), "Enabled feature: {}", wire::to_text(f));
    } else {
      ZUL_LOG_WARN(wuk::transport::log_target(span), "Cannot enable feature: {}. Not supported by local endpoint", wire::to_text(f));
    }
  }
}
}  // namespace

void Features::enable_endpoint_features(const std::vector<EndpointFeature> &list) {
  enable_all(endpoints_, list, span_.get());
}

void Features::enable_intermediate_features(const std::vector<IntermediateFeature> &list) {
  enable_all(intermediates_, list, span_.get());
}

std::string Features::debug_text() const {
  return "Features { endpoints: " + endpoints_.debug_text() + ", intermediates: " + intermediates_.debug_text() +
         " }";
}

std::optional<Capabilities> Capabilities::from_name(std::string_view name) {
  if (name == "UNRELIABLE_SUPPORT") return Capabilities(UNRELIABLE_SUPPORT);
  return std::nullopt;
}

std::optional<Capabilities> Capabilities::parse(std::string_view text) {
  Capabilities out;
  std::size_t pos = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  if (trim(text).empty()) return out;
  while (pos <= text.size()) {
    const std::size_t bar = text.find('|', pos);
    const std::string_view part = trim(text.substr(pos, bar == std::string_view::npos ? text.npos : bar - pos));
    if (part.starts_with("0x")) {
      // One or more hexadecimal digits and nothing else: no sign, blank,
      // second prefix or embedded NUL, and a value that fits the byte.
      const std::string_view hex = part.substr(2);
      if (hex.empty()) return std::nullopt;
      unsigned v = 0;
      for (const char c : hex) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else return std::nullopt;
        v = v * 16 + digit;
        if (v > 0xFF) return std::nullopt;
      }
      out.bits_ |= static_cast<std::uint8_t>(v);
    } else {
      auto flag = from_name(part);
      if (!flag) return std::nullopt;
      out.bits_ |= flag->bits_;
    }
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return out;
}

std::vector<std::string_view> Capabilities::names() const {
  std::vector<std::string_view> out;
  if (contains(UNRELIABLE_SUPPORT)) out.push_back("UNRELIABLE_SUPPORT");
  return out;
}

std::string Capabilities::text() const {
  std::string out = "[";
  const auto n = names();
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i) out += ",";
    out += n[i];
  }
  return out + "]";
}

std::string Capabilities::format_bits(int base) const {
  if (base != 2 && base != 8 && base != 16) panic("internal error: entered unreachable code");
  if (bits_ == 0) return "0";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned v = bits_; v > 0; v /= static_cast<unsigned>(base)) out.insert(out.begin(), digits[v % base]);
  return out;
}

}  // namespace wuk::transport
