// Reader of the NIST-style vector files shipped by python3-cryptography-vectors:
// "[name = value]" or "[name]" section headers, "NAME = value" lines, records
// separated by blank lines, '#' comments.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "oracle.h"

namespace quzlc_test {

struct VectorRecord {
  std::map<std::string, std::string> section;  // attributes of the current [..] header(s)
  std::map<std::string, std::string> fields;
  int line = 0;  // line of the record's first field, for messages

  bool has(const std::string &k) const { return fields.count(k) != 0; }
  const std::string &get(const std::string &k) const {
    static const std::string empty;
    auto it = fields.find(k);
    return it == fields.end() ? empty : it->second;
  }
};

inline std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Bytes of a hexadecimal text (odd length or bad digits: test failure).
inline std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length: " << hex;
    return out;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex: " << hex;
      return {};
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Reads a file below vectors_dir() (e.g. "hashes/SHA2/SHA256ShortMsg.rsp").
// A missing file is a test failure.
inline std::vector<VectorRecord> read_vectors(const std::string &relative_path) {
  std::vector<VectorRecord> records;
  const std::string dir = vectors_dir();
  if (dir.empty()) return records;
  std::ifstream in(dir + "/" + relative_path);
  if (!in) {
    ADD_FAILURE() << "vector file missing: " << dir << "/" << relative_path;
    return records;
  }
  std::map<std::string, std::string> section;
  VectorRecord current;
  bool in_record = false;
  std::string raw;
  int lineno = 0;
  bool section_open = false;  // consecutive headers add to one section
  auto flush = [&] {
    if (in_record) records.push_back(current);
    current = VectorRecord();
    in_record = false;
  };
  while (std::getline(in, raw)) {
    lineno++;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') {
      if (line.empty()) flush();
      continue;
    }
    if (line[0] == '[') {
      flush();
      if (!section_open) section.clear();
      section_open = true;
      std::string body = trim(line.substr(1, line.find(']') - 1));
      size_t eq = body.find('=');
      if (eq == std::string::npos) section[body] = "";
      else section[trim(body.substr(0, eq))] = trim(body.substr(eq + 1));
      continue;
    }
    section_open = false;
    size_t eq = line.find('=');
    std::string key = trim(eq == std::string::npos ? line : line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (!in_record) {
      current.section = section;
      current.line = lineno;
      in_record = true;
    }
    current.fields[key] = value;
  }
  flush();
  return records;
}

}  // namespace quzlc_test
