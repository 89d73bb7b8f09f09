// links: q3shell clap_testhost
// One host timer tick of an open editor in a real X server with nothing changed: the figures are
// copied, the status line composed, the window's (empty) event queue read and the signature
// compared - and nothing drawn. Needs DISPLAY (the test command's Xvfb); skipped without one.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/testhost.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

void BM_EditorTickNothingChanged(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no X server (DISPLAY)");
    for (auto _ : state) {
    }
    return;
  }
  std::string error;
  auto module = testhost::Module::adopt(&clap_entry, "bench", error);
  testhost::Host host;
  auto inst = testhost::Instance::create(*module, host);
  const auto* gui = inst->ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
  const auto* timer = inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  const clap_plugin_t* plugin = inst->plugin();
  const Window parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 693, 0, 0, 0);
  XMapWindow(dpy, parent);
  XSync(dpy, False);
  gui->create(plugin, CLAP_WINDOW_API_X11, false);
  clap_window_t win{CLAP_WINDOW_API_X11, {}};
  win.x11 = parent;
  gui->set_parent(plugin, &win);
  gui->show(plugin);
  const clap_id id = host.timers.empty() ? 0 : host.timers.front().id;
  // Let the first passes draw (expose, first curves request), then measure the quiet ticks.
  for (int i = 0; i < 20; ++i) {
    XSync(dpy, False);
    timer->on_timer(plugin, id);
  }
  for (auto _ : state) timer->on_timer(plugin, id);
  gui->destroy(plugin);
  inst.reset();
  XDestroyWindow(dpy, parent);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_EditorTickNothingChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
