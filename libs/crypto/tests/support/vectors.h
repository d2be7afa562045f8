// The NIST-style vector files shipped by python3-cryptography-vectors as
// records of fields: "[name = value]" or "[name]" section headers, "NAME =
// value" lines, records separated by blank lines, '#' comments. A thin
// adapter over the typed API's vector reader (quzlc::api::test).
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oracle.h"
#include "quzlc/api/test.h"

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

// The NIST files as the typed API's reader takes them: ends of lines and
// surrounding blanks dropped, "name=value" and "name =" (an empty value, a
// bare "FAIL") written "name = value" and "name = \"\"" (the empty quoted
// string), and a blank line before a header that follows a record directly.
// The header lines pass unchanged; the reader's section name is then split
// into the record's section map ("[name = value]" or "[name]"; consecutive
// headers add to one section).
class NistLines {
 public:
  explicit NistLines(std::ifstream &in) : in_(in) {}

  std::optional<std::string> next() {
    if (!pending_.empty()) {
      std::string line = std::move(pending_.front());
      pending_.erase(pending_.begin());
      header_ = line;
      return line;
    }
    std::string raw;
    if (!std::getline(in_, raw)) {
      in_record_ = false;
      return std::nullopt;
    }
    lineno_++;
    std::string line = trim(raw);
    if (line.empty()) {
      in_record_ = false;
      return line;
    }
    if (line[0] == '#') return line;
    if (line[0] == '[') {
      if (!section_open_) section_.clear();
      section_open_ = true;
      if (in_record_) {
        in_record_ = false;
        pending_.push_back(line);
        return std::string();
      }
      header_ = line;
      return line;
    }
    section_open_ = false;
    if (!in_record_) {
      in_record_ = true;
      first_line_ = lineno_;
      record_section_ = section_;
    }
    if (line.find(" = ") != std::string::npos) return line;
    const size_t eq = line.find('=');
    const std::string key = trim(eq == std::string::npos ? line : line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (value.empty()) value = "\"\"";
    return key + " = " + value;
  }

  // After each header has been read: the reader's section name into the map.
  void take_section(const std::string &name) {
    if (header_.empty()) return;
    header_.clear();
    std::string body = trim(name);
    size_t eq = body.find('=');
    if (eq == std::string::npos) section_[body] = "";
    else section_[trim(body.substr(0, eq))] = trim(body.substr(eq + 1));
  }

  const std::map<std::string, std::string> &record_section() const { return record_section_; }
  int first_line() const { return first_line_; }

 private:
  std::ifstream &in_;
  std::vector<std::string> pending_;
  std::map<std::string, std::string> section_, record_section_;
  std::string header_;
  bool section_open_ = false;
  bool in_record_ = false;
  int lineno_ = 0;
  int first_line_ = 0;
};

// One test case of a vector file, with the section it is under.
struct VectorCase {
  std::map<std::string, std::string> section;  // see VectorRecord
  std::string section_name;                    // the last header's text
  int line = 0;
  quzlc::api::test::TestCase test_case;
};

// Reads a vector file through quzlc::api::test, one callback per case. A
// missing file or a malformed line is a test failure.
template <class F>
void for_each_vector_case(const std::string &path, F &&each) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "vector file missing: " << path;
    return;
  }
  NistLines lines(in);
  std::string section;
  // The header's section name is set by the reader after it read the line,
  // so it is taken at the following read.
  const quzlc::api::test::LineSource source = [&]() {
    lines.take_section(section);
    return lines.next();
  };
  for (;;) {
    auto parsed = quzlc::api::test::parse_test_case(section, source);
    lines.take_section(section);
    if (!parsed) {
      ADD_FAILURE() << path << " near line " << lines.first_line() << ": " << parsed.error().message;
      return;
    }
    if (!parsed.value()) return;
    each(VectorCase{lines.record_section(), section, lines.first_line(), std::move(*parsed.value())});
  }
}

inline std::vector<VectorRecord> read_vector_file(const std::string &path) {
  std::vector<VectorRecord> records;
  for_each_vector_case(path, [&](VectorCase &&c) {
    VectorRecord rec;
    rec.section = std::move(c.section);
    rec.line = c.line;
    for (const auto &a : c.test_case.attributes()) rec.fields[a.name] = a.value == "\"\"" ? "" : a.value;
    records.push_back(std::move(rec));
  });
  return records;
}

// The cases of a file below vectors_dir(), for the typed accessors.
inline std::vector<VectorCase> read_vector_cases(const std::string &relative_path) {
  std::vector<VectorCase> cases;
  const std::string dir = vectors_dir();
  if (dir.empty()) return cases;
  for_each_vector_case(dir + "/" + relative_path, [&](VectorCase &&c) { cases.push_back(std::move(c)); });
  return cases;
}

// A file below vectors_dir() (e.g. "hashes/SHA2/SHA256ShortMsg.rsp").
inline std::vector<VectorRecord> read_vectors(const std::string &relative_path) {
  const std::string dir = vectors_dir();
  if (dir.empty()) return {};
  return read_vector_file(dir + "/" + relative_path);
}

}  // namespace quzlc_test
