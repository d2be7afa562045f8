// ivousbd-IOUSBHost: the USB sharing daemon (a systemd service run as root),
// "install" to set its unit up and start it, -d for debug lines on standard
// output.
#include "ivo/daemon.hpp"

int main(int argc, char **argv) {
  ivo::blockDaemonSignals();
  ivo::setUpDaemonLog(argc, argv);
  ivo::DaemonEnvironment env = ivo::systemEnvironment();
  return ivo::daemonMain(argc, argv, env);
}
