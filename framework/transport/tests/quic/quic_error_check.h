// One check for the QUIC transport's error types: the text an error shows,
// and the GError it becomes at the C edge (domain, code and the same text).
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <string>

namespace wuk::quic::test {

template <class Error>
void expect_quic_error(const Error &error, const std::string &text, GQuark domain, int code) {
  EXPECT_EQ(error.display(), text);
  GError *e = error.into_glib_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->domain, domain);
  EXPECT_EQ(e->code, code);
  EXPECT_STREQ(e->message, text.c_str());
  g_error_free(e);
}

}  // namespace wuk::quic::test
