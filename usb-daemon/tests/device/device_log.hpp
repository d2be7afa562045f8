// The daemon's log of the device tests: one file for the whole program,
// read back to see the lines a call wrote. The folder goes when the program
// exits; a line logged after that goes to standard error (the log reopens
// its file by name and finds no folder).
#pragma once

#include <string>

#include "ivo/log.hpp"
#include "support/temp_dir.h"

namespace ivousbd_device_test {

inline const std::string &logPath() {
  static zul::test::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.path() + "/device.log";
    ivo::log::setup({ivo::log::Mode::File, p, 7});
    ivo::log::setLogLevel(7);
    return p;
  }();
  return path;
}

inline std::string logText() { return zul::test::read_file(logPath()); }

inline bool logHas(const std::string &text) { return logText().find(text) != std::string::npos; }

}  // namespace ivousbd_device_test
