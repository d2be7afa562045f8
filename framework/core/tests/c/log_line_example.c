/* A small program that logs through the framework: it sets up the log file
 * <argv[1]>/example.log, prints its process and thread ids, and logs one
 * line without and one with a tag. */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zul/zul-log.h>

int
main (int argc, char **argv)
{
  if (argc < 2)
    return 2;
  if (!zul_log_setup ("example", argv[1], "info", 0, 0, ZUL_ROTATION_SUFFIX_COUNTER, ZUL_ROTATION_INTERVAL_NONE,
                      FALSE, 0))
    return 1;
  printf ("%d %ld\n", (int) getpid (), (long) syscall (SYS_gettid));
  g_log ("ZUL:display", G_LOG_LEVEL_INFO, "Connected");
  zul_log_set_tag ("s1");
  g_log ("ZUL:display", G_LOG_LEVEL_INFO, "Connected");
  return 0;
}
