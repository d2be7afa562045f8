// The diagnostics credentials in the desktop's real keyring: GNOME Keyring's
// secret service on a private session bus, its login keyring in a temporary
// home. What the window stores when the person signs in is what a later
// diagnostics run reads back, replaced and not doubled by a second sign-in,
// kept apart from another window's, and gone after the run's clean-up.
// Without gnome-keyring-daemon or dbus-daemon the test is skipped (failed in
// CI).
#include <gtest/gtest.h>

#include <glib.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "diagnostics/model/diagnostics_controller.hpp"
#include "platform/secret_store.hpp"
#include "support/peer_skip.hpp"

namespace {

using namespace zul::viewer;

// A private session bus with the keyring daemon on it, for the whole run
// (libsecret keeps its first connection to the service).
class KeyringBus : public ::testing::Environment {
 public:
  static bool ready() { return ready_; }
  static const std::string &why() { return why_; }

  void SetUp() override {
    home_ = g_dir_make_tmp("zul-keyring-XXXXXX", nullptr);
    if (home_ == nullptr) return fail("no temporary home");
    g_setenv("HOME", home_, TRUE);
    const std::string data = std::string(home_) + "/data", runtime = std::string(home_) + "/run";
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(runtime.c_str(), 0700);
    g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
    gchar *dbus = g_find_program_in_path("dbus-daemon");
    gchar *keyring = g_find_program_in_path("gnome-keyring-daemon");
    const bool have = dbus != nullptr && keyring != nullptr;
    g_free(dbus);
    g_free(keyring);
    if (!have) return fail("no dbus-daemon or gnome-keyring-daemon (Debian dbus-daemon, gnome-keyring)");

    gchar *bus_argv[] = {const_cast<gchar *>("dbus-daemon"), const_cast<gchar *>("--session"),
                         const_cast<gchar *>("--nofork"), const_cast<gchar *>("--print-address=1"), nullptr};
    gint out = -1;
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, bus_argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &bus_, nullptr,
                                  &out, nullptr, &error))
      return fail(std::string("dbus-daemon: ") + take(error));
    std::string address;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    if (address.empty()) return fail("dbus-daemon printed no address");
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);

    // --unlock reads the login keyring's password on standard input and
    // makes that keyring (the default collection) when there is none.
    gchar *keyring_argv[] = {const_cast<gchar *>("gnome-keyring-daemon"), const_cast<gchar *>("--foreground"),
                             const_cast<gchar *>("--unlock"), const_cast<gchar *>("--components=secrets"), nullptr};
    gint in = -1;
    if (!g_spawn_async_with_pipes(nullptr, keyring_argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &keyring_,
                                  &in, nullptr, nullptr, &error))
      return fail(std::string("gnome-keyring-daemon: ") + take(error));
    const char password[] = "test-login";
    (void)!::write(in, password, sizeof password - 1);
    ::close(in);
    // Wait until the service answers with its default collection.
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      bool owned = false;
      if (bus != nullptr) {
        GVariant *r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r != nullptr) {
          gboolean b = FALSE;
          g_variant_get(r, "(b)", &b);
          owned = b != FALSE;
          g_variant_unref(r);
        }
        g_object_unref(bus);
      }
      if (owned) {
        ready_ = true;
        return;
      }
      g_usleep(20000);
    }
    fail("the keyring did not appear on the private bus");
  }

  void TearDown() override {
    for (GPid *pid : {&keyring_, &bus_}) {
      if (*pid == 0) continue;
      ::kill(*pid, SIGTERM);
      g_spawn_close_pid(*pid);
      *pid = 0;
    }
    if (home_ != nullptr) {
      gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"), home_, nullptr};
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      g_free(home_);
      home_ = nullptr;
    }
  }

 private:
  static std::string take(GError *error) {
    std::string text = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return text;
  }
  void fail(const std::string &why) { why_ = why; }

  static inline bool ready_ = false;
  static inline std::string why_;
  gchar *home_ = nullptr;
  GPid bus_ = 0, keyring_ = 0;
};

const auto *const keyring_env = ::testing::AddGlobalTestEnvironment(new KeyringBus);

TEST(DiagnosticsKeyring, CredentialsStoredAtSignInAreWhatTheRunReadsAndCleanUpRemovesThem) {
  if (!KeyringBus::ready()) ZUL_SKIP_WITHOUT_PEER(KeyringBus::why());
  auto secrets = make_libsecret_store(DiagnosticsCredentialStore::service());
  ASSERT_TRUE(secrets);
  DiagnosticsCredentialStore window_a(secrets.get(), "window-a"), window_b(secrets.get(), "window-b");

  // Before any sign-in the step fails with the status of an item not found.
  auto missing = window_a.load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Credentials not available (keychain: -25300)");

  window_a.store("ann", "first secret");
  window_a.store("ann", "second secret");  // a second sign-in replaces the item
  window_b.store("bob", "other");
  auto loaded = window_a.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded.value(), std::make_pair(std::string("ann"), std::string("second secret")));
  ASSERT_TRUE(window_b.load());
  EXPECT_EQ(window_b.load().value().first, "bob");

  // The keyring holds one item for the window, and not the password in
  // clear as its secret.
  const std::string service = DiagnosticsCredentialStore::service();
  GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(service.c_str()));
  GError *error = nullptr;
  GList *items = secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_EQ(g_list_length(items), 2u);
  for (GList *i = items; i != nullptr; i = i->next) {
    auto *item = static_cast<SecretRetrievable *>(i->data);
    SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(secret_value_get_text(value)).find("second secret"), std::string::npos);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);

  // The run's clean-up removes its window's item only.
  window_a.remove();
  auto gone = window_a.load();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Credentials not available (keychain: -25300)");
  EXPECT_TRUE(window_b.load());
  // Start-up removes every window's.
  ASSERT_TRUE(secrets->remove_all());
  EXPECT_FALSE(window_b.load());
}

}  // namespace
