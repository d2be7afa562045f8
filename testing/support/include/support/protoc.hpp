// protoc as the independent codec of a schema's wire form: a text-format
// message encoded, or a binary one decoded, by the reference compiler, for
// the protocol tests to compare with our own codec.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/oracle.hpp"

namespace zul::test {

// `protoc --proto_path=<proto_dir> --<mode>=<type> <proto_file>` with
// `input` on its standard input (mode "encode" or "decode"): what it wrote.
// A protoc that cannot be started or fails fails the test, with its message.
inline std::string protoc(const std::string &protoc_path, const std::string &proto_dir, const std::string &proto_file,
                          const std::string &mode, const std::string &type, const std::string &input) {
  const auto result =
      run_oracle({protoc_path, "--proto_path=" + proto_dir, "--" + mode + "=" + type, proto_file}, input);
  EXPECT_TRUE(result.has_value()) << protoc_path << " could not be started";
  if (!result) return {};
  EXPECT_EQ(result->exit_status, 0) << "protoc --" << mode << "=" << type << ": " << result->err;
  return result->out;
}

}  // namespace zul::test
