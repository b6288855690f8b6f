/* Linked into the launcher in place of the display connection: the splash thread stalls in
   it for good, as on a display that never answers. */
#include <X11/Xlib.h>
#include <unistd.h>

Display* __wrap_XOpenDisplay(const char* name) {
  (void)name;
  for (;;) pause();
}
