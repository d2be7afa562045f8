// A random source that replays fixed byte sequences, one per fill: each
// fill must ask for exactly the next sequence's length, and every sequence
// must have been used when the source ends.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "quzlc/api/rand.h"

namespace quzlc_test {

class FixedSliceSequenceRandom final : public quzlc::api::rand::SecureRandom {
 public:
  explicit FixedSliceSequenceRandom(std::vector<std::vector<uint8_t>> sequences)
      : sequences_(std::move(sequences)) {}
  ~FixedSliceSequenceRandom() override { EXPECT_EQ(sequences_.size(), next_) << "unused random sequences"; }

 protected:
  quzlc::api::rand::FillResult fill_impl(std::span<uint8_t> out) override {
    if (next_ >= sequences_.size()) {
      ADD_FAILURE() << "asked for more random sequences than given";
      return wuk::err(quzlc::api::error::Unspecified{});
    }
    const std::vector<uint8_t> &s = sequences_[next_];
    if (s.size() != out.size()) {
      ADD_FAILURE() << "random sequence " << next_ << " has " << s.size() << " bytes, " << out.size()
                    << " asked";
      return wuk::err(quzlc::api::error::Unspecified{});
    }
    if (!s.empty()) memcpy(out.data(), s.data(), s.size());
    next_++;
    return wuk::ok;
  }

 private:
  std::vector<std::vector<uint8_t>> sequences_;
  size_t next_ = 0;
};

}  // namespace quzlc_test
