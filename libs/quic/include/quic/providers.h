// The endpoint providers for randomness, local connection IDs and stateless
// reset tokens, and the (disabled) dc provider with the dc manager every
// connection carries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quic/connection.h"
#include "quic/event.h"
#include "quic/packet.h"
#include "quic/time.h"

namespace quic::provider {

namespace random {
// Fills the 32 bytes it is given from the operating system; false when the
// source failed. The default is getentropy.
using EntropySource = std::function<bool(std::span<uint8_t, 32>)>;
EntropySource os_entropy();

// A ChaCha20 keystream generator (64-bit block counter from 0, zero nonce)
// that draws a fresh key from its entropy source after every 65,536 bytes
// handed out. Output is taken in whole 32-bit words.
class ReseedingRng {
 public:
  static constexpr int64_t RESEED_BYTES = 65'536;
  static constexpr size_t WORDS = 64;  // four blocks

  // Panics with "entropy source failed during initial seed" when the first
  // key cannot be drawn.
  explicit ReseedingRng(EntropySource source);
  ReseedingRng(const ReseedingRng &) = delete;
  ReseedingRng &operator=(const ReseedingRng &) = delete;
  ~ReseedingRng();

  void fill(std::span<uint8_t> dest);
  int64_t budget() const { return budget_; }
  uint64_t reseeds() const { return reseeds_; }

 private:
  void seed(const char *failure);
  void refill();

  EntropySource source_;
  std::array<uint8_t, 32> key_{};
  uint64_t counter_ = 0;  // the next block
  std::array<uint8_t, WORDS * 4> buffer_{};
  size_t index_ = WORDS;  // in words; WORDS means empty
  int64_t budget_ = 0;
  uint64_t reseeds_ = 0;
};

// The endpoint's generator: a public and a private reseeding generator, each
// seeded from its own entropy, the public one first.
class Generator final : public quic::random::Generator {
 public:
  Generator() : Generator(os_entropy()) {}
  explicit Generator(const EntropySource &source) : public_(source), private_(source) {}
  void public_random_fill(std::span<uint8_t> dest) override { public_.fill(dest); }
  void private_random_fill(std::span<uint8_t> dest) override { private_.fill(dest); }
  const ReseedingRng &public_rng() const { return public_; }
  const ReseedingRng &private_rng() const { return private_; }

 private:
  ReseedingRng public_;
  ReseedingRng private_;
};
}  // namespace random

namespace connection_id {
struct Error {
  enum class Kind : uint8_t { InvalidLength, InvalidLifetime } kind;
  std::string display() const {
    return kind == Kind::InvalidLength ? "invalid connection id length" : "invalid connection id lifetime";
  }
  friend bool operator==(const Error &, const Error &) = default;
};

inline constexpr size_t DEFAULT_LEN = 16;
inline constexpr size_t MIN_LEN = 4;
inline constexpr Duration MIN_LIFETIME = Duration::from_secs(60);
inline constexpr Duration MAX_LIFETIME = Duration::from_secs(86'400);

// Local connection IDs of one length without structure, drawn from the
// crypto library's generator; the mapper's tables do all the routing.
class Format final : public quic::connection::id::Validator {
 public:
  class Builder;
  Format() = default;
  LocalId generate(const ConnectionInfo &info) const;
  std::optional<size_t> validate(const ConnectionInfo &, Bytes) const override { return len_; }
  size_t len() const { return len_; }
  std::optional<Duration> lifetime() const { return lifetime_; }
  bool rotate_handshake_connection_id() const { return rotate_; }

 private:
  size_t len_ = DEFAULT_LEN;
  std::optional<Duration> lifetime_;
  bool rotate_ = true;
};

class Format::Builder {
 public:
  Result<Builder, Error> with_len(size_t len) const;
  Result<Builder, Error> with_lifetime(Duration lifetime) const;
  Format build() const { return format_; }

 private:
  Format format_;
};
}  // namespace connection_id

namespace stateless_reset_token {
// Tokens of 16 random bytes from the crypto library's generator.
struct Random {
  quic::stateless_reset::Token generate(const LocalId &local_id) const;
};
}  // namespace stateless_reset_token

// Random bytes from the crypto library's generator; panics when it fails.
void secure_random_fill(std::span<uint8_t> dest);

namespace dc {
enum class State : uint8_t {
  InitServer,
  ServerPathSecretsReady,
  InitClient,
  ClientPathSecretsReady,
  ServerTokensSent,
  Complete,
};
const char *state_name(State s);

// The dc handshake of one connection. With the disabled provider path
// secrets never become ready: the state stays initial, the token frame idle.
class Manager {
 public:
  enum class Delivery : uint8_t { Idle, Pending, Lost, InFlight, Delivered };

  explicit Manager(event::EndpointType endpoint)
      : state_(endpoint == event::EndpointType::Server ? State::InitServer : State::InitClient) {}
  static Manager disabled(event::EndpointType endpoint) { return Manager(endpoint); }

  State state() const { return state_; }
  Delivery delivery() const { return delivery_; }
  bool has_path() const { return has_path_; }
  // The token frame was written into the packets `first` and `second`.
  void on_tokens_sent(uint64_t first, uint64_t second);
  // The packet numbers `start` ..= `end` were acknowledged.
  void on_packet_ack(uint64_t start, uint64_t end);
  bool has_transmission_interest() const { return delivery_ == Delivery::Pending || delivery_ == Delivery::Lost; }
  // The state graph in dot form.
  std::string dot() const;

 private:
  State state_;
  bool has_path_ = false;
  Delivery delivery_ = Delivery::Idle;
  uint64_t in_flight_[2]{};
};

// The provider the transport configures: it offers no dc path.
struct Disabled {
  static constexpr bool enabled = false;
  Manager manager(event::EndpointType endpoint) const { return Manager::disabled(endpoint); }
};
}  // namespace dc

}  // namespace quic::provider
