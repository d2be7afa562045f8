/* A small C client of the USB daemon's control socket, for tests:
 *
 *   ivousbd-ctl-client SOCKET [--frames N] [BODY]...
 *
 * connects, sends each BODY as one frame (four upper-case hexadecimal digits
 * of length, then the body; a BODY that starts with "raw:" is sent as is,
 * without a header), then prints every frame it receives as one line,
 * "<length>:<body>", until the daemon closes the connection (it prints
 * "EOF") or nothing arrives for two seconds ("TIMEOUT"), or, with --frames, after N frames ("DONE"). Exit status 0, or 1
 * when it cannot connect (the error on standard error). */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* 1 with the bytes read, 0 at end of file, -1 on time-out, -2 when the
 * daemon reset the connection. */
static int read_all(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return 0;
    if (r < 0) return errno == ECONNRESET ? -2 : -1;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SOCKET [BODY]...\n", argv[0]);
    return 2;
  }
  /* A refused client's bodies may meet a closed socket: it still reads
   * what the daemon sent. */
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    fprintf(stderr, "connect: %s\n", strerror(errno));
    return 1;
  }
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int first = 2;
  long frames = -1;
  if (argc > 3 && strcmp(argv[2], "--frames") == 0) {
    frames = strtol(argv[3], NULL, 10);
    first = 4;
  }
  for (int i = first; i < argc; ++i) {
    const char *body = argv[i];
    if (strncmp(body, "raw:", 4) == 0) {
      if (write_all(fd, body + 4, strlen(body + 4)) != 0) break;
      continue;
    }
    char header[20];
    snprintf(header, sizeof header, "%04zX", strlen(body) & 0xFFFF);
    if (write_all(fd, header, 4) != 0 || write_all(fd, body, strlen(body)) != 0) break;
  }
  for (;;) {
    char header[5] = {0};
    int r = read_all(fd, header, 4);
    if (r == 0) {
      printf("EOF\n");
      break;
    }
    if (r < 0) {
      printf(r == -2 ? "RESET\n" : "TIMEOUT\n");
      break;
    }
    unsigned long length = strtoul(header, NULL, 16);
    char *body = malloc(length + 1);
    if (!body) return 1;
    r = read_all(fd, body, length);
    body[r > 0 ? length : 0] = '\0';
    printf("%lu:%s\n", length, body);
    free(body);
    fflush(stdout);
    if (r <= 0) {
      printf(r == 0 ? "EOF\n" : r == -2 ? "RESET\n" : "TIMEOUT\n");
      break;
    }
    if (frames > 0 && --frames == 0) {
      printf("DONE\n");
      break;
    }
  }
  close(fd);
  return 0;
}
