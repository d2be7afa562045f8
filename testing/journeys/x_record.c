/* What an X server itself received as input, written as one JSON line per
 * event: the judge of the journeys whose two ends are both ours (the viewer
 * and the demo server's shared desktop), and of the same input sent through
 * other remote-desktop clients to their servers on an identical desktop.
 *
 *   zul-journey-x-record FILE      (DISPLAY names the X server)
 *
 * The RECORD extension hands over every device event the server handles,
 * from any client (XTest's, which is how every remote-desktop server here
 * injects) and whatever window has the focus or holds a grab; XInput 2's
 * raw events would miss XTest's absolute motions. Each line:
 *   {"event":"ready"}                         once everything is selected
 *   {"event":"key","down":true,"keycode":38,"keysym":"a","text":"a","mods":0,"group":0}
 *   {"event":"motion","x":10,"y":20,"buttons":1}   (buttons 1-5 held, a bit each)
 *   {"event":"button","down":true,"button":4,"x":10,"y":20}
 *   {"event":"selection","selection":"CLIPBOARD","owner":12582913,"targets":["TARGETS","UTF8_STRING"]}
 * A key's keysym and text are those of the server's keymap under the
 * event's own state (modifiers, group); a release is written with its
 * press's keysym (a keycode bound for one character is often unbound
 * before it goes up). Positions are the event's own. A selection's owner
 * and its targets are read each time XFixes says it changed hands (owner
 * 0: no one holds it). */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/record.h>
#include <X11/Xproto.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xkbcommon/xkbcommon.h>

static FILE *out;
static Display *dpy;
static Window root, own;

static void write_string(const char *s) {
  fputc('"', out);
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    if (*p == '"' || *p == '\\')
      fprintf(out, "\\%c", *p);
    else if (*p < 0x20)
      fprintf(out, "\\u%04x", *p);
    else
      fputc(*p, out);
  }
  fputc('"', out);
}

/* The keysym each held key went down with: its release is written with it
 * (a keycode bound for one character is often unbound before it goes up). */
static KeySym held[256];

static void pump(void);

static void key(int down, int keycode, unsigned int state) {
  /* The keymap's changes up to now first: the recorded key comes on the
   * other connection, often after the map event of the keycode bound for
   * it. */
  if (down) {
    XSync(dpy, False);
    pump();
  }
  KeySym sym = NoSymbol;
  unsigned int consumed = 0;
  if (down || held[keycode & 0xff] == NoSymbol)
    XkbLookupKeySym(dpy, (KeyCode)keycode, state, &consumed, &sym);
  else
    sym = held[keycode & 0xff];
  held[keycode & 0xff] = down ? sym : NoSymbol;
  char text[64] = "";
  /* The text a program typing under this layout shows: the keysym's
   * character, none for a dead key or a function key; Control makes no
   * letter of its own here (the keysym says which key it was). */
  if (sym != NoSymbol) xkb_keysym_to_utf8((xkb_keysym_t)sym, text, sizeof text);
  if ((unsigned char)text[0] < 0x20 || text[0] == 0x7f) text[0] = '\0';
  const char *name = sym != NoSymbol ? XKeysymToString(sym) : NULL;
  char hex[16];
  if (name == NULL) {
    snprintf(hex, sizeof hex, "0x%lx", (unsigned long)sym);
    name = hex;
  }
  fprintf(out, "{\"event\":\"key\",\"down\":%s,\"keycode\":%d,\"keysym\":", down ? "true" : "false", keycode);
  write_string(name);
  fprintf(out, ",\"text\":");
  write_string(text);
  fprintf(out, ",\"mods\":%u,\"group\":%u}\n", state & 0xff, (state >> 13) & 3);
}

static void targets_of(Atom selection, Window owner) {
  char *name = XGetAtomName(dpy, selection);
  fprintf(out, "{\"event\":\"selection\",\"selection\":");
  write_string(name);
  XFree(name);
  fprintf(out, ",\"owner\":%lu,\"targets\":[", (unsigned long)owner);
  if (owner != None) {
    Atom targets = XInternAtom(dpy, "TARGETS", False), prop = XInternAtom(dpy, "ZUL_X_RECORD", False);
    XConvertSelection(dpy, selection, targets, prop, own, CurrentTime);
    XEvent e;
    /* The owner's answer, or none within two seconds (the line is written
     * with no targets then). */
    for (int waited = 0; waited < 200; ++waited) {
      if (XCheckTypedWindowEvent(dpy, own, SelectionNotify, &e)) {
        if (e.xselection.property != None) {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char *data = NULL;
          if (XGetWindowProperty(dpy, own, prop, 0, 4096, True, AnyPropertyType, &type, &format, &n, &after,
                                 &data) == Success &&
              format == 32) {
            const Atom *atoms = (const Atom *)data;
            for (unsigned long i = 0; i < n; ++i) {
              char *t = XGetAtomName(dpy, atoms[i]);
              if (i) fputc(',', out);
              write_string(t ? t : "");
              if (t) XFree(t);
            }
          }
          if (data) XFree(data);
        }
        break;
      }
      XFlush(dpy);
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
  }
  fprintf(out, "]}\n");
}

static int xkb_event, fixes_event;

/* The events of the main connection: the keymap's changes, the selections'. */
static void pump(void) {
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == xkb_event && ((const XkbEvent *)&e)->any.xkb_type == XkbMapNotify) {
      XkbRefreshKeyboardMapping((XkbMapNotifyEvent *)&e);
    } else if (e.type == fixes_event + XFixesSelectionNotify) {
      const XFixesSelectionNotifyEvent *s = (const XFixesSelectionNotifyEvent *)&e;
      targets_of(s->selection, s->subtype == XFixesSetSelectionOwnerNotify ? s->owner : None);
      fflush(out);
    }
  }
}

/* One intercepted device event, as the server handled it. */
static void recorded(XPointer closure, XRecordInterceptData *d) {
  (void)closure;
  if (d->category == XRecordFromServer && d->data_len * 4 >= sizeof(xEvent)) {
    const xEvent *e = (const xEvent *)d->data;
    const int type = e->u.u.type & 0x7f;
    const int x = e->u.keyButtonPointer.rootX, y = e->u.keyButtonPointer.rootY;
    const unsigned int state = e->u.keyButtonPointer.state;
    switch (type) {
      case KeyPress:
      case KeyRelease: key(type == KeyPress, e->u.u.detail, state); break;
      case ButtonPress:
      case ButtonRelease:
        fprintf(out, "{\"event\":\"button\",\"down\":%s,\"button\":%d,\"x\":%d,\"y\":%d}\n",
                type == ButtonPress ? "true" : "false", e->u.u.detail, x, y);
        break;
      case MotionNotify:
        fprintf(out, "{\"event\":\"motion\",\"x\":%d,\"y\":%d,\"buttons\":%u}\n", x, y, state >> 8 & 0x1f);
        break;
    }
    fflush(out);
  }
  XRecordFreeData(d);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE (DISPLAY names the X server)\n", argv[0]);
    return 2;
  }
  out = fopen(argv[1], "w");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  int xkb_error, major = XkbMajorVersion, minor = XkbMinorVersion, reason;
  dpy = XkbOpenDisplay(NULL, &xkb_event, &xkb_error, &major, &minor, &reason);
  Display *data = XOpenDisplay(NULL);
  if (!dpy || !data) {
    fprintf(stderr, "cannot open the display %s (XKB: %d)\n", getenv("DISPLAY") ? getenv("DISPLAY") : "", reason);
    return 1;
  }
  int record_major, record_minor;
  if (!XRecordQueryVersion(dpy, &record_major, &record_minor)) {
    fprintf(stderr, "the X server has no RECORD extension\n");
    return 1;
  }
  int fixes_error;
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
    fprintf(stderr, "the X server has no XFixes\n");
    return 1;
  }
  root = DefaultRootWindow(dpy);
  own = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  /* The keymap as it changes: a keycode bound for a moment is read as it
   * is then (XKB's map events refresh Xlib's copy). */
  XkbSelectEvents(dpy, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);

  const char *selections[] = {"CLIPBOARD", "PRIMARY"};
  for (int i = 0; i < 2; ++i)
    XFixesSelectSelectionInput(dpy, root, XInternAtom(dpy, selections[i], False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);

  /* Every client's device events, keys to motions, as the server handles
   * them (XTest's among them). */
  XRecordClientSpec clients = XRecordAllClients;
  XRecordRange *range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = MotionNotify;
  XRecordContext context = XRecordCreateContext(dpy, 0, &clients, 1, &range, 1);
  XSync(dpy, False);
  if (!context || !XRecordEnableContextAsync(data, context, recorded, NULL)) {
    fprintf(stderr, "the X server did not record its device events\n");
    return 1;
  }
  fprintf(out, "{\"event\":\"ready\"}\n");
  fflush(out);

  struct pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {ConnectionNumber(data), POLLIN, 0}};
  for (;;) {
    XRecordProcessReplies(data);
    pump();
    /* The server keeps what it recorded until it next flushes its output
     * to a client: a round trip of ours, when nothing came for a tenth of a
     * second, flushes the last events of a burst (they stayed there until
     * something else happened on the display). */
    if (poll(fds, 2, 100) == 0) XSync(dpy, False);
  }
}
