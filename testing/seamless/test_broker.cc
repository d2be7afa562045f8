// zul-test-broker --socket PATH [--ready FILE] [--log FILE] [--uid N]
//
// Routes between a viewer and its shims over the seamless message socket:
// a viewer registers {"type":"register","token":T}; a shim joins with
// {"type":"join_request","child_token":C,"client_token":T}. Messages of a
// viewer that carry "child_token" go to that shim; every message of a shim
// goes to its viewer with "_verified_pid" set to the shim's pid as the
// socket reports it (whatever the shim wrote there). The join is passed on
// too. --uid drops to that user before listening (root only). --ready names
// a file written once the socket listens; --log gets one line per routing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <zul/seamless/broker.hpp>
#include <zul/seamless/xpc.hpp>

namespace zs = zul::seamless;
using zs::Message;

namespace {

std::mutex broker_mutex;
std::map<std::string, std::shared_ptr<zs::XpcClient>> broker_clients;   // viewer token -> connection
std::map<std::string, std::shared_ptr<zs::XpcClient>> broker_children;  // child token -> connection
std::map<zs::XpcClient *, std::string> broker_owner;                    // shim connection -> viewer token
std::FILE *broker_log = nullptr;

void broker_note(const std::string &line) {
  if (broker_log == nullptr) return;
  std::fprintf(broker_log, "%s\n", line.c_str());
  std::fflush(broker_log);
}

void broker_serve(std::shared_ptr<zs::XpcClient> conn) {
  const pid_t pid = conn->get_pid();
  for (;;) {
    auto m = conn->next_message();
    if (!m) break;
    if (!m->as_dictionary()) continue;
    const std::string type = zs::xpc_helpers::get_str(*m, "type").value_or("");
    std::shared_ptr<zs::XpcClient> target;
    Message out = *m;
    {
      std::lock_guard l(broker_mutex);
      if (type == "register") {
        const std::string token = zs::xpc_helpers::get_str(*m, "token").value_or("");
        broker_clients[token] = conn;
        broker_note("register " + token);
        continue;
      }
      if (type == "join_request") {
        const std::string child = zs::xpc_helpers::get_str(*m, "child_token").value_or("");
        const std::string owner = zs::xpc_helpers::get_str(*m, "client_token").value_or("");
        broker_children[child] = conn;
        broker_owner[conn.get()] = owner;
        broker_note("join " + child + " pid=" + std::to_string(pid));
      }
      if (auto it = broker_owner.find(conn.get()); it != broker_owner.end()) {
        (*out.as_dictionary())["_verified_pid"] = Message::uint64(static_cast<std::uint64_t>(pid));
        auto c = broker_clients.find(it->second);
        if (c != broker_clients.end()) target = c->second;
        broker_note("forward " + type + " pid=" + std::to_string(pid));
      } else if (auto child = zs::xpc_helpers::get_str(*m, "child_token")) {
        auto c = broker_children.find(*child);
        if (c != broker_children.end()) target = c->second;
        broker_note("route " + type + " -> " + *child + (target ? "" : " (unknown)"));
      }
    }
    if (target) target->send_message(out);
  }
  std::lock_guard l(broker_mutex);
  broker_owner.erase(conn.get());
  for (auto *table : {&broker_clients, &broker_children})
    for (auto it = table->begin(); it != table->end();)
      it = it->second == conn ? table->erase(it) : std::next(it);
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket, ready, log;
  long uid = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--socket") socket = argv[i + 1];
    else if (k == "--ready") ready = argv[i + 1];
    else if (k == "--log") log = argv[i + 1];
    else if (k == "--uid") uid = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (socket.empty()) {
    std::fprintf(stderr, "usage: zul-test-broker --socket PATH [--ready FILE] [--log FILE] [--uid N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!log.empty()) broker_log = std::fopen(log.c_str(), "a");
  if (uid >= 0 && ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
    std::perror("setresuid");
    return 1;
  }
  auto listener = zs::XpcListener::listen(socket);
  if (listener.is_err()) {
    std::fprintf(stderr, "zul-test-broker: %s\n", listener.error().c_str());
    return 1;
  }
  if (!ready.empty()) std::ofstream(ready) << ::getpid() << "\n";
  for (;;) {
    auto conn = listener.value()->accept(std::chrono::hours(1));
    if (conn) std::thread(broker_serve, std::move(conn)).detach();
  }
}
