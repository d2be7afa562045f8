/* The console prompt of the key envelope: reads a pass phrase from the
 * controlling terminal with echo off (standard input and standard error when
 * there is none, or when the environment variable
 * QUZLC_CONSOLE_NO_TTY_DETECT is set), catching signals during the read so
 * that the terminal is always restored. Every function but the two lock
 * functions must be called with the console lock held. */
#ifndef QUZLC_CONSOLE_H
#define QUZLC_CONSOLE_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

/* Reasons of library 9 pushed here. */
#define PEM_R_PROBLEMS_GETTING_PASSWORD 115

QUZLC_EXPORT void ziduvud_console_acquire_mutex(void);
QUZLC_EXPORT void ziduvud_console_release_mutex(void);
/* 1 when the console is ready, 0 on failure. */
QUZLC_EXPORT int ziduvud_console_open(void);
QUZLC_EXPORT int ziduvud_console_close(void);
QUZLC_EXPORT int ziduvud_console_write(const char *str);
/* One line into buf (at most size - 1 bytes, the rest of a longer line is
 * consumed): 0 on success, -1 on failure or a length outside
 * [min_length, 1024], -2 when interrupted by SIGINT. */
QUZLC_EXPORT int ziduvud_console_read(char *buf, int min_length, int size, int echo);

QUZLC_END_DECLS

#endif /* QUZLC_CONSOLE_H */
