/* Compiled as C against the public headers and linked with
 * libZulCocoaFramework.so: checks that the C interface is usable from C.
 * The log file goes to a temporary folder that is removed at the end. */
#include <stdio.h>
#include <string.h>

#include <glib/gstdio.h>

#include <zul/zul-dirs.h>
#include <zul/zul-log.h>
#include <zul/zul-types.h>
#include <zul/zul-utils.h>
#include <zul/zul-values.h>

/* Raised by CHECK and read at the end of main to choose the exit code. */
static int failures = 0;

/* A failed check prints its own source text and lets the run go on, so one run can report several
   failures. The do/while wrapper makes the macro a single statement that takes a semicolon. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                        \
    }                                                                    \
  } while (0)

static void
check_values (void)
{
  /* One name is parsed and the other built from parts. Both must reach the representation
     "zul::audio", which equality and hash work on. */
  ZulChannelName *a = zul_channel_name_new_from_string ("zul::audio");
  ZulChannelName *b = zul_channel_name_new ("zul", "audio");
  CHECK (a != NULL && b != NULL);
  CHECK (zul_channel_name_equal (a, b));
  CHECK (zul_channel_name_hash (a) == zul_channel_name_hash (b));
  CHECK (strcmp (zul_channel_name_get_namespace (a), "zul") == 0);
  CHECK (strcmp (zul_channel_name_get_name (a), "audio") == 0);
  CHECK (zul_channel_name_is_namespace_reserved (a));
  /* After the first separator the rest is "b::c", which holds another one, so the parser refuses
     it. */
  CHECK (zul_channel_name_new_from_string ("a::b::c") == NULL);
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_CHANNEL_NAME));
  /* The extra reference is taken and dropped at once, so the count is back at 1 and the next unref
     is the last. The borrowed namespace and name texts are not used after that. */
  zul_channel_name_unref (zul_channel_name_ref (a));
  zul_channel_name_unref (a);
  zul_channel_name_unref (b);

  ZulProtocolVersion *v = zul_protocol_version_new (1, 8);
  /* A copy is a separate object, which is why both are freed below. */
  ZulProtocolVersion *w = zul_protocol_version_copy (v);
  CHECK (zul_protocol_version_is_at_least (v, 1, 8));
  CHECK (!zul_protocol_version_is_at_least (v, 1, 9));
  CHECK (zul_protocol_version_cmp (v, w) == 0);
  CHECK (zul_protocol_version_get_minor (w) == 8);
  zul_protocol_version_free (v);
  zul_protocol_version_free (w);

  ZulSoftwareInfo *info = zul_software_info_new ("N", 1, 2, 3, "Linux", "x86_64", "h");
  /* This getter returns a copy, released with g_free below. The text from to_string is borrowed
     from `info`, so it is compared before the unref and never freed. */
  char *version = zul_software_info_get_version (info);
  CHECK (strcmp (version, "1.2.3") == 0);
  CHECK (strcmp (zul_software_info_to_string (info), "N (1.2.3), System: Linux x86_64") == 0);
  CHECK (zul_software_info_get_os_family (info) == ZUL_OS_FAMILY_LINUX);
  g_free (version);
  zul_software_info_unref (info);
  /* The 7 is the length of "Linux (", a start that the uname text on Linux and the fallback text
     share. */
  CHECK (strncmp (zul_system_info_get_os (), "Linux (", 7) == 0);
  CHECK (zul_system_info_get_arch ()[0] != '\0');
  CHECK (zul_system_info_get_n_processors () >= 1);
}

static void
check_types (void)
{
  /* The class reference keeps the enum's value table alive, so it is released only after the nick
     has been compared. */
  GEnumClass *klass = g_type_class_ref (ZUL_TYPE_TRANSPORT_DATAGRAMS_SUPPORT);
  CHECK (strcmp (g_enum_get_value (klass, ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_STREAMS)->value_nick,
                 "prefer-streams") == 0);
  g_type_class_unref (klass);
  CHECK (strcmp (g_type_name (ZUL_TYPE_FEATURE_SETTING), "ZulFeatureSetting") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_SERVICE_MODE), "ZulServiceMode") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_TRANSPORT_TYPE), "ZulTransportType") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_LOG_LEVEL), "ZulLogLevel") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_ROTATION_INTERVAL), "ZulRotationInterval") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_ROTATION_SUFFIX), "ZulRotationSuffix") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_OS_FAMILY), "ZulOsFamily") == 0);

  /* The arguments are datagrams, accurate RTT, HTTP. Giving the two flags different values exposes
     a mix-up, since the struct stores them in the other order. */
  ZulTransportCapabilities *caps = zul_transport_capabilities_new (1, TRUE, FALSE);
  /* Copies through the GLib type system instead of calling the copy function directly, which also
     tests the type's registration. The copy goes back through g_boxed_free, the original through
     its own free function. */
  ZulTransportCapabilities *copy = g_boxed_copy (ZUL_TYPE_TRANSPORT_CAPABILITIES, caps);
  CHECK (zul_transport_capabilities_get_datagrams_support (copy) == ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_DATAGRAMS);
  CHECK (zul_transport_capabilities_supports_accurate_rtt (copy));
  CHECK (!zul_transport_capabilities_has_http_support (copy));
  g_boxed_free (ZUL_TYPE_TRANSPORT_CAPABILITIES, copy);
  zul_transport_capabilities_free (caps);
}

static void
check_utils (void)
{
  char *user, *backslash, *at;
  /* The C literal holds a single backslash. `at` is expected to be null, so only the other two
     texts are freed. */
  zul_parse_login_name ("CORP\\alice", &user, &backslash, &at);
  CHECK (strcmp (user, "alice") == 0 && strcmp (backslash, "CORP") == 0 && at == NULL);
  g_free (user);
  g_free (backslash);
  /* The array holds three letters and the terminator, and sizeof covers all four bytes. */
  char secret[4] = "abc";
  zul_secure_memzero (secret, sizeof secret);
  CHECK (secret[0] == 0 && secret[2] == 0);

  char *sysconf = zul_dirs_get_sysconf_dir ();
  /* The framework's folder is the one that holds the library this program
   * loaded. */
  char *library = g_build_filename (sysconf, "libZulCocoaFramework.so", NULL);
  CHECK (g_path_is_absolute (sysconf) && g_file_test (library, G_FILE_TEST_EXISTS));
  g_free (library);
  g_free (sysconf);
  char *resources = zul_apple_util_get_resource_dir ();
  CHECK (g_str_has_suffix (resources, "/share/zulviewer"));
  g_free (resources);
}

static void
check_log (const char *dir)
{
  ZulLogLevel level = ZUL_LOG_LEVEL_ERROR;
  char *escaped = zul_log_escape ("a\tb");
  CHECK (strcmp (escaped, "a b [contains control characters]") == 0);
  g_free (escaped);
  /* Must come before the setup call: with no logging configured, the query is expected to report
     failure. */
  CHECK (!zul_log_get_level (&level));
  CHECK (zul_log_setup ("c-api", dir, "debug", 10, 3, ZUL_ROTATION_SUFFIX_COUNTER, ZUL_ROTATION_INTERVAL_NONE,
                        FALSE, 1));
  CHECK (zul_log_get_level (&level) && level == ZUL_LOG_LEVEL_DEBUG);
  /* The entry without a target sets the level that zul_log_get_level reports, hence INFO although
     "display" is set to debug. */
  CHECK (zul_log_set_levels ("info,display@debug"));
  CHECK (zul_log_get_level (&level) && level == ZUL_LOG_LEVEL_INFO);
  CHECK (zul_log_set_tag ("c"));
  char *logdir = NULL;
  CHECK (zul_log_get_logdir (&logdir) && strcmp (logdir, dir) == 0);
  g_free (logdir);
  gboolean console = TRUE;
  CHECK (zul_log_get_console (&console));
  CHECK (!zul_log_init_transport_logs ());
  CHECK (!setup_console_logging ());
  g_log ("ZUL:display", G_LOG_LEVEL_DEBUG, "from C");
  /* Rotation comes last because main then looks for the rotated file "c-api.log.1" in this folder. */
  zul_log_rotate ("c-api", dir, 3, ZUL_ROTATION_SUFFIX_COUNTER);
}

static void
remove_folder (const char *dir)
{
  /* Handles a flat folder only: entries are removed one by one without descending. If the folder
     cannot be opened, `d` is null and the loop is skipped. */
  GDir *d = g_dir_open (dir, 0, NULL);
  const char *name;
  while (d != NULL && (name = g_dir_read_name (d)) != NULL)
    {
      char *path = g_build_filename (dir, name, NULL);
      g_remove (path);
      g_free (path);
    }
  if (d != NULL)
    g_dir_close (d);
  /* rmdir removes only an empty folder, so this has to follow the loop. */
  g_rmdir (dir);
}

int
main (void)
{
  /* GLib replaces the six X characters to get a unique folder name. The returned path is owned
     here and freed at the end. */
  char *dir = g_dir_make_tmp ("zul-c-api-XXXXXX", NULL);
  if (dir == NULL)
    return 2;
  check_values ();
  check_types ();
  check_utils ();
  check_log (dir);
  char *rotated = g_build_filename (dir, "c-api.log.1", NULL);
  CHECK (g_file_test (rotated, G_FILE_TEST_IS_REGULAR));
  g_free (rotated);
  remove_folder (dir);
  g_free (dir);
  if (failures == 0)
    printf ("all C interface checks passed\n");
  /* Exit code 1 means at least one check failed, while 2 above means the temporary folder could
     not be made and no check ran. */
  return failures == 0 ? 0 : 1;
}
