// What the USB manager's tests share: a clock the test drives, the daemon's
// simulator (testing/usb's ivousbd-sim) with a script of simulated devices
// in a private socket directory ($ZUL_USB_DAEMON_DIR), and its request
// packets.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <zul/features/usb_manager.hpp>

#include "support/temp_dir.h"

namespace usb_test {

// Timers fire only when the test says so; the clock moves by their delay.
class TestClock final : public zul::features::usb_manager::Clock {
 public:
  struct Timer {
    std::uint64_t id;
    std::chrono::milliseconds delay;
    std::function<void()> fire;
  };
  std::int64_t now_us() override { return now; }
  std::uint64_t start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
    armed.push_back({next, delay, std::move(fire)});
    delays.push_back(delay);
    return next++;
  }
  void cancel_timer(std::uint64_t id) override {
    std::erase_if(armed, [&](const Timer &t) { return t.id == id; });
  }
  // Fires the oldest armed timer; false when none is armed.
  bool fire() {
    if (armed.empty()) return false;
    Timer t = std::move(armed.front());
    armed.pop_front();
    now += std::chrono::duration_cast<std::chrono::microseconds>(t.delay).count();
    t.fire();
    return true;
  }
  std::int64_t now = 1'000'000'000;
  std::deque<Timer> armed;
  std::vector<std::chrono::milliseconds> delays;

 private:
  std::uint64_t next = 1;
};

// A flash drive (mass storage on a RAM disk), a keyboard and a hub.
inline constexpr const char *kStickAndKeyboard = R"(device 1-1 ports=4
  device vid=0x05e3 pid=0x0608 class=9 product="USB2.0 Hub"
  config
  interface 0 class=9 function=loopback
end
device 1-1.2
  device vid=0x0781 pid=0x5567 product="Cruzer Blade" manufacturer="SanDisk" serial="4C53"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=4096 blocksize=512
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
device 2-1
  device vid=0x046d pid=0xc31c product="Keyboard"
  config
  interface 0 class=3 subclass=1 protocol=1 function=keyboard
  endpoint 0x81 interrupt maxpacket=8 interval=10
end
)";

// n loopback devices at 4-1 .. 4-n (vendor 0x1234, product 1000 + i).
inline std::string loopback_devices(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += "device 4-" + std::to_string(i) + "\n  device vid=0x1234 pid=" + std::to_string(1000 + i) + " product=\"Dev" +
         std::to_string(i) + "\"\n  config\n  interface 0 class=0xff function=loopback\n  endpoint 0x81 bulk\n"
         "  endpoint 0x01 bulk\nend\n";
  return s;
}

// The simulator in `root`/run, sockets reachable by this uid.
class Simulator {
 public:
  explicit Simulator(const std::string &root) : root_(root) {}
  ~Simulator() { stop(); }
  static bool available() { return g_file_test(ZUL_USB_SIM, G_FILE_TEST_IS_EXECUTABLE); }
  bool start(const std::string &script) {
    const std::string file = root_ + "/devices.sim";
    g_file_set_contents(file.c_str(), script.c_str(), -1, nullptr);
    ++passes_;
    GError *error = nullptr;
    process_ = g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                &error, ZUL_USB_SIM, "--socket-dir", (root_ + "/run").c_str(), "--state-dir",
                                (root_ + "/state").c_str(), "--console-user", std::to_string(::geteuid()).c_str(),
                                "--notify-file", (root_ + "/notify").c_str(), "--sim-devices", file.c_str(), nullptr);
    if (process_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      gchar *text = nullptr;
      if (g_file_get_contents((root_ + "/notify").c_str(), &text, nullptr, nullptr)) {
        int count = 0;
        for (const char *at = text; (at = std::strstr(at, "READY=1")) != nullptr; ++at) ++count;
        g_free(text);
        if (count >= passes_) return true;
      }
      g_usleep(5000);
    }
    ADD_FAILURE() << "the simulator did not get ready";
    return false;
  }
  void signal(int sig) {
    if (process_ != nullptr) g_subprocess_send_signal(process_, sig);
  }
  // Stops the process and waits until every thread of it has stopped.
  bool pause() {
    if (process_ == nullptr) return false;
    g_subprocess_send_signal(process_, SIGSTOP);
    const std::string tasks = std::string("/proc/") + g_subprocess_get_identifier(process_) + "/task";
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      bool all = true;
      GDir *dir = g_dir_open(tasks.c_str(), 0, nullptr);
      if (dir == nullptr) return false;
      while (const char *task = g_dir_read_name(dir)) {
        gchar *stat = nullptr;
        if (!g_file_get_contents((tasks + "/" + task + "/stat").c_str(), &stat, nullptr, nullptr)) continue;
        const char *close = std::strrchr(stat, ')');
        if (close == nullptr || close[1] == '\0' || close[2] != 'T') all = false;
        g_free(stat);
      }
      g_dir_close(dir);
      if (all) return true;
      g_usleep(1000);
    }
    return false;
  }
  void kill() {
    if (process_ == nullptr) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_clear_object(&process_);
  }
  void stop() {
    if (process_ == nullptr) return;
    g_subprocess_send_signal(process_, SIGTERM);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_clear_object(&process_);
  }

 private:
  std::string root_;
  GSubprocess *process_ = nullptr;
  int passes_ = 0;
};

inline std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// A 96-byte request packet with its irp number: a plug-and-play request,
// which the daemon's side answers with the packet itself for a device it
// has open.
inline std::vector<std::uint8_t> pnp_packet(std::uint32_t irp) {
  std::vector<std::uint8_t> p(96, 0);
  const auto size = le32(96);
  std::copy(size.begin(), size.end(), p.begin());
  std::copy(size.begin(), size.end(), p.begin() + 4);
  const auto n = le32(irp);
  std::copy(n.begin(), n.end(), p.begin() + 20);
  p[48] = 0x1B;
  return p;
}

}  // namespace usb_test
