// The access layer on pcsclite against a real pcscd with the virtual reader
// driver (vsmartcard-vpcd: readers without cards until a card script
// connects). When no pcscd answers, the test starts `pcscd --foreground`
// itself and stops it at the end; without pcscd it is skipped.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include "pcsc_backend.hpp"
#include "scard_winpnp.hpp"

namespace {

namespace sc = zul::features::smartcard;
using ::testing::Contains;
using ::testing::StartsWith;

constexpr std::uint32_t kPcscdTestEmpty = 0x0010;  // SCARD_STATE_EMPTY

class PcscdPeer {
 public:
  PcscdPeer() {
    api_ = sc::pcsclite_api();
    if (answers()) return;
    gchar *path = g_find_program_in_path("pcscd");
    if (!path) {
      gchar *sbin = g_strdup("/usr/sbin/pcscd");
      if (g_file_test(sbin, G_FILE_TEST_IS_EXECUTABLE)) path = sbin;
      else g_free(sbin);
    }
    if (!path) return;
    gchar *argv[] = {path, const_cast<gchar *>("--foreground"), nullptr};
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &error)) {
      g_clear_error(&error);
      pid_ = 0;
    }
    g_free(path);
    // pcscd answers once its socket is up: poll for it, bounded.
    for (int i = 0; i < 200 && pid_ && !answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~PcscdPeer() {
    if (pid_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  bool answers() {
    auto ctx = sc::Context::establish(api_, sc::kScopeSystem);
    return ctx.is_ok();
  }
  std::shared_ptr<sc::PcscApi> api_;
  GPid pid_ = 0;
};

TEST(SmartcardPcscd, ReadersWaitsCancelAndAnEmptySlot) {
  PcscdPeer peer;
  if (!peer.answers()) GTEST_SKIP() << "no pcscd (Debian: pcscd, vsmartcard-vpcd)";
  auto ctx = sc::Context::establish(peer.api_, sc::kScopeSystem);
  ASSERT_TRUE(ctx.is_ok());
  // pcsclite handles are 32-bit values carried in a long.
  EXPECT_NE(ctx.value().handle(), 0);

  auto readers = ctx.value().list_readers();
  ASSERT_TRUE(readers.is_ok()) << sc::rv_to_string(readers.error());
  if (readers.value().empty()) GTEST_SKIP() << "pcscd has no readers (Debian: vsmartcard-vpcd)";
  EXPECT_THAT(readers.value(), Contains(StartsWith("Virtual PCD")));
  const std::string reader = readers.value().front();

  // The reader's present state, then a wait for a change that never comes,
  // ended by a cancel from another thread.
  std::vector<sc::ReaderState> states = {{reader, 0, 0, {}}};
  ASSERT_EQ(ctx.value().get_status_change(0, states), sc::rv::kSuccess);
  EXPECT_TRUE(states[0].event_state & kPcscdTestEmpty) << states[0].event_state;
  states[0].current_state = states[0].event_state & ~0x0002u;  // without SCARD_STATE_CHANGED
  auto waiter = std::async(std::launch::async, [&] { return ctx.value().get_status_change(std::nullopt, states); });
  // A cancel before the wait has begun ends nothing: repeat it until the
  // wait returns (bounded).
  std::future_status done = std::future_status::timeout;
  for (int i = 0; i < 500 && done != std::future_status::ready; ++i) {
    (void)ctx.value().cancel();
    done = waiter.wait_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(done, std::future_status::ready);
  EXPECT_EQ(waiter.get(), sc::rv::kCancelled);

  // No card in the slot: the probe fails at the connection.
  auto probe = sc::scard_winpnp::identify_card_thread(peer.api_, reader);
  ASSERT_TRUE(probe.is_err());
  EXPECT_THAT(probe.error(), StartsWith("Failed to connect to card: 0x80100"));
  auto connected = sc::pcsc_backend::connect(*peer.api_, ctx.value().handle(), reader,
                                             sc::kShareShared, 3);
  ASSERT_TRUE(connected.is_err());
  EXPECT_EQ(connected.error(), 0x8010000Cu);  // SCARD_E_NO_SMARTCARD
}

}  // namespace
