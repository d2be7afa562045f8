// Nibble tables of the SSSE3 vector-permutation AES (generated:
// tools/gen_vpaes_tables.py, which explains the representation).
#pragma once

#include <stdint.h>

namespace quzlc::vpaes {

// Each byte of the state in the round's basis XORed with these constants
// (0x6e encryption, 0x2c decryption) is the S-box input in the tower basis;
// the key schedule folds them into the round keys.
inline constexpr uint8_t kEncConst = 0x6e;
inline constexpr uint8_t kDecConst = 0x2c;

// 1/n (row 0) and a/n (row 1) in GF(16); 1/0 is 0x80.
extern const uint8_t kInv[2][16];
// AES basis to the encryption state basis: low-nibble and high-nibble rows.
extern const uint8_t kEncIn[2][16];
// Middle rounds: S-box output (rows 0, 1) and twice it (rows 2, 3), indexed
// by the two inverse coordinates, without the affine constant.
extern const uint8_t kEncMid[4][16];
// Last round: S-box output in the AES basis without the affine constant.
extern const uint8_t kEncLast[2][16];
// AES basis to the decryption state basis (inverse affine map).
extern const uint8_t kDecIn[2][16];
// Inverse S-box output times 9, D, B and E in the decryption basis.
extern const uint8_t kDecMid[8][16];
// Last round: inverse S-box output in the AES basis.
extern const uint8_t kDecLast[2][16];

}  // namespace quzlc::vpaes
