// The X11 support all of the plug-in's X access rests on: a process-wide registry of the plug-in's
// own display connections, an error handler that swallows errors on them (and passes errors on any
// other display, the host's, to the handler that was installed before), a scope guard that
// installs that handler around each piece of code that talks to X, and the one way in and out of
// the registry for a connection.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace kfx {

struct Reg {
  std::mutex mutex;              // a leaf lock: never held across an X round trip
  std::set<Display*> displays; // every connection an instance has opened and not yet closed
};

// The process registry, created on first use.
Reg& reg();

// The X error handler: 0 for an error on a registered display (swallowed); for any other display,
// what the handler that was installed before the outermost guard returns (0 when there was none).
int onError(Display* d, XErrorEvent* e);

// Opens a connection to the default display and registers it; null when no server answers.
Display* openDisplay();
// Ends a connection openDisplay gave: synchronises it under a guard while it is still registered,
// so the errors of every request made on it are swallowed, then unregisters and closes it. A null
// display is ignored.
void closeDisplay(Display* d);

// Guards nest; the outermost one on a thread installs the handler and its end restores the one
// before. Each guard covers the one connection the code under it talks to: its end synchronises
// that display (so pending errors still meet the handler), and no other. A null display is never
// synchronised.
class Guard {
 public:
  explicit Guard(Display* d);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Display* display;  // the guarded connection; null: none
};

}  // namespace kfx
