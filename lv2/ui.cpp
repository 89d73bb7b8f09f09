// The LV2 X11 UI: the plug-in's own editor, embedded in the host's window. It needs the plug-in
// instance (instance-access) and a parent window (ui:parent); without either it refuses to start and
// the host's generic controls remain. It lives on the host's idle calls, which a host finds through
// extension_data whether or not it also announces ui:idleInterface as a feature (some call idle
// without announcing it), so that feature is welcome but not required. Knob moves reach the host as
// port writes (and touches, where the host offers ui:touch); port changes from the host reach the
// knobs as parameter values of the instance.
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "gui/panel.h"
#include "lv2/adapter.h"
#include "plugin/params.h"
#include "plugin/q3plugin.h"

namespace q3lv2 {
namespace {

constexpr uint32_t NO_PORT = LV2UI_INVALID_PORT_INDEX;

struct Ui {
  Instance* inst = nullptr;
  LV2UI_Write_Function write = nullptr;
  LV2UI_Controller controller = nullptr;
  const LV2UI_Resize* resize = nullptr;
  const LV2UI_Touch* touch = nullptr;
  uint32_t portOf[N_PARAMS] = {};  // the host's index of each parameter's port
  float written[N_PARAMS] = {};    // value this UI last wrote to each port
  bool echoDue[N_PARAMS] = {};     // the host's next report of the port may be the echo of written
};

const void* featureData(const LV2_Feature* const* features, const char* uri) {
  for (; features && *features; ++features)
    if ((*features)->URI && !std::strcmp((*features)->URI, uri)) return (*features)->data;
  return nullptr;
}

int idOfPort(const Ui& ui, uint32_t port) {
  for (int id = 0; id < N_PARAMS; ++id)
    if (ui.portOf[id] == port) return id;
  return -1;
}

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* pluginUri, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
  const auto parent = reinterpret_cast<uintptr_t>(featureData(features, LV2_UI__parent));
  Instance* inst = fromHandle(const_cast<void*>(featureData(features, LV2_INSTANCE_ACCESS_URI)));
  const char* missing = !inst ? LV2_INSTANCE_ACCESS_URI
                        : !parent ? LV2_UI__parent
                        : !write || !widget ? "a port write function"
                        : !inst->gui ? "the editor"
                                     : nullptr;
  if (missing) {
    std::fprintf(stderr, "Corvane Q500-III (%s): the editor needs %s; use the host's controls\n",
                 pluginUri ? pluginUri : "?", missing);
    return nullptr;
  }

  Ui* ui = new (std::nothrow) Ui;
  if (!ui) return nullptr;
  ui->inst = inst;
  ui->write = write;
  ui->controller = controller;
  ui->resize = static_cast<const LV2UI_Resize*>(featureData(features, LV2_UI__resize));
  ui->touch = static_cast<const LV2UI_Touch*>(featureData(features, LV2_UI__touch));
  const auto* portMap = static_cast<const LV2UI_Port_Map*>(featureData(features, LV2_UI__portMap));
  for (int id = 0; id < N_PARAMS; ++id) {
    const uint32_t mapped = portMap && portMap->port_index ? portMap->port_index(portMap->handle, SYMBOL[id]) : NO_PORT;
    ui->portOf[id] = mapped != NO_PORT ? mapped : static_cast<uint32_t>(id);
  }

  // The plug-in has one editor, in one window: a second UI of the same instance would take it over
  // from the first (and its cleanup would close the first one's), so it is refused.
  uint32_t w = 0;
  uint32_t h = 0;
  unsigned long window = 0;
  bool taken = false;
  {
    MainScope main(*inst);
    taken = inst->editorOpen;
    const clap_plugin_t* pl = inst->plugin;
    const clap_plugin_gui_t& gui = *inst->gui;
    clap_window_t parentWindow{};
    parentWindow.api = CLAP_WINDOW_API_X11;
    parentWindow.x11 = parent;
    if (!taken && gui.create(pl, CLAP_WINDOW_API_X11, false)) {
      if (gui.get_size(pl, &w, &h) && gui.set_parent(pl, &parentWindow) && gui.show(pl)) {
        const Plugin* p = self(pl);
        window = p && p->gui ? p->gui->window : 0;
      }
      if (!window) gui.destroy(pl);
    }
    inst->editorOpen = inst->editorOpen || window;
  }
  if (taken) {
    std::fprintf(stderr, "Corvane Q500-III (%s): the editor is open in another window already; close that one first\n",
                 pluginUri ? pluginUri : "?");
    delete ui;
    return nullptr;
  }
  if (!window) {
    std::fprintf(stderr, "Corvane Q500-III: the editor could not open its window; use the host's controls\n");
    delete ui;
    return nullptr;
  }
  *widget = reinterpret_cast<LV2UI_Widget>(static_cast<uintptr_t>(window));
  if (ui->resize && ui->resize->ui_resize) ui->resize->ui_resize(ui->resize->handle, int(w), int(h));
  return ui;
}

void cleanup(LV2UI_Handle handle) {
  auto* ui = static_cast<Ui*>(handle);
  {
    MainScope main(*ui->inst);
    ui->inst->gui->destroy(ui->inst->plugin);  // instantiate refused any instance without an editor
    ui->inst->editorOpen = false;
  }
  delete ui;
}

// A value the host reports for a port: the knob shows it at once, even before the next run()
// hands it to the amplifier. The echo of this UI's own write, and values for a knob being dragged,
// are not taken back (they are older than what the knob shows). Only the first report after a
// write can be its echo: whatever it carries, the next one is the host's own, even when it returns
// to the written value (the host moved the port away and back, or echoes no writes at all).
void port_event(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
  auto& ui = *static_cast<Ui*>(handle);
  const int id = idOfPort(ui, port);
  if (id < 0 || format != 0 || size != sizeof(float) || !buffer) return;
  const float v = *static_cast<const float*>(buffer);
  if (!std::isfinite(v)) return;
  const bool echo = ui.echoDue[id] && v == ui.written[id];
  ui.echoDue[id] = false;
  if (echo) return;
  MainScope main(*ui.inst);
  Plugin* p = self(ui.inst->plugin);
  {
    std::lock_guard<std::mutex> lock(p->guiEvM);
    if (p->gesture == id) return;
  }
  const double value = clampParam(PD[id], v);
  if (value == p->param[id].load()) return;
  p->param[id].store(value);
  p->paramsDirty.store(true);
  ui.inst->plugin->on_main_thread(ui.inst->plugin);  // an oversampling change starts its rebuild
}

// The editor's timer work runs (its X events become edits), an inactive plug-in's edits are flushed
// out of it, and then every edit becomes a port write or a touch. The host is called without the
// adapter's lock: its write function may well call back into this UI.
int idle(LV2UI_Handle handle) {
  auto& ui = *static_cast<Ui*>(handle);
  Instance& inst = *ui.inst;
  {
    MainScope main(inst);
    if (inst.timer && inst.timerId != CLAP_INVALID_ID) inst.timer->on_timer(inst.plugin, inst.timerId);
    flushWhileInactive(inst);
  }
  for (Edit e; inst.edits.pop(e);) {
    if (e.port >= N_PARAMS) continue;
    const uint32_t port = ui.portOf[e.port];
    if (e.type == CLAP_EVENT_PARAM_VALUE) {
      ui.written[e.port] = e.value;
      ui.echoDue[e.port] = true;
      ui.write(ui.controller, port, sizeof(float), 0, &e.value);
    } else if (ui.touch && ui.touch->touch) {
      ui.touch->touch(ui.touch->handle, port, e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN);
    }
  }
  return 0;
}

// The host resizes the embedding window: the editor takes the nearest size it can show.
int resizeTo(LV2UI_Feature_Handle handle, int width, int height) {
  auto& ui = *static_cast<Ui*>(handle);
  if (width <= 0 || height <= 0) return 1;
  MainScope main(*ui.inst);
  return ui.inst->gui->set_size(ui.inst->plugin, uint32_t(width), uint32_t(height)) ? 0 : 1;
}

const LV2UI_Idle_Interface IDLE = {idle};
const LV2UI_Resize RESIZE = {nullptr, resizeTo};

const void* extension_data(const char* uri) {
  if (!uri) return nullptr;
  if (!std::strcmp(uri, LV2_UI__idleInterface)) return &IDLE;
  if (!std::strcmp(uri, LV2_UI__resize)) return &RESIZE;
  return nullptr;
}

const LV2UI_Descriptor UI = {URI_UI, instantiate, cleanup, port_event, extension_data};

}  // namespace
}  // namespace q3lv2

extern "C" __attribute__((visibility("default"))) const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
  return index == 0 ? &q3lv2::UI : nullptr;
}
