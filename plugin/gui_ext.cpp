// The "clap.gui" extension: creates, sizes, shows, hides and destroys the editor in an X11 child
// window of the host's window, and connects the editor record to the instance through six
// callables. Only the X11 API is offered, and only embedded windows.
//
// Every call runs on the host's main thread and holds the editor lock guiM while it works on the
// record and the display; what talks to X runs inside the X error guard of the instance's display.
// The display connection lives from create to destroy, so an instance without an editor holds none
// of the server's clients. The editor's edits reach the host through the editor queue (under
// guiEvM, taken after guiM) and a request to flush.
#include <X11/Xlib.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "gui/kfx.h"
#include "gui/panel.h"
#include "plugin/params.h"
#include "plugin/q3plugin.h"

namespace {

constexpr double EDITOR_MIN_W = 700.0;
constexpr double EDITOR_MAX_W = 2600.0;
constexpr double ASPECT_W = 2000.0;
constexpr double ASPECT_H = 990.0;
constexpr int ID_OVERSAMPLING = 16;

void requestFlush(const Plugin* p) {
  const auto* params = hostExt<clap_host_params_t>(p, CLAP_EXT_PARAMS);
  if (params && params->request_flush) params->request_flush(p->host);
}

bool validId(int id) { return id >= 0 && id < N_PARAMS; }

// Destroys the window (surface, cache, window), the record and the display connection, then gives
// the timer back unless the active instance still needs it.
void dropEditor(Plugin* p) {
  {
    std::lock_guard<std::recursive_mutex> lock(p->guiM);
    {
      kfx::Guard guard(p->display.get());
      if (p->gui) p->gui->destroyWindow();
    }
    p->gui.reset();
    p->display.reset();
  }
  syncTimer(p);
}

// ---- the six callables ----------------------------------------------------------------------------

void editorSetParam(Plugin* p, int id, double v) {
  if (!validId(id)) return;
  v = clampParam(PD[id], v);
  if (v == p->param[id].load()) return;
  p->param[id].store(v);
  p->paramsDirty.store(true);
  {
    std::lock_guard<std::mutex> lock(p->guiEvM);
    if (p->gesture == id) {
      p->guiEv.push({id, v, q3edit::VALUE});
    } else {
      p->guiEv.push({id, 0.0, q3edit::BEGIN});
      p->guiEv.push({id, v, q3edit::VALUE});
      p->guiEv.push({id, 0.0, q3edit::END});
    }
  }
  requestFlush(p);
  // A new oversampling factor starts its rebuild at once rather than at the next callback.
  if (id == ID_OVERSAMPLING) pl_main(&p->plugin);
}

void editorGesture(Plugin* p, int id, bool begin) {
  if (!validId(id)) return;
  {
    std::lock_guard<std::mutex> lock(p->guiEvM);
    if (begin) {
      if (p->gesture >= 0) p->guiEv.push({p->gesture, 0.0, q3edit::END});
      p->gesture = id;
      p->guiEv.push({id, 0.0, q3edit::BEGIN});
    } else {
      if (p->gesture != id) return;  // nothing queued, no flush asked
      p->guiEv.push({id, 0.0, q3edit::END});
      p->gesture = -1;
    }
  }
  requestFlush(p);
}

void installCallables(Plugin* p, q3gui::Gui& g) {
  g.getParam = [p](int id) { return p->param[id].load(); };
  g.setParam = [p](int id, double v) { editorSetParam(p, id, v); };
  g.statusText = [p] { return p->status; };
  g.editGesture = [p](int id, bool begin) { editorGesture(p, id, begin); };
  g.resetPeak = [p] { p->inPeak.store(0.0); };
  g.askCurves = [p](std::vector<double>& now, std::vector<double>& ref) { curves(p, now, ref); };
}

// ---- the extension --------------------------------------------------------------------------------

bool isX11(const char* api) { return api && !std::strcmp(api, CLAP_WINDOW_API_X11); }

bool g_supported(const clap_plugin_t*, const char* api, bool is_floating) { return isX11(api) && !is_floating; }

bool g_preferred(const clap_plugin_t*, const char** api, bool* is_floating) {
  if (!api || !is_floating) return false;
  *api = CLAP_WINDOW_API_X11;
  *is_floating = false;
  return true;
}

bool g_create(const clap_plugin_t* plugin, const char* api, bool is_floating) {
  Plugin* p = self(plugin);
  if (!p || !isX11(api) || is_floating) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(p->guiM);
    if (!p->display) {
      p->display.reset(kfx::openDisplay());
      if (!p->display) return false;
    }
    if (!p->gui) {
      try {
        GuiPtr g(new q3gui::Gui);
        installCallables(p, *g);
        p->gui = std::move(g);
      } catch (const std::bad_alloc&) {
        p->display.reset();
        return false;
      }
    }
    p->editorH = ASPECT_H * p->editorW / ASPECT_W;
  }
  syncTimer(p);
  return true;
}

void g_destroy(const clap_plugin_t* plugin) {
  Plugin* p = self(plugin);
  if (!p) return;
  // No gesture may stay open once the editor that began it is gone.
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(p->guiEvM);
    if (validId(p->gesture)) {
      p->guiEv.push({p->gesture, 0.0, q3edit::END});
      p->gesture = -1;
      ended = true;
    }
  }
  if (ended) requestFlush(p);
  dropEditor(p);
}

bool g_set_scale(const clap_plugin_t*, double) { return false; }

bool g_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
  Plugin* p = self(plugin);
  if (!p || !width || !height) return false;
  std::lock_guard<std::recursive_mutex> lock(p->guiM);
  *width = static_cast<uint32_t>(std::lround(p->editorW));
  *height = static_cast<uint32_t>(std::lround(p->editorH));
  return true;
}

bool g_can_resize(const clap_plugin_t*) { return true; }

bool g_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t* hints) {
  if (!hints) return false;
  hints->can_resize_horizontally = true;
  hints->can_resize_vertically = true;
  hints->preserve_aspect_ratio = true;
  hints->aspect_ratio_width = static_cast<uint32_t>(ASPECT_W);
  hints->aspect_ratio_height = static_cast<uint32_t>(ASPECT_H);
  return true;
}

// The largest editor inside the box the host offers: the smaller of the two scales decides, within
// 700 to 2600 pixels of width (a box below the smallest editor gets the smallest).
bool g_adjust_size(const clap_plugin_t*, uint32_t* width, uint32_t* height) {
  if (!width || !height) return false;
  double w = std::floor(std::fmin(double(*width), *height * ASPECT_W / ASPECT_H));
  w = w <= EDITOR_MIN_W ? EDITOR_MIN_W : w >= EDITOR_MAX_W ? EDITOR_MAX_W : w;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(std::lround(w * ASPECT_H / ASPECT_W));
  return true;
}

// A size the editor cannot take (a width outside 700 to 2600 pixels, or a height outside what
// those widths give) is adjusted as adjust_size does, so the window never takes a size that would
// ask the drawing for gigabytes or X for a window it refuses. Inside the range, the size is taken
// as asked: a host that ignores the aspect ratio gets a window of its own shape.
bool g_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height) {
  Plugin* p = self(plugin);
  if (!p) return false;
  const auto minH = static_cast<uint32_t>(std::lround(EDITOR_MIN_W * ASPECT_H / ASPECT_W));
  const auto maxH = static_cast<uint32_t>(std::lround(EDITOR_MAX_W * ASPECT_H / ASPECT_W));
  if (width < EDITOR_MIN_W || width > EDITOR_MAX_W || height < minH || height > maxH)
    g_adjust_size(plugin, &width, &height);
  std::lock_guard<std::recursive_mutex> lock(p->guiM);
  kfx::Guard guard(p->display.get());
  p->editorW = width;
  p->editorH = height;
  if (p->gui && p->gui->window && p->gui->windowSurface)
    p->gui->resize(static_cast<int>(width), static_cast<int>(height));
  return true;
}

bool g_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) {
  Plugin* p = self(plugin);
  if (!p || !window || (window->api && !isX11(window->api))) return false;
  std::lock_guard<std::recursive_mutex> lock(p->guiM);
  kfx::Guard guard(p->display.get());
  if (!p->gui || !p->display) return false;
  try {
    p->gui->createWindow(p->display.get(), window->x11, static_cast<int>(std::lround(p->editorW)),
                         static_cast<int>(std::lround(p->editorH)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool g_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }

void g_suggest_title(const clap_plugin_t*, const char*) {}

// Runs show or hide on the editor, under the lock and the guard; false without an editor.
bool withEditor(const clap_plugin_t* plugin, void (q3gui::Gui::*act)()) {
  Plugin* p = self(plugin);
  if (!p) return false;
  std::lock_guard<std::recursive_mutex> lock(p->guiM);
  kfx::Guard guard(p->display.get());
  if (!p->gui) return false;
  (p->gui.get()->*act)();
  return true;
}

bool g_show(const clap_plugin_t* plugin) { return withEditor(plugin, &q3gui::Gui::show); }
bool g_hide(const clap_plugin_t* plugin) { return withEditor(plugin, &q3gui::Gui::hide); }

}  // namespace

void closeEditor(Plugin* p) {
  if (!p->gui && !p->display) return;  // never had an editor
  dropEditor(p);
}

const clap_plugin_gui_t EXT_GUI = {
    .is_api_supported = g_supported,
    .get_preferred_api = g_preferred,
    .create = g_create,
    .destroy = g_destroy,
    .set_scale = g_set_scale,
    .get_size = g_get_size,
    .can_resize = g_can_resize,
    .get_resize_hints = g_resize_hints,
    .adjust_size = g_adjust_size,
    .set_size = g_set_size,
    .set_parent = g_set_parent,
    .set_transient = g_set_transient,
    .suggest_title = g_suggest_title,
    .show = g_show,
    .hide = g_hide,
};
