// The host side of an editor session in a real X server: the host's own display connection, a
// parent window on the root, an instance of the shell created through clap_entry, its "clap.gui"
// and timer extensions, real pointer input through XTest and screenshots read back from the
// server. Nothing is mocked: the test command starts an Xvfb server and exports DISPLAY.
//
// Without a reachable server the tests skip, unless Q3_REQUIRE_X is set (the test command sets
// it), in which case they fail.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/panel.h"
#include "host/testhost.h"
#include "plugin/q3plugin.h"

extern "C" const clap_plugin_entry_t clap_entry;

// An RGB triple read back from the server.
struct Rgb {
  int r = 0, g = 0, b = 0;
  friend std::ostream& operator<<(std::ostream& o, const Rgb& c) {
    return o << "(" << c.r << ", " << c.g << ", " << c.b << ")";
  }
};

inline bool near(const Rgb& a, const Rgb& b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// A window's contents, read back with XGetImage.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0x00RRGGBB
  Rgb at(double x, double y) const {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    if (ix < 0 || iy < 0 || ix >= w || iy >= h) return {-1, -1, -1};
    const uint32_t v = px[static_cast<size_t>(iy) * w + ix];
    return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
  }
  // Saves as PNG under the build folder's shots/ (for a person to look at).
  void save(const std::string& name) const {
    const std::filesystem::path dir = Q3_SHOTS_DIR;
    std::filesystem::create_directories(dir);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
      std::memcpy(data + static_cast<size_t>(y) * stride, &px[static_cast<size_t>(y) * w], size_t(w) * 4);
    cairo_surface_mark_dirty(s);
    cairo_surface_write_to_png(s, (dir / name).c_str());
    cairo_surface_destroy(s);
  }
};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      if (std::getenv("Q3_REQUIRE_X")) FAIL() << "no X server at DISPLAY=" << (std::getenv("DISPLAY") ?: "");
      GTEST_SKIP() << "no X server reachable (DISPLAY unset or refused); the test command starts Xvfb";
    }
    int ev, err, maj, min;
    ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &err, &maj, &min)) << "the X server has no XTest";
    std::string error;
    module = testhost::Module::adopt(&clap_entry, "linked shell", error);
    ASSERT_TRUE(module) << error;
    host.offerTimers = offerTimers;
    inst = testhost::Instance::create(*module, host);
    ASSERT_TRUE(inst);
    gui = inst->ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    timer = inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
    ASSERT_TRUE(gui && params && timer);
  }

  void TearDown() override {
    inst.reset();  // destroys the editor, closes the plug-in's display
    if (dpy) {
      if (parent) XDestroyWindow(dpy, parent);
      XCloseDisplay(dpy);
    }
  }

  const clap_plugin_t* plugin() const { return inst->plugin(); }
  Plugin& record() const { return *static_cast<Plugin*>(inst->plugin()->plugin_data); }
  q3gui::Gui& editor() const { return *record().gui; }

  // A mapped parent window at the root's origin (no window manager moves it).
  Window makeParent(int w, int h) {
    parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0);
    XMapWindow(dpy, parent);
    XSync(dpy, False);
    return parent;
  }

  // create, set_parent, set_size and show at width w, as a host opens an editor.
  void open(int w, bool settleAfter = true) {
    ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
    uint32_t aw = w, ah = 2 * w;  // a box tall enough that the width decides
    ASSERT_TRUE(gui->adjust_size(plugin(), &aw, &ah));
    if (!parent) makeParent(2600, 1287);
    clap_window_t win{};
    win.api = CLAP_WINDOW_API_X11;
    win.x11 = parent;
    ASSERT_TRUE(gui->set_parent(plugin(), &win));
    ASSERT_TRUE(gui->set_size(plugin(), aw, ah));
    ASSERT_TRUE(gui->show(plugin()));
    XSync(dpy, False);
    if (settleAfter) settle();
  }

  void tick() { timer->on_timer(plugin(), host.timers.empty() ? 0 : host.timers.front().id); }

  // Ticks until done() holds (at most 20 s; a loaded machine under sanitizers is slow).
  bool tickUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      XSync(dpy, False);
      tick();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // A few ticks with the server caught up, so queued events are handled.
  void settle(int n = 4) {
    for (int i = 0; i < n; ++i) {
      XSync(dpy, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tick();
    }
  }

  // Real pointer input. The parent sits at the root's origin, so window pixels are root pixels.
  void moveTo(double x, double y) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), static_cast<int>(x), static_cast<int>(y), 0);
    XSync(dpy, False);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(dpy, b, down ? True : False, 0);
    XSync(dpy, False);
  }
  void click(double x, double y, unsigned b = 1) {
    moveTo(x, y);
    button(b, true);
    button(b, false);
  }

  // Two clicks sent in one burst, so the server stamps them close together however loaded the
  // machine is (a double click is two presses within 0.35 s of server time).
  void doubleClick(double x, double y) {
    moveTo(x, y);
    for (int i = 0; i < 2; ++i) {
      XTestFakeButtonEvent(dpy, 1, True, 0);
      XTestFakeButtonEvent(dpy, 1, False, 0);
    }
    XSync(dpy, False);
  }

  // The editor window's pixels as the server holds them.
  Shot shot() {
    XSync(dpy, False);
    const Window w = editor().window;
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    Shot s;
    s.w = a.width;
    s.h = a.height;
    XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.px.resize(size_t(s.w) * s.h);
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) s.px[size_t(y) * s.w + x] = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
    return s;
  }

  // Every event the plug-in hands the host in a flush, as (type, id, value).
  struct Out {
    uint16_t type;
    clap_id id;
    double value;
  };
  std::vector<Out> drain() {
    testhost::OutputEvents out;
    params->flush(plugin(), nullptr, out.list());
    std::vector<Out> v;
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& h = out.header(i);
      if (h.type == CLAP_EVENT_PARAM_VALUE) {
        const auto& e = out.as<clap_event_param_value_t>(i);
        v.push_back({h.type, e.param_id, e.value});
      } else {
        const auto& e = out.as<clap_event_param_gesture_t>(i);
        v.push_back({h.type, e.param_id, 0.0});
      }
    }
    return v;
  }

  double value(clap_id id) const {
    double v = 0;
    params->get_value(plugin(), id, &v);
    return v;
  }

  bool offerTimers = true;
  Display* dpy = nullptr;
  Window parent = 0;
  testhost::Host host;
  std::unique_ptr<testhost::Module> module;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_timer_support_t* timer = nullptr;
};
