// Shared helpers of the RSA tests: owned keys and numbers, the reader of the
// PKCS#1 example files ("# Field:" lines followed by hexadecimal lines), and
// keys made from vector fields.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bn.h>
#include <quzlc/err.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

#include "vectors.h"

namespace rsa_test {

using Bytes = std::vector<uint8_t>;

struct RSAFree {
  void operator()(RSA *r) const { RSA_free(r); }
};
struct BNFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using UniqueRSA = std::unique_ptr<RSA, RSAFree>;
using UniqueBN = std::unique_ptr<BIGNUM, BNFree>;

inline UniqueBN BNFromBytes(const Bytes &b) { return UniqueBN(BN_bin2bn(b.data(), b.size(), nullptr)); }
inline UniqueBN BNFromHex(const std::string &hex) {
  BIGNUM *bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  return UniqueBN(bn);
}

inline uint32_t Reason(uint32_t packed) { return (uint32_t)ERR_GET_REASON(packed); }
// The reasons on the queue, oldest first; the queue is emptied.
inline std::vector<int> DrainReasons() {
  std::vector<int> out;
  for (uint32_t e; (e = ERR_get_error()) != 0;) out.push_back(ERR_GET_REASON(e));
  return out;
}

// One entry of a PKCS#1 example file: the fields seen since the last key
// (prefixed "key.") and those of the example itself.
struct Example {
  std::map<std::string, Bytes> key;
  std::map<std::string, Bytes> fields;
  std::string title;
};

// Reads the examples of a file below the vector folder. `example_marker`
// starts an example ("Signature Example", "OAEP Example", ...); a line
// starting "# Example" or "# RSA key" starts a new key.
inline std::vector<Example> ReadPkcs1Examples(const std::string &relative,
                                              const std::string &example_marker) {
  std::vector<Example> out;
  const std::string dir = quzlc_test::vectors_dir();
  std::ifstream in(dir + "/" + relative);
  if (!in) {
    ADD_FAILURE() << "vector file missing: " << dir << "/" << relative;
    return out;
  }
  std::map<std::string, Bytes> key;
  bool in_key = false, in_example = false;
  Example current;
  std::string field, hex;
  auto flush_field = [&] {
    if (field.empty()) return;
    if (hex.size() % 2) hex = "0" + hex;  // some files drop a leading zero
    Bytes b = quzlc_test::from_hex(hex);
    if (in_example) {
      current.fields[field] = b;
    } else if (in_key) {
      // The private part repeats "Modulus"; the first of each name wins,
      // "Exponent" after "Public exponent" is the private one.
      if (field == "Exponent" && key.count("Public exponent")) field = "Private exponent";
      if (!key.count(field)) key[field] = b;
    }
    field.clear();
    hex.clear();
  };
  auto flush_example = [&] {
    flush_field();
    if (in_example) {
      current.key = key;
      out.push_back(current);
    }
    current = Example();
    in_example = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    line = quzlc_test::trim(line);
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string text = quzlc_test::trim(line.substr(1));
      if (text.rfind("Example", 0) == 0 || text.rfind("RSA key", 0) == 0 ||
          text.find("RSA key pair") != std::string::npos) {
        flush_example();
        key.clear();
        in_key = true;
        continue;
      }
      if (text.find(example_marker) != std::string::npos) {
        flush_example();
        in_example = true;
        current.title = text;
        continue;
      }
      if (!text.empty() && text.back() == ':') {
        flush_field();
        field = text.substr(0, text.size() - 1);
        // "Message to be signed", "Message to be encrypted" and "Message".
        if (field.rfind("Message", 0) == 0) field = "Message";
      }
      continue;
    }
    if (line[0] == '=' || field.empty()) continue;
    for (char c : line)
      if (c != ' ') hex += c;
  }
  flush_example();
  return out;
}

inline UniqueRSA KeyFromExample(const std::map<std::string, Bytes> &k) {
  auto get = [&](const char *name) {
    auto it = k.find(name);
    EXPECT_NE(k.end(), it) << "missing key field " << name;
    return BNFromBytes(it == k.end() ? Bytes{} : it->second);
  };
  UniqueBN n = get("Modulus"), e = get("Public exponent"), d = get("Private exponent"),
           p = get("Prime 1"), q = get("Prime 2"), dmp1 = get("Prime exponent 1"),
           dmq1 = get("Prime exponent 2"), iqmp = get("Coefficient");
  return UniqueRSA(RSA_new_private_key(n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(),
                                       dmq1.get(), iqmp.get()));
}

inline const EVP_MD *MdByName(const std::string &name) {
  if (name == "SHA1" || name == "sha1") return EVP_sha1();
  if (name == "SHA224" || name == "sha224") return EVP_sha224();
  if (name == "SHA256" || name == "sha256") return EVP_sha256();
  if (name == "SHA384" || name == "sha384") return EVP_sha384();
  if (name == "SHA512" || name == "sha512") return EVP_sha512();
  ADD_FAILURE() << "unknown digest " << name;
  return nullptr;
}

inline Bytes Digest(const EVP_MD *md, const Bytes &msg) {
  Bytes out(EVP_MD_size(md));
  EXPECT_TRUE(EVP_Digest(msg.data(), msg.size(), out.data(), nullptr, md, nullptr));
  return out;
}

}  // namespace rsa_test
