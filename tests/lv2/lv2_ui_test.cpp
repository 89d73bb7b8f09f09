// The LV2 UI in a real X server, driven as an LV2 host drives it: instantiated into the host's
// window with instance access, idle calls between runs of the plug-in. A drag on a knob (real
// pointer input through XTest) reaches the host as port writes inside one touch, also for a host
// that calls idle without announcing it and for one that keeps the plug-in deactivated; a port
// value the host reports reaches the instance at once, the editor's own echo aside; the host's
// resize reaches the editor; a second UI on the same instance is refused.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "tests/lv2/lv2host.h"
#include "tests/support/preset_files.h"

// Xlib last: its macros (None, Bool, ...) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

constexpr int WIDTH = 1400;  // the editor's default width
constexpr uint32_t TREBLE = 1;

// What the UI hands the host.
struct HostSide {
  struct Write {
    uint32_t port;
    float value;
  };
  std::vector<Write> writes;
  std::vector<std::pair<uint32_t, bool>> touches;
  std::pair<int, int> size{0, 0};
  lv2host::Plugin* plugin = nullptr;

  static void write(LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* h = static_cast<HostSide*>(c);
    if (protocol != 0 || size != sizeof(float)) return;
    const float v = *static_cast<const float*>(buffer);
    h->writes.push_back({port, v});
    if (port < N_PARAMS) h->plugin->control[port] = v;  // the host sets its port, as jalv and Ardour do
  }
  static void touch(LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
    static_cast<HostSide*>(h)->touches.emplace_back(port, grabbed);
  }
  static int resize(LV2UI_Feature_Handle h, int w, int hh) {
    static_cast<HostSide*>(h)->size = {w, hh};
    return 0;
  }
};

class Lv2UiX : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      if (std::getenv("Q3_REQUIRE_X")) FAIL() << "no X server at DISPLAY";
      GTEST_SKIP() << "no X server reachable; the test command starts Xvfb";
    }
    so = dlopen(Q3_LV2_BUNDLE "/corvane-q500iii.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << dlerror();
    ui = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(so, "lv2ui_descriptor"))(0);
    ASSERT_NE(ui, nullptr);
    lv2 = lv2host::Plugin::create(2);
    ASSERT_TRUE(lv2);
    host.plugin = lv2.get();
    parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 2600, 1300, 0, 0, 0);
    XMapWindow(dpy, parent);
    XSync(dpy, False);
  }
  void TearDown() override {
    if (handle) ui->cleanup(handle);
    lv2.reset();
    if (dpy) {
      button(false);  // a test that failed mid-drag would leave the server's button down for the next
      if (parent) XDestroyWindow(dpy, parent);
      XCloseDisplay(dpy);
    }
    if (so) dlclose(so);
  }

  // Opens the UI as a host does. A host that calls idle may still not announce ui:idleInterface
  // (it reads the interface through extension_data alone): announceIdle false plays that host.
  void open(bool announceIdle = true) {
    instance = {LV2_INSTANCE_ACCESS_URI, lv2->handle()};
    parentF = {LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(parent))};
    idleF = {LV2_UI__idleInterface, nullptr};
    touchF = {LV2_UI__touch, &touch};
    resizeF = {LV2_UI__resize, &resize};
    std::vector<const LV2_Feature*> features = {&instance, &parentF, &touchF, &resizeF};
    if (announceIdle) features.push_back(&idleF);
    features.push_back(nullptr);
    handle = ui->instantiate(ui, q3lv2::URI_STEREO, Q3_LV2_BUNDLE, HostSide::write, &host, &widget, features.data());
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(widget, nullptr);
    idle = static_cast<const LV2UI_Idle_Interface*>(ui->extension_data(LV2_UI__idleInterface));
    ASSERT_NE(idle, nullptr);
  }

  // The host's loop: a block of audio (unless the host keeps the plug-in deactivated), then the
  // UI's idle call, until done() holds (at most 20 s).
  bool cycleUntil(const std::function<bool()>& done, bool runs = true) {
    const std::vector<std::vector<float>> silence(2, std::vector<float>(256, 0.0f));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      XSync(dpy, False);
      if (runs) lv2->render(silence, 256);
      EXPECT_EQ(idle->idle(handle), 0);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Presses on TREBLE's knob and drags it up by 25 panel units, a tenth of its sweep: +1.0. The
  // editor's child window sits at the parent's origin, the knob at panel (306, 140). The button
  // stays down until the test lets it go.
  void grabTrebleAndDragUp() {
    const double s = WIDTH / 2000.0;
    moveTo(306 * s, 140 * s);
    button(true);
    for (int dy = 5; dy <= 25; dy += 5) moveTo(306 * s, 140 * s - dy * s);
  }
  void moveTo(double x, double y) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), int(x), int(y), 0);
    XSync(dpy, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy, 1, down ? True : False, 0);
    XSync(dpy, False);
  }
  double saved(int id) { return presetfiles::keyedNumbers(lv2->save().text()).at(id); }

  Display* dpy = nullptr;
  void* so = nullptr;
  const LV2UI_Descriptor* ui = nullptr;
  std::unique_ptr<lv2host::Plugin> lv2;
  HostSide host;
  LV2UI_Touch touch{&host, HostSide::touch};
  LV2UI_Resize resize{&host, HostSide::resize};
  LV2_Feature instance{}, parentF{}, idleF{}, touchF{}, resizeF{};
  Window parent = 0;
  LV2UI_Handle handle = nullptr;
  LV2UI_Widget widget = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
};

TEST_F(Lv2UiX, ADragReachesTheHostAsPortWritesInsideOneTouch) {
  open();
  EXPECT_EQ(host.size, std::make_pair(WIDTH, 693)) << "the editor told the host its size";
  ASSERT_TRUE(cycleUntil([] { return true; }));
  grabTrebleAndDragUp();
  ASSERT_TRUE(cycleUntil([&] { return !host.writes.empty() && host.writes.back().value == 1.0f; }))
      << "writes: " << host.writes.size();
  button(false);
  ASSERT_TRUE(cycleUntil([&] { return host.touches.size() >= 2; }));
  for (const auto& w : host.writes) EXPECT_EQ(w.port, TREBLE);
  ASSERT_EQ(host.touches.size(), 2u);
  EXPECT_EQ(host.touches.front(), std::make_pair(TREBLE, true));
  EXPECT_EQ(host.touches.back(), std::make_pair(TREBLE, false));
  EXPECT_EQ(lv2->control[TREBLE], 1.0f);
  EXPECT_EQ(saved(TREBLE), 1.0);

  // The host reports another port's value (its automation, its generic controls): the instance has
  // it before any audio runs; the echo of the UI's own write changes nothing.
  const float bass = 4.0f, echo = 1.0f;
  ui->port_event(handle, 3, sizeof(float), 0, &bass);
  EXPECT_EQ(saved(3), 4.0);
  ui->port_event(handle, TREBLE, sizeof(float), 0, &echo);
  EXPECT_EQ(saved(TREBLE), 1.0);
  const float junk = 1e30f;
  ui->port_event(handle, q3lv2::PORT_AUDIO, sizeof(float), 0, &junk);  // not a control port
  ui->port_event(handle, 2, 2, 0, &junk);                               // not a float
  EXPECT_EQ(saved(2), 0.0);
}

// A host that calls idle without announcing ui:idleInterface (it reads the interface through
// extension_data alone) gets the editor all the same, and a drag reaches it as port writes.
TEST_F(Lv2UiX, AHostThatCallsIdleWithoutAnnouncingItGetsAWorkingEditor) {
  open(false);
  ASSERT_TRUE(cycleUntil([] { return true; }));
  grabTrebleAndDragUp();
  ASSERT_TRUE(cycleUntil([&] { return !host.writes.empty() && host.writes.back().value == 1.0f; }))
      << "writes: " << host.writes.size();
  button(false);
  ASSERT_TRUE(cycleUntil([&] { return host.touches.size() >= 2; }));
  for (const auto& w : host.writes) EXPECT_EQ(w.port, TREBLE);
  EXPECT_EQ(lv2->control[TREBLE], 1.0f);
  EXPECT_EQ(saved(TREBLE), 1.0);
}

// A host keeps the editor of a deactivated plug-in open (bypassed, disabled) and runs nothing: a
// drag still reaches it as port writes on the idle calls alone, and so survives the host's saving
// and reloading of the session (its port values and the plug-in's state, as lilv hosts keep them).
TEST_F(Lv2UiX, EditsOnADeactivatedPluginReachTheHostAndSurviveTheSessionsReload) {
  open();
  lv2->deactivate();
  const bool runs = false;
  ASSERT_TRUE(cycleUntil([] { return true; }, runs));
  grabTrebleAndDragUp();
  ASSERT_TRUE(cycleUntil([&] { return !host.writes.empty() && host.writes.back().value == 1.0f; }, runs))
      << "writes: " << host.writes.size();
  button(false);
  ASSERT_TRUE(cycleUntil([&] { return host.touches.size() >= 2; }, runs));
  for (const auto& w : host.writes) EXPECT_EQ(w.port, TREBLE);
  EXPECT_EQ(lv2->control[TREBLE], 1.0f);

  const std::string session = lv2->sessionText();
  ASSERT_FALSE(session.empty());
  auto reloaded = lv2host::Plugin::create(2);
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(reloaded->loadSession(session));
  reloaded->render(std::vector<std::vector<float>>(2, std::vector<float>(256, 0.0f)), 256);
  EXPECT_EQ(reloaded->control[TREBLE], 1.0f);
  EXPECT_EQ(presetfiles::keyedNumbers(reloaded->save().text()).at(TREBLE), 1.0);
}

// After the editor wrote a value, the host moves the port away and back to that value between two
// runs (its automation, its generic controls): the plug-in ends at the value the host shows, and
// its saved state says so, whether or not the host first echoed the editor's own write.
TEST_F(Lv2UiX, AHostsChangeBackToTheEditorsValueIsNotTakenForItsEcho) {
  open();
  ASSERT_TRUE(cycleUntil([] { return true; }));
  struct Case {
    const char* what;
    bool echoed;
  };
  for (const Case& c : {Case{"the host echoes the write", true}, Case{"the host echoes nothing", false}}) {
    SCOPED_TRACE(c.what);
    const float zero = 0.0f;  // the host sets the port back to 0 (the knob follows)
    lv2->control[TREBLE] = zero;
    ui->port_event(handle, TREBLE, sizeof(float), 0, &zero);
    host.writes.clear();
    host.touches.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // two drags, not a double click
    grabTrebleAndDragUp();
    ASSERT_TRUE(cycleUntil([&] { return !host.writes.empty() && host.writes.back().value == 1.0f; }))
        << "writes: " << host.writes.size();
    button(false);
    ASSERT_TRUE(cycleUntil([&] { return host.touches.size() >= 2; }));
    const float mine = host.writes.back().value, other = -3.0f;
    if (c.echoed) ui->port_event(handle, TREBLE, sizeof(float), 0, &mine);
    ui->port_event(handle, TREBLE, sizeof(float), 0, &other);
    ui->port_event(handle, TREBLE, sizeof(float), 0, &mine);
    ASSERT_EQ(lv2->control[TREBLE], mine) << "the host's port, away and back between two runs";
    ASSERT_TRUE(cycleUntil([] { return true; }));
    EXPECT_EQ(saved(TREBLE), double(mine));
  }
}

// A host opens a second UI on the same instance: the plug-in has one editor, so the second is
// refused with a word on stderr, and the first stays open and working. Once the first is closed, a
// UI can open again.
TEST_F(Lv2UiX, ASecondEditorOnTheSameInstanceIsRefusedAndTheFirstKeepsWorking) {
  open();
  ASSERT_TRUE(cycleUntil([] { return true; }));
  const Window otherParent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 700, 0, 0, 0);
  const LV2_Feature otherParentF{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(otherParent))};
  const LV2_Feature* features[] = {&instance, &otherParentF, &idleF, nullptr};
  HostSide other;
  other.plugin = lv2.get();
  LV2UI_Widget otherWidget = nullptr;
  testing::internal::CaptureStderr();
  LV2UI_Handle second = ui->instantiate(ui, q3lv2::URI_STEREO, Q3_LV2_BUNDLE, HostSide::write, &other, &otherWidget, features);
  const std::string said = testing::internal::GetCapturedStderr();
  if (second) ui->cleanup(second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(otherWidget, nullptr);
  EXPECT_NE(said.find("open in another window"), std::string::npos) << said;
  XDestroyWindow(dpy, otherParent);
  if (second) return;  // the first editor is gone with the second's cleanup

  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(dpy, Window(reinterpret_cast<uintptr_t>(widget)), &a), 0);
  EXPECT_EQ(a.map_state, IsViewable);
  grabTrebleAndDragUp();
  ASSERT_TRUE(cycleUntil([&] { return !host.writes.empty() && host.writes.back().value == 1.0f; }))
      << "writes: " << host.writes.size();
  button(false);
  EXPECT_TRUE(other.writes.empty());

  ui->cleanup(handle);
  handle = nullptr;
  open();
  EXPECT_NE(handle, nullptr) << "a UI opens again once the first is closed";
}

TEST_F(Lv2UiX, TheHostsResizeReachesTheEditorWindow) {
  open();
  const auto* r = static_cast<const LV2UI_Resize*>(ui->extension_data(LV2_UI__resize));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ui_resize(handle, 2000, 990), 0);
  ASSERT_TRUE(cycleUntil([] { return true; }));
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, Window(reinterpret_cast<uintptr_t>(widget)), &a);
  EXPECT_EQ(a.width, 2000);
  EXPECT_EQ(a.height, 990);
  EXPECT_NE(r->ui_resize(handle, 0, 990), 0);
}

}  // namespace
