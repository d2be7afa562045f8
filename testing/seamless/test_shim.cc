// zul-test-shim: a scripted stand-in for the shim program.
//
// Reads its two standard-input lines (the viewer's token, its own token),
// records them, its arguments and its whole environment in
// $ZUL_LOG_DIR/zul-test-shim-<pid>.rec, joins the broker
// ($XDG_RUNTIME_DIR's seamless socket) and runs the script
// $ZUL_LOG_DIR/zul-test-shim.script, one command a line:
//   <type> [key=value]...   send a message (values: u64, or i:<int64>, s:<text>)
//   sleep <ms>              wait
//   exit <code>             end at once
// Every message it receives is recorded ("recv set_window_menu active=<id>
// items=<id>:<title>:<0|1>,...", "recv terminate", "recv <type>"); on
// "terminate" it ends with 0. It rejoins when the broker goes and comes back.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <zul/seamless/broker.hpp>
#include <zul/seamless/xpc.hpp>

extern char **environ;

namespace zs = zul::seamless;
using zs::Message;

namespace {

std::FILE *shim_record = nullptr;

void shim_note(const std::string &line) {
  std::fprintf(shim_record, "%s\n", line.c_str());
  std::fflush(shim_record);
}

Message shim_scripted(const std::string &line) {
  std::istringstream in(line);
  std::string type, field;
  in >> type;
  Message::Dictionary d{{"type", Message::string(type)}};
  while (in >> field) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = field.substr(0, eq), v = field.substr(eq + 1);
    if (v.rfind("i:", 0) == 0) d[k] = Message::int64(std::strtoll(v.c_str() + 2, nullptr, 10));
    else if (v.rfind("s:", 0) == 0) d[k] = Message::string(v.substr(2));
    else d[k] = Message::uint64(std::strtoull(v.c_str(), nullptr, 10));
  }
  return Message::dictionary(std::move(d));
}

std::string shim_describe(const Message &m) {
  const std::string type = zs::xpc_helpers::get_str(m, "type").value_or("");
  if (type != "set_window_menu") return "recv " + type;
  std::string out = "recv set_window_menu active=" + std::to_string(zs::xpc_helpers::get_u64(m, "active_window_id").value_or(0)) + " items=";
  const auto &d = *m.as_dictionary();
  if (auto it = d.find("items"); it != d.end() && it->second.as_array()) {
    bool first = true;
    for (const auto &item : *it->second.as_array()) {
      out += first ? "" : ",";
      first = false;
      const bool *min = item.as_dictionary() && item.as_dictionary()->count("minimized")
                            ? item.as_dictionary()->at("minimized").as_bool()
                            : nullptr;
      out += std::to_string(zs::xpc_helpers::get_u64(item, "window_id").value_or(0)) + ":" +
             zs::xpc_helpers::get_str(item, "title").value_or("") + ":" + (min && *min ? "1" : "0");
    }
  }
  return out;
}

}  // namespace

int main(int argc, char **) {
  // A test that spawned this shim and ended without stopping it (a failed
  // assertion, a kill racing the start) must not leave it waiting for a
  // broker forever: it would hold the test's output pipe open.
  const pid_t shim_parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != shim_parent) return 1;
  const char *logdir = std::getenv("ZUL_LOG_DIR");
  const std::string dir = logdir ? logdir : ".";
  shim_record = std::fopen((dir + "/zul-test-shim-" + std::to_string(::getpid()) + ".rec").c_str(), "w");
  if (shim_record == nullptr) return 1;
  std::string client_token, child_token;
  std::getline(std::cin, client_token);
  std::getline(std::cin, child_token);
  shim_note("stdin1 " + client_token);
  shim_note("stdin2 " + child_token);
  shim_note("argc " + std::to_string(argc));
  for (char **e = environ; *e; ++e) shim_note(std::string("env ") + *e);

  bool scripted = false;
  for (;;) {
    auto conn = zs::XpcClient::connect(zs::broker_socket_path());
    if (conn->ended()) {
      if (::getppid() != shim_parent) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    conn->send_message(Message::dictionary({{"type", Message::string("join_request")},
                                            {"child_token", Message::string(child_token)},
                                            {"client_token", Message::string(client_token)},
                                            {"pid", Message::uint64(static_cast<std::uint64_t>(::getpid()))}}));
    shim_note("joined");
    if (!scripted) {
      scripted = true;
      std::ifstream script(dir + "/zul-test-shim.script");
      std::string line;
      while (std::getline(script, line)) {
        if (line.empty()) continue;
        if (line.rfind("sleep ", 0) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 6)));
        } else if (line.rfind("exit ", 0) == 0) {
          shim_note("exit");
          std::_Exit(std::atoi(line.c_str() + 5));
        } else {
          conn->send_message(shim_scripted(line));
          shim_note("sent " + line);
        }
      }
    }
    while (auto m = conn->next_message()) {
      if (!m->as_dictionary()) continue;
      shim_note(shim_describe(*m));
      if (zs::xpc_helpers::get_str(*m, "type") == "terminate") std::_Exit(0);
    }
    shim_note("broker gone");
  }
}
