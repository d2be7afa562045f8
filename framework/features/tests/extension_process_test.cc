// Extension programs on real pipes: the environment they get and frames
// passing both ways.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "extensions/protocol/extension_protocol.hpp"
#include "zul/zul-extensions-extension.h"

namespace ext = zul::features::extensions;

namespace {

// Collects output until the stream ends, which happens once each holder of the pipe's write end
// has closed it. A read error (-1) stops the loop just like the end (0), so it shows up as a text
// that is too short in the caller's comparison.
std::string read_all(GInputStream *in) {
  std::string out;
  char buf[256];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(ExtensionProcess, EnvironmentOfTheChild) {
  // Set in the parent, where a child would normally inherit it. The expected "unset" therefore
  // proves that the launch removes it.
  g_setenv("ZUL_CONNECT_URL", "zul://host/?token=secret", TRUE);
  g_setenv("ZUL_LOG_DIR", "/old", TRUE);
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist; one that is set
  // but empty would print nothing. The child can thus tell the two apart.
  const char *argv[] = {"/bin/sh", "-c",
                        "printf '%s|%s|%s' \"${ZUL_LOG_DIR-unset}\" \"${ZUL_LOG_CONNECTION_TAG-unset}\" "
                        "\"${ZUL_CONNECT_URL-unset}\"",
                        nullptr};
  // The first case replaces the inherited log folder and adds a tag. In the second, an empty
  // folder leaves the inherited "/old" in place instead of blanking it, and a null tag sets no
  // variable. The connect URL is gone in both.
  struct Case {
    const char *log_dir, *tag, *expected;
  } cases[] = {{"/var/log/zul", "tag-1", "/var/log/zul|tag-1|unset"}, {"", nullptr, "/old|unset|unset"}};
  for (const auto &c : cases) {
    GSubprocess *child = nullptr;
    GOutputStream *in = nullptr;
    GInputStream *out = nullptr;
    GError *error = nullptr;
    ASSERT_TRUE(zul_extensions_launch_process_with_redirected_io(argv, &child, &in, &out, c.log_dir, c.tag, &error))
        << error->message;
    // The output is read to its end before the wait. In the other order, a child that filled the
    // pipe would block on writing while the parent waited for it to exit.
    EXPECT_EQ(read_all(out), c.expected);
    EXPECT_TRUE(g_subprocess_wait_check(child, nullptr, nullptr));
    g_object_unref(in);
    g_object_unref(out);
    g_object_unref(child);
  }
  // The environment belongs to the whole process, so values left here would reach the children of
  // later tests.
  g_unsetenv("ZUL_CONNECT_URL");
  g_unsetenv("ZUL_LOG_DIR");
}

TEST(ExtensionProcess, FramesThroughTheChildsPipes) {
  // cat answers each frame with the same bytes: what the host writes comes
  // back through its reader intact, then the closed stdin ends the child.
  const char *argv[] = {"/bin/cat", nullptr};
  GSubprocess *child = nullptr;
  GOutputStream *in = nullptr;
  GInputStream *out = nullptr;
  // The log folder, the tag and the error may each be null.
  ASSERT_TRUE(zul_extensions_launch_process_with_redirected_io(argv, &child, &in, &out, nullptr, nullptr, nullptr));
  // The messages are linked by pointers to these local variables, so they must live until
  // encode_frame has run. For a oneof, protobuf-c needs both the case number and the matching
  // pointer set.
  Zul__Extensions__GetManifestRequest get = ZUL__EXTENSIONS__GET_MANIFEST_REQUEST__INIT;
  Zul__Extensions__Request req = ZUL__EXTENSIONS__REQUEST__INIT;
  req.request_id = const_cast<char *>("7");
  req.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_GET_MANIFEST_REQUEST;
  req.get_manifest_request = &get;
  Zul__Extensions__ExtensionMessage m = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
  m.request = &req;
  const auto frame = ext::encode_frame(m);
  // The frame is a few bytes long and fits the pipe's buffer, so the whole write can finish before
  // anything is read back.
  ASSERT_TRUE(g_output_stream_write_all(in, frame.data(), frame.size(), nullptr, nullptr, nullptr));
  // cat exits when its input ends. With this stream left open, the second read below would wait
  // for ever.
  ASSERT_TRUE(g_output_stream_close(in, nullptr, nullptr));
  auto back = ext::read_frame(out, nullptr);
  ASSERT_TRUE(back.is_ok()) << back.error();
  auto decoded = ext::decode_extension_message(back.value().span());
  ASSERT_TRUE(decoded);
  EXPECT_STREQ(decoded->request->request_id, "7");
  EXPECT_EQ(decoded->request->request_case, ZUL__EXTENSIONS__REQUEST__REQUEST_GET_MANIFEST_REQUEST);
  // Once cat has exited, the end of its output arrives between frames and is reported as
  // kPipeClosed.
  auto end = ext::read_frame(out, nullptr);
  ASSERT_TRUE(end.is_err());
  EXPECT_EQ(end.error(), ext::kPipeClosed);
  EXPECT_TRUE(g_subprocess_wait_check(child, nullptr, nullptr));
  g_object_unref(in);
  g_object_unref(out);
  g_object_unref(child);
}

TEST(ExtensionProcess, SpawnFailureAndStopReasonNames) {
  const char *argv[] = {"/nonexistent/extension", nullptr};
  GSubprocess *child = nullptr;
  GOutputStream *in = nullptr;
  GError *error = nullptr;
  // A program that cannot be started makes the launch itself return false with the error set, and
  // child keeps its null value, so there is no process to wait for or release.
  EXPECT_FALSE(zul_extensions_launch_process_with_redirected_io(argv, &child, &in, nullptr, nullptr, nullptr, &error));
  ASSERT_NE(error, nullptr);
  g_error_free(error);
  EXPECT_EQ(child, nullptr);

  // The enum values looked up below belong to this class, so the reference is held until the last
  // comparison is done.
  GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_EXTENSIONS_EXTENSION_STOP_REASON));
  EXPECT_STREQ(g_type_name(ZUL_TYPE_EXTENSIONS_EXTENSION_STOP_REASON), "ZulExtensionsExtensionStopReason");
  // The nick is the short form in lower case with hyphens, while the value name checked next is
  // the full C constant.
  EXPECT_STREQ(g_enum_get_value(klass, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_ERRORS)->value_nick,
               "too-many-errors");
  EXPECT_STREQ(g_enum_get_value(klass, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR)->value_name,
               "ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR");
  g_type_class_unref(klass);
}
