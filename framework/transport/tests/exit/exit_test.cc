// The process exits while TLS and WebSocket streams are open and busy: the
// shared runtime stops first (its workers joined, its tasks dropped) and
// the libraries clean up after it, so the exit is clean (status 0 and, in
// the sanitizer stage, no use after free).
#include <gtest/gtest.h>
#include <glib.h>

#include <string>

#include "common/localhost_cert.h"

namespace {

TEST(ProcessExit, WithTlsAndWebSocketStreamsOpenIsClean) {
  const std::string dir = wuk::test::localhost_cert_dir();
  // A few runs: what would go wrong is a race with the clean-up.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    gchar *argv[] = {const_cast<gchar *>(WUK_EXIT_HELPER), const_cast<gchar *>(dir.c_str()), nullptr};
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
    EXPECT_EQ(output, "streams open\n") << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  }
}

}  // namespace
