// The process exits while QUIC connections open and close on the runtime's
// workers: the shared runtime stops first and nothing a worker still uses
// (the QUIC library's formatter, keys and suite list) is destroyed before,
// so the exit is clean (status 0 and, under ThreadSanitizer, no race with
// the static destructors).
#include <gtest/gtest.h>
#include <glib.h>

#include <string>

namespace {

TEST(QuicProcessExit, WithConnectionsOpeningAndClosingIsClean) {
  // A few runs: what would go wrong is a race with the clean-up.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    gchar *argv[] = {const_cast<gchar *>(WUK_QUIC_EXIT_HELPER), nullptr};
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status, &error))
        << error->message;
    const std::string output = out ? out : "";
    const std::string errors = err ? err : "";
    g_free(out);
    g_free(err);
    EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr)) << "wait status " << wait_status << "\n" << errors;
    EXPECT_EQ(output, "connections open\n") << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  }
}

}  // namespace
