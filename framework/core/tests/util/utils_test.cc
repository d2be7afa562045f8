#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <zul/core/log-setup.hpp>
#include <zul/core/utf8.hpp>
#include <zul/zul-utils.h>

#include "support/temp_dir.h"
#include <zul/core/gobject.hpp>
#include "util/io_error.h"
#include "util/login_name.h"
#include "util/fips_install.h"
#include <zul/core/timezone.hpp>
#include <zul/core/empty_send_object.hpp>

namespace {

using zul::test::TempDir;

// The source object of a task that runs on a worker thread: no properties,
// no signals, held and released by the worker's task, the result read back
// on the calling thread.
TEST(EmptySendObject, SourceOfATaskRunOnAWorkerThread) {
  ZulEmptySendObject *source = zul_empty_send_object_new();
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(source), "ZulEmptySendObject");
  guint n = 0;
  g_free(g_object_class_list_properties(G_OBJECT_GET_CLASS(source), &n));
  EXPECT_EQ(n, 0u);
  guint *ids = g_signal_list_ids(ZUL_TYPE_EMPTY_SEND_OBJECT, &n);
  g_free(ids);
  EXPECT_EQ(n, 0u);

  GMainContext *ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct Seen {
    GThread *worker = nullptr;
    bool source_given = false;
    bool done = false;
  } seen;
  GTask *task = g_task_new(
      source, nullptr,
      +[](GObject *src, GAsyncResult *res, gpointer data) {
        auto *s = static_cast<Seen *>(data);
        s->source_given = src != nullptr && ZUL_IS_EMPTY_SEND_OBJECT(src);
        EXPECT_TRUE(g_task_propagate_boolean(G_TASK(res), nullptr));
        s->done = true;
      },
      &seen);
  g_task_set_task_data(task, &seen, nullptr);
  g_object_unref(source);  // the task holds it now
  g_task_run_in_thread(task, +[](GTask *t, gpointer src, gpointer data, GCancellable *) {
    EXPECT_TRUE(ZUL_IS_EMPTY_SEND_OBJECT(src));
    static_cast<Seen *>(data)->worker = g_thread_self();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
  while (!seen.done) g_main_context_iteration(ctx, TRUE);
  EXPECT_TRUE(seen.source_given);
  EXPECT_NE(seen.worker, g_thread_self());
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

TEST(LoginName, Table) {
  const struct {
    const char *login, *user, *backslash, *at;
  } cases[] = {
      {"CORP\\alice", "alice", "CORP", nullptr},
      {"alice@CORP", "alice", nullptr, "CORP"},
      {"CORP\\alice@x", "alice@x", "CORP", nullptr},
      {"alice", "alice", nullptr, nullptr},
      {"\\alice", "alice", "", nullptr},
      {"a@b@c", "a", nullptr, "b@c"},
      {"", "", nullptr, nullptr},
      {"D\\u\\v", "u\\v", "D", nullptr},
  };
  for (const auto &c : cases) {
    char *user = nullptr, *backslash = reinterpret_cast<char *>(1), *at = reinterpret_cast<char *>(1);
    zul_parse_login_name(c.login, &user, &backslash, &at);
    EXPECT_STREQ(user, c.user) << c.login;
    EXPECT_STREQ(backslash, c.backslash) << c.login;
    EXPECT_STREQ(at, c.at) << c.login;
    g_free(user);
    g_free(backslash);
    g_free(at);
  }
  char *user, *backslash, *at;
  zul_parse_login_name("a\xff@d", &user, &backslash, &at);
  EXPECT_STREQ(user, "a\xEF\xBF\xBD");
  g_free(user);
  g_free(backslash);
  g_free(at);
}

TEST(SecureMemzero, WipesAndAcceptsNull) {
  char secret[] = "hunter2";
  zul_secure_memzero(secret, sizeof secret);
  for (const char c : secret) EXPECT_EQ(c, 0);
  zul_secure_memzero(nullptr, 1234);
}

TEST(IoError, GioCodesAndContext) {
  const struct {
    int errnum;
    GIOErrorEnum code;
  } cases[] = {{ENOENT, G_IO_ERROR_NOT_FOUND},          {EPERM, G_IO_ERROR_PERMISSION_DENIED},
               {EACCES, G_IO_ERROR_PERMISSION_DENIED}, {EEXIST, G_IO_ERROR_EXISTS},
               {EINVAL, G_IO_ERROR_INVALID_ARGUMENT},  {ETIMEDOUT, G_IO_ERROR_TIMED_OUT},
               {ENOTSUP, G_IO_ERROR_NOT_SUPPORTED},    {ENOSYS, G_IO_ERROR_NOT_SUPPORTED},
               {EIO, G_IO_ERROR_FAILED},               {ENOTDIR, G_IO_ERROR_FAILED}};
  for (const auto &c : cases) {
    GError *e = zul::io_error_to_glib_with_context(zul::IoError::from_errno(c.errnum), "");
    EXPECT_TRUE(g_error_matches(e, G_IO_ERROR, c.code)) << c.errnum;
    g_error_free(e);
  }
  GError *e = zul::io_error_to_glib_with_context(zul::IoError::from_errno(ENOENT), "Opening upload");
  EXPECT_STREQ(e->message, "Opening upload: No such file or directory (os error 2)");
  g_error_free(e);
  e = zul::io_error_to_glib_with_context(
      zul::IoError::custom(zul::IoError::Kind::UnexpectedEof, "failed to fill whole buffer"), "");
  EXPECT_TRUE(g_error_matches(e, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(e->message, "failed to fill whole buffer");
  g_error_free(e);
  e = zul::io_error_to_glib_with_context(zul::IoError::custom(zul::IoError::Kind::InvalidData, "bad"), "ctx");
  EXPECT_TRUE(g_error_matches(e, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ(e->message, "ctx: bad");
  g_error_free(e);
}

class FipsInstallTest : public testing::Test {
 protected:
  // A stand-in for the openssl program that records its arguments.
  std::string fake_openssl(int status) {
    const std::string path = dir / ("openssl" + std::to_string(status));
    zul::test::write_file(path, "#!/bin/sh\necho \"$@\" > \"" + dir / "args" + "\"\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir;
};

TEST_F(FipsInstallTest, RunsOpensslWithTheArguments) {
  const std::string config = dir / "etc/ssl/fipsmodule.cnf";
  GError *error = nullptr;
  ASSERT_EQ(zul_run_ziduvud_fipsinstall(fake_openssl(0).c_str(), "/lib/fips.so", config.c_str(), &error), 0);
  EXPECT_EQ(zul::test::read_file(dir / "args"), "fipsinstall -module /lib/fips.so -out " + config + "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "etc/ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(FipsInstallTest, Failures) {
  const std::string config = dir / "fipsmodule.cnf";
  const struct {
    std::string openssl, config, message;
  } cases[] = {
      {fake_openssl(3), config, "'openssl fipsinstall' failed with: exit status: 3"},
      {dir / "missing-openssl", config, "Failed to execute 'openssl fipsinstall'"},
      {fake_openssl(0), "/", "Invalid fipsmodule.cnf path"},
      {fake_openssl(0), "", "Invalid fipsmodule.cnf path"},
  };
  for (const auto &c : cases) {
    GError *error = nullptr;
    EXPECT_EQ(zul_run_ziduvud_fipsinstall(c.openssl.c_str(), "m", c.config.c_str(), &error), -1) << c.message;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
    EXPECT_EQ(error->message, c.message);
    g_error_free(error);
  }
  EXPECT_EQ(zul_run_ziduvud_fipsinstall(fake_openssl(1).c_str(), "m", config.c_str(), nullptr), -1);
  const auto start_failure = zul::run_ziduvud_fipsinstall(dir / "missing-openssl", "m", config);
  ASSERT_TRUE(start_failure);
  EXPECT_FALSE(start_failure->cause.empty());
}

TEST(Timezone, NameFromTheEnvironment) {
  ::setenv("TZ", "Europe/Paris", 1);
  EXPECT_EQ(zul::local_timezone_in_iana(), "Europe/Paris");
  ::setenv("TZ", "America/New_York", 1);
  EXPECT_EQ(zul::local_timezone_in_iana(), "America/New_York");  // a change is seen
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xF0\x9F\x98", r},            // truncated 4-byte character
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\x80\x80", r + r},            // stray continuation bytes
      {"\xED\xA0\x80", r + r + r},    // surrogate
      {"\xC0\xAF", r + r},            // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zul::utf8_lossy(c.in), c.out);
    EXPECT_EQ(zul::utf8_valid(c.in), c.in == c.out);
  }
}

// The GObject-in-C++ pattern: C++ members in the private struct.
struct TestThingPrivate {
  std::string name = "constructed";
  std::vector<std::string> *destroyed = nullptr;
  ~TestThingPrivate() {
    if (destroyed != nullptr) destroyed->push_back(name);
  }
};

}  // namespace

using ZulTestThingPrivate = TestThingPrivate;
G_DECLARE_FINAL_TYPE(ZulTestThing, zul_test_thing, ZUL, TEST_THING, GObject)
struct _ZulTestThing {
  GObject parent_instance;
};
G_DEFINE_FINAL_TYPE_WITH_PRIVATE(ZulTestThing, zul_test_thing, G_TYPE_OBJECT)

static void zul_test_thing_init(ZulTestThing *self) {
  zul::construct_private<ZulTestThingPrivate>(zul_test_thing_get_instance_private(self));
}

static void zul_test_thing_finalize(GObject *object) {
  zul::destroy_private<ZulTestThingPrivate>(zul_test_thing_get_instance_private(ZUL_TEST_THING(object)));
  G_OBJECT_CLASS(zul_test_thing_parent_class)->finalize(object);
}

static void zul_test_thing_class_init(ZulTestThingClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = zul_test_thing_finalize;
}

namespace {

TEST(GObjectPattern, PrivateMembersAreConstructedAndDestroyed) {
  std::vector<std::string> destroyed;
  {
    zul::GObjectPtr<ZulTestThing> thing(static_cast<ZulTestThing *>(g_object_new(zul_test_thing_get_type(), nullptr)));
    auto *priv = static_cast<ZulTestThingPrivate *>(zul_test_thing_get_instance_private(thing.get()));
    EXPECT_EQ(priv->name, "constructed");
    priv->name = std::string(100, 'n');  // owns heap memory
    priv->destroyed = &destroyed;
  }
  EXPECT_EQ(destroyed, std::vector<std::string>{std::string(100, 'n')});
}

}  // namespace
