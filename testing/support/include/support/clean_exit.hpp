// Runs a helper program that exits with work still in flight, a few times
// (what would go wrong is a race with the clean-up), and checks that each
// run ended with status 0, printed `expected` and reported no sanitizer
// finding.
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <vector>

namespace zul::testing {

inline void expect_clean_exits(const std::vector<std::string> &args, const std::string &expected, int runs = 3) {
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    std::vector<gchar *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    ASSERT_TRUE(
        g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status, &error))
        << error->message;
    const std::string output = out ? out : "";
    const std::string errors = err ? err : "";
    g_free(out);
    g_free(err);
    EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr)) << "wait status " << wait_status << "\n" << errors;
    EXPECT_EQ(output, expected) << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  }
}

}  // namespace zul::testing
