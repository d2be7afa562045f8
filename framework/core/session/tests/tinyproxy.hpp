// tinyproxy on loopback for the session tests that go through an HTTP
// CONNECT proxy (downloads, endpoint probes). Debian: tinyproxy
// (scripts/deps/tests/downloads.txt); tests skip when it is missing.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <zul/testing/free_port.hpp>

#include "support/oracle.hpp"
#include "support/temp_dir.h"

namespace zul::session::testing {

inline bool have_tinyproxy() { return zul::test::find_program("tinyproxy").has_value(); }

class Tinyproxy {
 public:
  // `dir` holds its configuration and log; with `basic_auth` it asks for
  // user "user" with password "s3cret".
  Tinyproxy(const std::string &dir, bool basic_auth) {
    port_ = zul::testing::free_port();
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        << "LogLevel Connect\nLogFile \"" << dir << "/tinyproxy.log\"\nPidFile \"" << dir << "/tinyproxy.pid\"\n";
    if (basic_auth) out << "BasicAuth user s3cret\n";
    out.close();
    log_ = dir + "/tinyproxy.log";
    GError *error = nullptr;
    process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "tinyproxy", "-d", "-c", conf.c_str(),
                                nullptr);
    if (!process_) {
      error_ = error ? error->message : "tinyproxy did not start";
      g_clear_error(&error);
      return;
    }
    // Ready once it accepts connections.
    GSocketClient *client = g_socket_client_new();
    for (int i = 0; i < 500; ++i) {
      GSocketConnection *c = g_socket_client_connect_to_host(client, "127.0.0.1", port_, nullptr, nullptr);
      if (c) {
        g_object_unref(c);
        ready_ = true;
        break;
      }
      g_usleep(10000);
    }
    g_object_unref(client);
    if (!ready_) error_ = "tinyproxy does not accept connections";
  }
  ~Tinyproxy() {
    if (process_) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }
  Tinyproxy(const Tinyproxy &) = delete;
  Tinyproxy &operator=(const Tinyproxy &) = delete;

  bool ready() const { return ready_; }
  const std::string &error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return zul::test::read_file(log_); }

 private:
  GSubprocess *process_ = nullptr;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::string error_;
  std::string log_;
};

}  // namespace zul::session::testing
