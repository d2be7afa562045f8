#include <zul/core/transport-log-seam.hpp>

#include <atomic>

namespace zul::log {

namespace {

// Stand-in until the transport provides its subscriber: it keeps only the
// rule that one subscriber is installed per process.
class StandInInstaller final : public TransportLogInstaller {
 public:
  bool install(bool, std::string &error) override {
    if (installed_.exchange(true)) {
      error = "cannot install subscriber in global context another one already set";
      return false;
    }
    return true;
  }

 private:
  std::atomic<bool> installed_{false};
};

StandInInstaller g_stand_in;
std::atomic<TransportLogInstaller *> g_installer{nullptr};

}  // namespace

void set_transport_log_installer(TransportLogInstaller *installer) noexcept { g_installer.store(installer); }

bool init_transport_logging(bool buffered, std::string &error) {
  TransportLogInstaller *installer = g_installer.load();
  return (installer != nullptr ? installer : &g_stand_in)->install(buffered, error);
}

}  // namespace zul::log
