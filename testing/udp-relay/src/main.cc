// zul-udp-relay: the loopback relay as a program for tests with real peers.
//
//   zul-udp-relay --server PORT [--listen PORT] [--seed N] [--pcap FILE] [--pcap-in FILE] [--log FILE]
//                 [--[up-|down-]loss P] [--[up-|down-]burst-start P] [--[up-|down-]burst-len N]
//                 [--[up-|down-]delay-ms MS] [--[up-|down-]jitter-ms MS] [--[up-|down-]dup P]
//                 [--[up-|down-]ce P] [--[up-|down-]rate BYTES_PER_SEC] [--[up-|down-]queue BYTES]
//                 [--[up-|down-]max-size BYTES]
//
// "up" is towards the server, "down" towards the client, no prefix both.
// Prints "listening PORT" once ready; the line "rebind" on standard input
// moves the relay to a new source port towards the server, "blackout on"
// drops every datagram either way until "blackout off", "max-size N"
// drops datagrams above N bytes both ways from then on (0: the options'
// caps again); SIGINT or
// SIGTERM stops it (the pcap and the log are complete then).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "udp_relay/relay.h"

using zul::test::relay::Config;
using zul::test::relay::DirectionConfig;

namespace {
bool relay_main_set(DirectionConfig &d, const std::string &key, const char *v) {
  const double f = std::strtod(v, nullptr);
  const unsigned long long u = std::strtoull(v, nullptr, 10);
  if (key == "loss") d.loss = f;
  else if (key == "burst-start") d.burst_start = f;
  else if (key == "burst-len") d.burst_length = static_cast<uint32_t>(u);
  else if (key == "delay-ms") d.delay = quic::Duration::from_micros(static_cast<uint64_t>(f * 1000));
  else if (key == "jitter-ms") d.jitter = quic::Duration::from_micros(static_cast<uint64_t>(f * 1000));
  else if (key == "dup") d.duplicate = f;
  else if (key == "ce") d.ce_mark = f;
  else if (key == "rate") d.rate_bytes_per_sec = u;
  else if (key == "queue") d.queue_bytes = u;
  else if (key == "max-size") d.max_size = u;
  else return false;
  return true;
}
}  // namespace

int main(int argc, char **argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "zul-udp-relay: unexpected argument \"%s\"\n", a.c_str());
      return 2;
    }
    const char *v = argv[++i];
    std::string key = a.substr(2);
    if (key == "server") c.server_port = static_cast<uint16_t>(std::atoi(v));
    else if (key == "listen") c.listen_port = static_cast<uint16_t>(std::atoi(v));
    else if (key == "seed") c.seed = std::strtoull(v, nullptr, 10);
    else if (key == "pcap") c.pcap_path = v;
    else if (key == "pcap-in") c.pcap_in_path = v;
    else if (key == "log") c.log_path = v;
    else if (key.rfind("up-", 0) == 0 ? relay_main_set(c.to_server, key.substr(3), v)
             : key.rfind("down-", 0) == 0 ? relay_main_set(c.to_client, key.substr(5), v)
                                          : (relay_main_set(c.to_server, key, v) && relay_main_set(c.to_client, key, v))) {
    } else {
      std::fprintf(stderr, "zul-udp-relay: unknown option \"%s\"\n", a.c_str());
      return 2;
    }
  }
  if (c.server_port == 0) {
    std::fprintf(stderr, "zul-udp-relay: --server PORT is required\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  zul::test::relay::Relay relay(c);
  std::string error;
  if (!relay.open(error)) {
    std::fprintf(stderr, "zul-udp-relay: %s\n", error.c_str());
    return 1;
  }
  relay.start();
  std::printf("listening %u\n", relay.port());
  std::fflush(stdout);
  std::thread commands([&relay] {
    std::string line;
    while (std::getline(std::cin, line))
      if (line == "rebind") relay.rebind();
      else if (line == "blackout on") relay.set_blackout(true);
      else if (line == "blackout off") relay.set_blackout(false);
      else if (line.rfind("max-size ", 0) == 0) relay.set_max_size(std::strtoull(line.c_str() + 9, nullptr, 10));
  });
  commands.detach();
  int sig = 0;
  sigwait(&set, &sig);
  relay.stop();
  for (int d = 0; d < 2; ++d) {
    const auto s = relay.stats(d);
    std::fprintf(stderr, "%s: received %llu forwarded %llu lost %llu duplicated %llu queue-drops %llu too-large %llu ce %llu\n",
                 d == 0 ? "to-server" : "to-client", (unsigned long long)s.received, (unsigned long long)s.forwarded,
                 (unsigned long long)s.lost, (unsigned long long)s.duplicated, (unsigned long long)s.queue_drops,
                 (unsigned long long)s.too_large, (unsigned long long)s.ce_marked);
  }
  return 0;
}
