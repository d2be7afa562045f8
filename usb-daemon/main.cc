// ivousbd-IOUSBHost: the USB sharing daemon (a systemd service run as root),
// "install" to set its unit up and start it, -d for debug lines on standard
// output.
#include <string>
#include <vector>

#include "ivo/daemon.hpp"

int main(int argc, char **argv) {
  // A mistyped command line is answered before anything starts: it ran
  // the service ("--help", "instal") or reset the device at 0x0 ("reset 1234").
  std::vector<std::string> words;
  if (int status = ivo::checkDaemonCommandLine(argc, argv, words); status >= 0) return status;
  std::vector<char *> args;
  for (std::string &w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const int count = static_cast<int>(words.size());
  ivo::blockDaemonSignals();
  ivo::setUpDaemonLog(count, args.data());
  ivo::DaemonEnvironment env = ivo::systemEnvironment();
  return ivo::daemonMain(count, args.data(), env);
}
