// Helpers of the ML-KEM tests: backend selection through the capability
// vector, and the reader of the committed known-answer files.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cpucap.h"
#include "mlkem/internal.h"
#include "vectors.h"

namespace mlkem_test {

// True when the processor (and the environment override) allow the AVX2 path.
inline bool avx2_available() { return quzlc::mlkem::mlkem_use_avx2(); }

// Runs its scope on the portable backend (AVX2 and BMI2 cleared), or leaves the
// vector as it is; restores the vector on exit. Tests only: the library never
// changes the vector after its set-up.
class Backend {
 public:
  explicit Backend(bool portable) : saved_(ZIDUVUD_ia32cap_P[2]) {
    if (portable) ZIDUVUD_ia32cap_P[2] &= ~0x120u;
  }
  ~Backend() { ZIDUVUD_ia32cap_P[2] = saved_; }
  Backend(const Backend &) = delete;
  Backend &operator=(const Backend &) = delete;

 private:
  uint32_t saved_;
};

// The backends to run: portable always, AVX2 where the processor has it.
inline std::vector<bool> portable_choices() {
  std::vector<bool> v = {true};
  if (avx2_available()) v.push_back(false);
  return v;
}

using Record = std::map<std::string, std::vector<uint8_t>>;

// Records of "name = hex" lines separated by blank lines.
inline std::vector<Record> read_records(const std::string &file) {
  std::vector<Record> out;
  std::ifstream in(std::string(QUZLC_MLKEM_VECTORS_DIR) + "/" + file);
  if (!in) {
    ADD_FAILURE() << "vector file missing: " << file;
    return out;
  }
  Record cur;
  std::string line;
  while (std::getline(in, line)) {
    line = quzlc_test::trim(line);
    if (line.empty() || line[0] == '#') {
      if (line.empty() && !cur.empty()) {
        out.push_back(cur);
        cur.clear();
      }
      continue;
    }
    const size_t eq = line.find('=');
    const std::string key = quzlc_test::trim(line.substr(0, eq));
    const std::string val = quzlc_test::trim(line.substr(eq + 1));
    if (key == "bad_pos") {
      const unsigned long v = std::stoul(val);
      cur[key] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    } else {
      cur[key] = quzlc_test::from_hex(val);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace mlkem_test
