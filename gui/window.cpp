// The editor's X11 window and its event pump, and the X error guard every piece of X code runs
// under.
//
// The editor has no thread of its own: the host timer calls pump() about every 33 ms on the host's
// main thread, with the instance's editor lock held. pump() drains the window's pending events
// into edits and redraws only when the picture changed (the change signature differs, or an event
// asked for a redraw).
//
// Errors: each open editor has a display connection of its own, registered in kfx::reg() from
// create to destroy. Errors on those connections are swallowed (the failed request simply has no
// effect); errors on any other display, such as the host's, go to the handler that was in force
// before the outermost guard.
#include <X11/Xlib.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>

#include "gui/kfx.h"
#include "gui/panel.h"

namespace kfx {

namespace {

using Handler = int (*)(Display*, XErrorEvent*);

// Per-thread guard state: guards on different threads do not interfere.
thread_local Handler savedHandler = nullptr;  // in force before the outermost guard; never onError
thread_local int depth = 0;                   // live guards on this thread

void addDisplay(Display* d) {
  Reg& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.displays.insert(d);
}

void removeDisplay(Display* d) {
  Reg& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.displays.erase(d);
}

}  // namespace

Reg& reg() {
  static Reg r;
  return r;
}

Display* openDisplay() {
  Display* d = XOpenDisplay(nullptr);
  if (d) addDisplay(d);
  return d;
}

void closeDisplay(Display* d) {
  if (!d) return;
  {
    // The guard's end synchronises d: requests still on their way (on a window the server already
    // destroyed with the host's) fail there, while the connection is ours. XCloseDisplay would
    // flush them after it is no longer registered, and their errors would reach the host's
    // handler, by default Xlib's, which exits.
    const Guard flush(d);
  }
  removeDisplay(d);
  XCloseDisplay(d);
}

int onError(Display* d, XErrorEvent* e) {
  Reg& r = reg();
  bool ours;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    ours = r.displays.count(d) != 0;
  }
  if (ours) return 0;
  if (savedHandler && savedHandler != onError) return savedHandler(d, e);
  return 0;
}

Guard::Guard(Display* d) : display(d) {
  if (depth == 0) {
    Handler before = XSetErrorHandler(onError);
    savedHandler = before == onError ? nullptr : before;
  }
  ++depth;
}

Guard::~Guard() {
  // Errors still in flight on the guarded connection meet onError while it is in force. Only that
  // connection: another instance's is synchronised by its own guards, at no cost to this one.
  if (display) XSync(display, False);
  if (--depth != 0) return;
  Handler replaced = XSetErrorHandler(savedHandler);
  // A handler another component installed during the guard stays in force.
  if (replaced != onError) XSetErrorHandler(replaced);
  savedHandler = nullptr;
}

}  // namespace kfx

namespace q3gui {

namespace {

// ButtonPress, ButtonRelease, LeaveWindow, PointerMotion, Exposure and StructureNotify.
constexpr long EVENT_MASK = ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask;
static_assert(EVENT_MASK == 163948);

// A double click: the second press on the same knob within this time, s.
constexpr double DOUBLE_CLICK_S = 0.35;
// Wheel step, knob positions.
constexpr double WHEEL_STEP = 0.2;
// Drag gains: positions per pixel are these over the unit size in pixels (a full sweep of 10
// positions over 250 panel units, or 200 lower units for the lower knobs).
constexpr double DRAG_PANEL = 0.04;
constexpr double DRAG_LOWER = 0.05;

// The parameter a knob identifier edits: its KPARAM for a panel knob, 15 and 17 for INPUT and
// OUTPUT.
int knobParam(int knob) {
  if (knob == KNOB_INPUT) return 15;
  if (knob >= 0 && knob < 15) return KPARAM[knob];
  return 17;
}

double defaultPos(int knob) {
  if (knob == KNOB_INPUT) return INPUT_DEFAULT_POS;
  if (knob == KNOB_OUTPUT) return OUTPUT_DEFAULT_POS;
  return PANEL_DEFAULT_POS;
}

}  // namespace

void Gui::createWindow(Display* dpy, unsigned long parent, int w, int h) {
  // A drag in the old window ends with it: the release will never reach the new one.
  endDrag();
  if (window) destroyWindow();
  width = w;
  height = h;
  display = dpy;
  parentWindow = parent;
  const int screen = DefaultScreen(dpy);
  const Window under = parent ? parent : RootWindow(dpy, screen);
  // The window and its surface share the screen's default visual, whatever the parent's (a
  // compositing host may give a 32-bit ARGB parent). A window of another depth than its parent
  // cannot copy the parent's colormap or border, so it names a colormap and a border pixel of its own.
  Visual* const visual = DefaultVisual(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;
  attrs.border_pixel = 0;
  attrs.colormap = DefaultColormap(dpy, screen);
  attrs.event_mask = EVENT_MASK;
  window = XCreateWindow(dpy, under, 0, 0, static_cast<unsigned>(std::max(1, w)),
                         static_cast<unsigned>(std::max(1, h)), 0, DefaultDepth(dpy, screen), InputOutput,
                         visual, CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &attrs);
  windowSurface = cairo_xlib_surface_create(dpy, window, visual, std::max(1, w), std::max(1, h));
  if (!panelImage) decodePanel();
}

void Gui::resize(int w, int h) {
  if (!window) return;
  width = w;
  height = h;
  if (!windowSurface) return;
  XResizeWindow(display, window, static_cast<unsigned>(std::max(1, w)), static_cast<unsigned>(std::max(1, h)));
  cairo_xlib_surface_set_size(windowSurface, std::max(1, w), std::max(1, h));
  present();
}

void Gui::show() {
  if (window && windowSurface) {
    XMapWindow(display, window);
    XFlush(display);
  }
  if (windowSurface) present();
}

void Gui::hide() {
  // The unmapped window loses the pointer grab, and the release goes elsewhere.
  endDrag();
  if (!window) return;
  XUnmapWindow(display, window);
  XFlush(display);
}

bool Gui::endDrag() {
  if (dragKnob < 0) return false;
  const int knob = dragKnob;
  dragKnob = -1;
  if (editGesture) editGesture(knobParam(knob), false);
  return true;
}

void Gui::destroyWindow() {
  if (windowSurface) {
    cairo_surface_destroy(windowSurface);
    windowSurface = nullptr;
  }
  if (panelCache) {
    cairo_surface_destroy(panelCache);
    panelCache = nullptr;
    panelCacheScale = 0.0;
  }
  if (frameImage) {
    cairo_surface_destroy(frameImage);
    frameImage = nullptr;
  }
  if (window && display) XDestroyWindow(display, window);
  window = 0;
}

void Gui::present() {
  if (!windowSurface) return;
  const int w = std::max(1, width), h = std::max(1, height);
  if (frameImage && (cairo_image_surface_get_width(frameImage) != w || cairo_image_surface_get_height(frameImage) != h)) {
    cairo_surface_destroy(frameImage);
    frameImage = nullptr;
  }
  if (!frameImage) frameImage = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* fc = cairo_create(frameImage);
  drawTo(fc);
  cairo_destroy(fc);
  cairo_surface_flush(frameImage);
  cairo_t* cr = cairo_create(windowSurface);
  cairo_set_source_surface(cr, frameImage, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(windowSurface);
  if (display) XFlush(display);
}

void Gui::pump() {
  if (!display) return;
  bool changed = false;
  const double s = width / 2000.0;
  const double t = width / 1200.0;
  while (XPending(display)) {
    XEvent ev;
    XNextEvent(display, &ev);
    if (!window) continue;
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == window) {
      // The host destroyed our parent, and the server our window with it.
      endDrag();
      if (windowSurface) {
        cairo_surface_destroy(windowSurface);
        windowSurface = nullptr;
      }
      window = 0;
      continue;
    }
    if (ev.xany.window != window) continue;
    switch (ev.type) {
      case ButtonPress: {
        const XButtonEvent& b = ev.xbutton;
        const double x = b.x, y = b.y;
        if (b.button == Button4 || b.button == Button5) {
          const bool up = b.button == Button4;
          int half = -1;
          if (const int k = hitKnob(x, y); k >= 0) {
            setKnob(k, knobVal(k) + (up ? WHEEL_STEP : -WHEEL_STEP));
          } else if (const int p = hitSwitch(x, y, half); p >= 0) {
            moveSwitch(p, up ? -1 : +1);
          }
          changed = true;
          break;
        }
        if (b.button != Button1) break;
        const double now = b.time / 1000.0;
        // The input reference text under the INPUT knob, in lower units.
        const double X = x / t, Y = (y - 240.0 * s) / t;
        if (std::fabs(X - 1020.0) < 85.0 && Y > 136.0 && Y < 154.0) {
          if (getParam(19) > 0.5) {
            setParam(19, 0.0);
          } else if (resetPeak) {
            resetPeak();
          }
          changed = true;
          break;
        }
        if (const int k = hitKnob(x, y); k >= 0) {
          if (k == lastClickKnob && now - lastClickAt < DOUBLE_CLICK_S) {
            setKnob(k, defaultPos(k));
          } else {
            dragKnob = k;
            dragStartY = y;
            dragStartPos = knobVal(k);
            if (editGesture) editGesture(knobParam(k), true);
          }
          showReadout = true;
          lastClickAt = now;
          lastClickKnob = k;
          changed = true;
          break;
        }
        if (const int led = hitLed(x, y); led >= 0) {
          const int id = led == LED_EQ1 ? 8 : 13;
          setParam(id, getParam(id) <= 0.5 ? 1.0 : 0.0);
          changed = true;
          break;
        }
        int half = -1;
        if (const int p = hitSwitch(x, y, half); p >= 0) {
          const int direction = p == 14 ? 0 : (half == 1 ? +1 : -1);
          moveSwitch(p, direction);
          changed = true;
        }
        break;
      }
      case ButtonRelease:
        if (ev.xbutton.button == Button1 && endDrag()) changed = true;
        break;
      case MotionNotify: {
        const double x = ev.xmotion.x, y = ev.xmotion.y;
        // Without button 1 held the release went elsewhere (the window was unviewable for a
        // while, or the press was never the server's): the drag is over.
        if (!(ev.xmotion.state & Button1Mask) && endDrag()) changed = true;
        if (dragKnob >= 0) {
          const double g = dragKnob <= 49 ? DRAG_PANEL / s : DRAG_LOWER / t;
          setKnob(dragKnob, dragStartPos + (dragStartY - y) * g);
          changed = true;
          break;
        }
        int h = hitKnob(x, y);
        if (h < 0) h = hitLed(x, y);
        showReadout = h != -1;
        if (h != hover) {
          hover = h;
          changed = true;
        }
        break;
      }
      case LeaveNotify: {
        const bool wasOnControl = hover != -1;
        hover = -1;
        if (dragKnob < 0) showReadout = false;
        if (wasOnControl) changed = true;
        break;
      }
      case Expose:
        changed = true;
        break;
      default:
        break;
    }
  }
  if (!window) return;
  std::string sig = signature();
  if (changed || sig != lastSignature) {
    lastSignature = std::move(sig);
    present();
  }
}

}  // namespace q3gui
