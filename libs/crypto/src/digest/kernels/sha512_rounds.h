// SHA-512 round functions shared by the variants.
#pragma once
#include <stdint.h>

// Macros for the SHA-512 round and schedule functions on uint64_t values; they evaluate arguments
// repeatedly. A shift count of 0 would make the complementary shift 64, which is undefined.
#define SHA512_ROTR(x, n) (((x) >> (n)) | ((x) << (64 - (n))))
// Nested rotations add up to 41, 18 and 14.
#define SHA512_S1(e) SHA512_ROTR(SHA512_ROTR(SHA512_ROTR(e, 23) ^ (e), 4) ^ (e), 14)
#define SHA512_S0(a) SHA512_ROTR(SHA512_ROTR(SHA512_ROTR(a, 5) ^ (a), 6) ^ (a), 28)
#define SHA512_CH(e, f, g) ((((f) ^ (g)) & (e)) ^ (g))
#define SHA512_MAJ(a, b, c) ((((a) | (b)) & (c)) | ((a) & (b)))
#define SHA512_s0(x) (SHA512_ROTR(x, 1) ^ SHA512_ROTR(x, 8) ^ ((x) >> 7))
#define SHA512_s1(x) (SHA512_ROTR(x, 19) ^ SHA512_ROTR(x, 61) ^ ((x) >> 6))
