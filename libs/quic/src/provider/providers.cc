/*
 * Supplies random bytes, connection ids and stateless reset tokens, and tracks whether sent tokens
 * were acknowledged. There are two separate random paths: ReseedingRng stretches a 32-byte key
 * from its entropy source into ChaCha20 keystream, while ids and reset tokens draw on the crypto
 * library through secure_random_fill. Both paths panic on failure instead of returning an error.
 * Manager is independent of them: it records the packets that carried the tokens, and an ack moves
 * its state on.
 */
#include "quic/providers.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "crypto/lc.h"
#include "wuk/runtime/panic.h"

namespace quic::provider {

namespace random {
EntropySource os_entropy() {
  // getentropy returns 0 on success and accepts at most 256 bytes a call, so the 32-byte key fits
  // in one.
  return [](std::span<uint8_t, 32> out) { return getentropy(out.data(), out.size()) == 0; };
}

ReseedingRng::ReseedingRng(EntropySource source) : source_(std::move(source)) {
  seed("entropy source failed during initial seed");
}

ReseedingRng::~ReseedingRng() {
  crypto::lc::wipe(key_.data(), key_.size());
  crypto::lc::wipe(buffer_.data(), buffer_.size());
}

// An empty source panics just like a failing one. The counter may restart at 0 only because the
// key is new; the same key and counter would repeat keystream.
void ReseedingRng::seed(const char *failure) {
  if (!source_ || !source_(std::span<uint8_t, 32>(key_))) wuk::panic(failure);
  counter_ = 0;
  // Marks the buffer as used up, so the next fill generates output from the new key before copying
  // anything.
  index_ = WORDS;
  budget_ = RESEED_BYTES;
}

void ReseedingRng::refill() {
  crypto::lc::chacha20_keystream(key_.data(), counter_, buffer_);
  // ChaCha20 counts in 64-byte blocks, so the counter advances by the number of blocks the buffer
  // holds.
  counter_ += WORDS * 4 / 64;
  index_ = 0;
}

void ReseedingRng::fill(std::span<uint8_t> dest) {
  // Checked once per call, so a single request is served under one key however long it is.
  if (budget_ <= 0) {
    seed("entropy source failed during reseed");
    ++reseeds_;
  }
  size_t done = 0;
  while (done < dest.size()) {
    if (index_ >= WORDS) refill();
    // Whole words; a tail of 1-3 bytes takes one more word and drops the rest.
    size_t words = std::min(WORDS - index_, (dest.size() - done + 3) / 4);
    // With 10 bytes left and at least 3 unused words, words is 13 / 4 = 3 and bytes is min(12, 10)
    // = 10.
    size_t bytes = std::min(words * 4, dest.size() - done);
    std::memcpy(dest.data() + done, buffer_.data() + index_ * 4, bytes);
    index_ += words;
    done += bytes;
  }
  // Capping before the cast keeps a huge size within int64_t. The budget stops at 0, which makes
  // the next call reseed.
  const auto n = static_cast<int64_t>(std::min<size_t>(dest.size(), RESEED_BYTES));
  budget_ = std::max<int64_t>(0, budget_ - n);
}
}  // namespace random

void secure_random_fill(std::span<uint8_t> dest) {
  if (!crypto::lc::random_fill(dest)) wuk::panic("the crypto library's random generator failed");
}

namespace connection_id {
LocalId Format::generate(const ConnectionInfo &) const {
  // Left uninitialised: just the first len_ bytes are filled and then read.
  std::array<uint8_t, MAX_CONNECTION_ID_LEN> bytes;
  secure_random_fill(std::span(bytes).first(len_));
  return LocalId::try_from(Bytes(bytes).first(len_)).value();
}

Result<Format::Builder, Error> Format::Builder::with_len(size_t len) const {
  if (len < MIN_LEN || len > MAX_CONNECTION_ID_LEN) return err(Error{Error::Kind::InvalidLength});
  // Changes a copy, so the builder it is called on keeps its old length. Both limits are
  // themselves accepted.
  Builder b = *this;
  b.format_.len_ = len;
  return b;
}

Result<Format::Builder, Error> Format::Builder::with_lifetime(Duration lifetime) const {
  if (lifetime < MIN_LIFETIME || lifetime > MAX_LIFETIME) return err(Error{Error::Kind::InvalidLifetime});
  Builder b = *this;
  b.format_.lifetime_ = lifetime;
  return b;
}
}  // namespace connection_id

namespace stateless_reset_token {
quic::stateless_reset::Token Random::generate(const LocalId &) const {
  quic::stateless_reset::Token t;
  secure_random_fill(t);
  return t;
}
}  // namespace stateless_reset_token

namespace dc {
const char *state_name(State s) {
  switch (s) {
    case State::InitServer: return "InitServer";
    case State::ServerPathSecretsReady: return "ServerPathSecretsReady";
    case State::InitClient: return "InitClient";
    case State::ClientPathSecretsReady: return "ClientPathSecretsReady";
    case State::ServerTokensSent: return "ServerTokensSent";
    case State::Complete: return "Complete";
  }
  // Reached for a value outside the enumerators; having no default case lets compilers warn when a
  // new state is not handled.
  return "?";
}

void Manager::on_tokens_sent(uint64_t first, uint64_t second) {
  if (!has_transmission_interest()) return;
  delivery_ = Delivery::InFlight;
  in_flight_[0] = first;
  in_flight_[1] = second;
}

void Manager::on_packet_ack(uint64_t start, uint64_t end) {
  if (delivery_ != Delivery::InFlight) return;
  auto in = [&](uint64_t pn) { return pn >= start && pn <= end; };
  // The range includes both ends and either packet is enough: with 5 and 7 in flight, an ack of 6
  // to 7 counts.
  if (!in(in_flight_[0]) && !in(in_flight_[1])) return;
  delivery_ = Delivery::Delivered;
  if (state_ == State::ServerTokensSent) state_ = State::Complete;
  // An attached dc path would now be told the handshake is complete; the
  // disabled provider attaches none.
}

std::string Manager::dot() const {
  std::string s = "digraph {\n  label = ";
  s += state_name(state_);
  s += ";\n";
  for (State st : {State::ClientPathSecretsReady, State::Complete, State::InitClient, State::InitServer,
                   State::ServerPathSecretsReady, State::ServerTokensSent}) {
    s += "  ";
    s += state_name(st);
    s += ";\n";
  }
  struct Edge {
    State from, to;
    const char *event;
  };
  // Kept by hand apart from the code that changes state_, so a new transition must be added here
  // too.
  static constexpr Edge edges[] = {
      {State::InitServer, State::ServerPathSecretsReady, "on_path_secrets_ready"},
      {State::InitClient, State::ClientPathSecretsReady, "on_path_secrets_ready"},
      {State::ClientPathSecretsReady, State::Complete, "on_peer_stateless_reset_tokens"},
      {State::ServerPathSecretsReady, State::ServerTokensSent, "on_peer_stateless_reset_tokens"},
      {State::ServerTokensSent, State::Complete, "on_stateless_reset_tokens_acked"},
      {State::ServerTokensSent, State::Complete, "on_peer_clean_close"},
  };
  for (const Edge &e : edges) {
    s += "  ";
    s += state_name(e.from);
    s += " -> ";
    s += state_name(e.to);
    s += " [label = \"";
    s += e.event;
    s += "\"];\n";
  }
  s += "}\n";
  return s;
}
}  // namespace dc

}  // namespace quic::provider
