// The editor in a real X server, driven as a host drives it: "clap.gui" calls, timer ticks and
// real pointer input through XTest; what it draws is read back from the server.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "tests/plugin/linked.h"
#include "tests/plugin/xhost.h"
// After the test headers: Xlib's macros (None, Bool) would break GoogleTest's.
#include "gui/kfx.h"

namespace {

// Pixel positions from the editor's two unit systems at width w.
struct Geo {
  double w;
  double s() const { return w / 2000.0; }
  double t() const { return w / 1200.0; }
  double px(double panelX) const { return panelX * s(); }
  double lx(double lowerX) const { return lowerX * t(); }
  double ly(double lowerY) const { return 240.0 * s() + lowerY * t(); }
};

constexpr uint16_t BEGIN = CLAP_EVENT_PARAM_GESTURE_BEGIN;
constexpr uint16_t END = CLAP_EVENT_PARAM_GESTURE_END;
constexpr uint16_t VALUE = CLAP_EVENT_PARAM_VALUE;

using Editor = EditorTest;

// ---- the extension's answers ----------------------------------------------------------------------

TEST_F(Editor, OffersEmbeddedX11Only) {
  EXPECT_TRUE(gui->is_api_supported(plugin(), CLAP_WINDOW_API_X11, false));
  EXPECT_FALSE(gui->is_api_supported(plugin(), CLAP_WINDOW_API_X11, true));
  EXPECT_FALSE(gui->is_api_supported(plugin(), "win32", false));
  EXPECT_FALSE(gui->create(plugin(), CLAP_WINDOW_API_X11, true)) << "floating windows are refused";
  EXPECT_FALSE(gui->create(plugin(), "cocoa", false));
  EXPECT_EQ(record().gui, nullptr);
  const char* api = nullptr;
  bool floating = true;
  ASSERT_TRUE(gui->get_preferred_api(plugin(), &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  EXPECT_FALSE(gui->set_scale(plugin(), 2.0));
  clap_gui_resize_hints_t hints{};
  ASSERT_TRUE(gui->get_resize_hints(plugin(), &hints));
  EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically && hints.preserve_aspect_ratio);
  EXPECT_EQ(hints.aspect_ratio_width, 2000u);
  EXPECT_EQ(hints.aspect_ratio_height, 990u);
}

TEST_F(Editor, AdjustsSizesToTheLargestEditorInsideTheBox) {
  struct Case {
    uint32_t w, h, wantW, wantH;
  } cases[] = {
      {1900, 600, 1212, 600},    // the height decides: 600 x 2000 / 990 = 1212.1
      {2600, 1000, 2020, 1000},  // 2020.2
      {1000, 2000, 1000, 495},   // the width decides
      {1400, 693, 1400, 693},    // the editor's own size
      {3000, 2000, 2600, 1287},  // too wide
      {500, 500, 700, 347},      // 346.5 rounds up
      {1400, 100, 700, 347},     // a box below the smallest editor gets the smallest
      {700, 1, 700, 347},
      {0, 0, 700, 347},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    uint32_t w = c.w, h = c.h;
    ASSERT_TRUE(gui->adjust_size(plugin(), &w, &h));
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
  }
  // Every box between the smallest and a little beyond the largest editor: the answer fits in it,
  // keeps the aspect to within half a pixel of height, and is the widest that does (one pixel
  // wider needs more height than the box has, or more width, or is beyond 2600).
  for (uint32_t bw = 700; bw <= 2700; bw += 37) {
    for (uint32_t bh = 347; bh <= 1400; bh += 29) {
      uint32_t w = bw, h = bh;
      ASSERT_TRUE(gui->adjust_size(plugin(), &w, &h));
      const bool fits = w <= bw && h <= bh;
      const bool aspect = std::abs(int64_t{h} * 2000 - int64_t{w} * 990) <= 1000;
      const bool widest = w == 2600 || w + 1 > bw || int64_t{w + 1} * 990 > int64_t{bh} * 2000;
      if (!fits || !aspect || !widest) {
        ADD_FAILURE() << "box " << bw << " x " << bh << " gave " << w << " x " << h << (fits ? "" : ", too big")
                      << (aspect ? "" : ", off the aspect") << (widest ? "" : ", not the widest");
        return;
      }
    }
  }
}

TEST_F(Editor, CreateGivesTheDefaultSizeAndOneTimer) {
  ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(plugin(), &w, &h));
  EXPECT_EQ(w, 1400u);
  EXPECT_EQ(h, 693u);
  ASSERT_EQ(host.timers.size(), 1u);
  EXPECT_EQ(host.timers[0].periodMs, 33u);
  // A second create keeps the record and registers no second timer.
  q3gui::Gui* first = record().gui.get();
  ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
  EXPECT_EQ(record().gui.get(), first);
  EXPECT_EQ(host.timers.size(), 1u);
  const clap_id id = host.timers[0].id;
  Display* const d = record().display.get();
  gui->destroy(plugin());
  EXPECT_TRUE(host.timers.empty()) << "no timer while no editor exists";
  ASSERT_EQ(host.unregistered.size(), 1u);
  EXPECT_EQ(host.unregistered[0], id);
  EXPECT_EQ(record().gui, nullptr);
  // The connection goes with the editor: an instance without one holds none of the server's
  // clients, however large the session.
  EXPECT_EQ(record().display, nullptr);
  {
    std::lock_guard<std::mutex> lock(kfx::reg().mutex);
    EXPECT_EQ(kfx::reg().displays.count(d), 0u) << "a closed connection left in the registry";
  }
  // The cycle repeats, on a connection of its own.
  ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
  EXPECT_NE(record().display, nullptr);
  EXPECT_EQ(host.timers.size(), 1u);
}

// The instance holds one host timer while it is active or has an editor, and the two share it:
// the editor ticks on the timer activation registered, and the timer outlives whichever of the
// two goes first only as long as the other is left.
TEST_F(Editor, ActivationAndTheEditorShareOneTimer) {
  enum class Act { activate, deactivate, create, destroy };
  struct Step {
    const char* name;
    Act act;
    size_t timers;  // registered afterwards
    bool sameId;    // the timer before the step is the one after it
  };
  const Step steps[] = {
      {"activation registers one", Act::activate, 1, false},
      {"the editor shares it", Act::create, 1, true},
      {"closing the editor keeps it for the active instance", Act::destroy, 1, true},
      {"the editor shares it again", Act::create, 1, true},
      {"deactivation keeps it for the editor", Act::deactivate, 1, true},
      {"closing the editor gives it back", Act::destroy, 0, false},
      {"the editor alone registers one", Act::create, 1, false},
      {"activation shares the editor's", Act::activate, 1, true},
      {"deactivation keeps it for the editor again", Act::deactivate, 1, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const clap_id before = host.timers.empty() ? CLAP_INVALID_ID : host.timers[0].id;
    switch (s.act) {
      case Act::activate:
        ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
        break;
      case Act::deactivate:
        plugin()->deactivate(plugin());
        break;
      case Act::create:
        ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
        break;
      case Act::destroy:
        gui->destroy(plugin());
        break;
    }
    ASSERT_EQ(host.timers.size(), s.timers);
    if (s.timers) {
      EXPECT_EQ(host.timers[0].periodMs, 33u);
      EXPECT_EQ(host.timers[0].id == before, s.sameId);
      EXPECT_EQ(record().timerId, host.timers[0].id);
    } else {
      EXPECT_EQ(record().timerId, CLAP_INVALID_ID);
    }
  }
  const clap_id last = host.timers.at(0).id;
  inst.reset();
  EXPECT_TRUE(host.timers.empty());
  EXPECT_EQ(host.unregistered.back(), last);
}

TEST_F(Editor, DestroyingTheInstanceWithTheEditorOpenClosesEverything) {
  open(1400);
  Display* d = record().display.get();
  {
    std::lock_guard<std::mutex> lock(kfx::reg().mutex);
    EXPECT_EQ(kfx::reg().displays.count(d), 1u);
  }
  const clap_id id = host.timers.at(0).id;
  inst.reset();
  EXPECT_TRUE(host.timers.empty());
  EXPECT_EQ(host.unregistered.back(), id);
  std::lock_guard<std::mutex> lock(kfx::reg().mutex);
  EXPECT_EQ(kfx::reg().displays.count(d), 0u) << "a closed display left in the registry";
  // The window went with it: the parent has no children left.
  Window root, par, *children = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, parent, &root, &par, &children, &n);
  if (children) XFree(children);
  EXPECT_EQ(n, 0u);
}

TEST_F(Editor, CallsBeforeCreateAreRefused) {
  clap_window_t win{CLAP_WINDOW_API_X11, {}};
  win.x11 = DefaultRootWindow(dpy);
  EXPECT_FALSE(gui->set_parent(plugin(), &win));
  EXPECT_FALSE(gui->show(plugin()));
  EXPECT_FALSE(gui->hide(plugin()));
  EXPECT_TRUE(gui->set_size(plugin(), 1000, 495)) << "the size is kept for the next window";
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(plugin(), &w, &h));
  EXPECT_EQ(w, 1000u);
  gui->destroy(plugin());  // nothing to destroy: harmless
  EXPECT_TRUE(host.timers.empty());
}

TEST_F(Editor, OutOfRangeSizesAreAdjustedNotTakenAsAsked) {
  open(1400);
  struct Case {
    uint32_t w, h, wantW, wantH;
  } cases[] = {
      {100000, 100000, 2600, 1287},
      {10, 10, 700, 347},
      {1000, 900, 1000, 900},  // in range: taken as asked, whatever its aspect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    ASSERT_TRUE(gui->set_size(plugin(), c.w, c.h));
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(gui->get_size(plugin(), &w, &h));
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
    EXPECT_EQ(editor().width, int(c.wantW));
    XWindowAttributes a{};
    XSync(dpy, False);
    XGetWindowAttributes(dpy, editor().window, &a);
    EXPECT_EQ(a.width, int(c.wantW));
    EXPECT_EQ(a.height, int(c.wantH));
  }
}

TEST_F(Editor, WithoutAnXServerCreateFailsAndLeavesNothing) {
  const std::string saved = std::getenv("DISPLAY") ?: "";
  setenv("DISPLAY", ":97.0", 1);  // nothing listens there
  const bool created = gui->create(plugin(), CLAP_WINDOW_API_X11, false);
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(created);
  EXPECT_EQ(record().display, nullptr);
  EXPECT_EQ(record().gui, nullptr);
  EXPECT_TRUE(host.timers.empty());
  clap_window_t win{CLAP_WINDOW_API_X11, {}};
  EXPECT_FALSE(gui->set_parent(plugin(), &win)) << "set_parent after a failed create";
  // With the server back, the next create works.
  EXPECT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
}

class EditorNoTimers : public EditorTest {
 protected:
  EditorNoTimers() { offerTimers = false; }
};

TEST_F(EditorNoTimers, DrawsOnShowButRegistersNoTimer) {
  open(1400);
  EXPECT_TRUE(host.timers.empty());
  EXPECT_EQ(record().timerId, CLAP_INVALID_ID);
  const Shot s = shot();
  // The lower strip's background came from the show, with no tick at all.
  EXPECT_TRUE(near(s.at(Geo{1400}.lx(400), Geo{1400}.ly(140)), {25, 27, 31}, 2));
  gui->destroy(plugin());
  EXPECT_TRUE(host.unregistered.empty());
}

// ---- pointer input --------------------------------------------------------------------------------

TEST_F(Editor, DraggingTrebleBy25PanelUnitsGivesPlusOneInOneGesture) {
  open(2000);  // one panel unit is one pixel
  const Geo g{2000};
  drain();
  moveTo(g.px(306), g.px(140));
  button(1, true);
  for (int dy = 5; dy <= 25; dy += 5) moveTo(g.px(306), g.px(140) - dy);
  ASSERT_TRUE(tickUntil([&] { return value(1) == 1.0; })) << "TREBLE at " << value(1);
  button(1, false);
  ASSERT_TRUE(tickUntil([&] { return editor().dragKnob == -1; }));
  const auto ev = drain();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().type, BEGIN);
  EXPECT_EQ(ev.back().type, END);
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].type, VALUE) << i;
    EXPECT_EQ(ev[i].id, 1u) << i;
  }
  EXPECT_EQ(ev[ev.size() - 2].value, 1.0);
  EXPECT_EQ(ev.front().id, 1u);
  EXPECT_EQ(ev.back().id, 1u);
}

TEST_F(Editor, DoubleClickResetsAKnobAndStartsNoDrag) {
  open(1400);
  const Geo g{1400};
  ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
  // VOLUME away from its default, through the host.
  testhost::InputEvents in;
  in.paramValue(0, 8.0);
  params->flush(plugin(), in.list(), nullptr);
  drain();
  doubleClick(g.px(214), g.px(140));
  ASSERT_TRUE(tickUntil([&] { return value(0) == 5.0; }));
  // No drag is running: moving the pointer changes nothing.
  moveTo(g.px(214), g.px(140) - 40);
  settle();
  EXPECT_EQ(value(0), 5.0);
  EXPECT_EQ(editor().dragKnob, -1);
  const auto ev = drain();
  // The first click's empty gesture, then the reset as one begin-value-end.
  ASSERT_EQ(ev.size(), 5u);
  const uint16_t types[] = {BEGIN, END, BEGIN, VALUE, END};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ev[i].type, types[i]) << i;
    EXPECT_EQ(ev[i].id, 0u) << i;
  }
  EXPECT_EQ(ev[3].value, 5.0);
}

TEST_F(Editor, ClickOnAnLedTogglesItsEq) {
  open(1400);
  const Geo g{1400};
  ASSERT_EQ(value(8), 1.0);
  click(g.px(574), g.px(42));
  ASSERT_TRUE(tickUntil([&] { return value(8) == 0.0; }));
  EXPECT_EQ(value(13), 1.0) << "the other EQ is untouched";
  click(g.px(958 + 10), g.px(42 + 10));  // within 16 units of the EQ 2 LED
  ASSERT_TRUE(tickUntil([&] { return value(13) == 0.0; }));
}

TEST_F(Editor, WheelOverOversamplingMovesItAndStartsTheRebuild) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  open(1400);
  const Geo g{1400};
  ASSERT_EQ(record().curFactor.load(), 2);
  moveTo(g.lx(60), g.ly(100));
  button(5, true);  // wheel down: the lever goes down, to 4x
  button(5, false);
  ASSERT_TRUE(tickUntil([&] { return value(16) == 1.0; }));
  // The rebuild started from the editor at once, without waiting for the host's callback.
  EXPECT_TRUE(record().rebuilding.load() || record().ready.load() != nullptr);
  EXPECT_TRUE(waitFor([&] { return record().ready.load() != nullptr; }));
  button(4, true);  // wheel up: back to 2x
  button(4, false);
  ASSERT_TRUE(tickUntil([&] { return value(16) == 0.0; }));
  plugin()->deactivate(plugin());
}

TEST_F(Editor, DestroyDuringADragStillEndsTheGesture) {
  open(1400);
  const Geo g{1400};
  drain();
  moveTo(g.px(404), g.px(140));
  button(1, true);
  moveTo(g.px(404), g.px(140) - 20);
  ASSERT_TRUE(tickUntil([&] { return value(2) != 0.0; }));
  gui->destroy(plugin());
  button(1, false);
  const auto ev = drain();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().type, BEGIN);
  EXPECT_EQ(ev.back().type, END);
  EXPECT_EQ(ev.back().id, 2u);
  EXPECT_EQ(record().gesture, -1);
}

TEST_F(Editor, ADestroyedParentIsSurvivedAndLaterTicksDrawNothing) {
  open(1400);
  XDestroyWindow(dpy, parent);
  parent = 0;
  XSync(dpy, False);
  ASSERT_TRUE(tickUntil([&] { return editor().window == 0; }));
  EXPECT_EQ(editor().windowSurface, nullptr);
  // A change that would redraw: the ticks go on without a window, and have nothing to draw into.
  testhost::InputEvents in;
  in.paramValue(1, 3.0);
  params->flush(plugin(), in.list(), nullptr);
  settle();
  EXPECT_EQ(editor().window, 0u);
  EXPECT_EQ(editor().windowSurface, nullptr);
  EXPECT_TRUE(gui->show(plugin())) << "showing a window that is gone is harmless";
  EXPECT_TRUE(gui->set_size(plugin(), 1000, 495));
  gui->destroy(plugin());
  EXPECT_EQ(record().gui, nullptr);
}

TEST_F(Editor, ReparentingDropsTheOldWindowsEvents) {
  open(1400);
  const Window first = editor().window;
  clap_window_t win{CLAP_WINDOW_API_X11, {}};
  win.x11 = parent;
  ASSERT_TRUE(gui->set_parent(plugin(), &win));
  ASSERT_TRUE(gui->show(plugin()));
  const Window second = editor().window;
  EXPECT_NE(second, first);
  // The old window's DestroyNotify arrives now; it belongs to another window and changes nothing.
  settle();
  EXPECT_EQ(editor().window, second);
  EXPECT_NE(editor().windowSurface, nullptr);
}

// ---- the editor's life cycle ---------------------------------------------------------------------

// What a host does to a shown editor, each with a knob being dragged and without. Afterwards the
// host has seen exactly one gesture end for the gesture begun, and the editor, shown again where it
// still exists, takes pointer movement without a button as hovering only.
TEST_F(Editor, LifeCycleEventsLeaveNoDragBehind) {
  const Geo g{1400};
  const double kx = g.px(306), ky = g.px(140);  // TREBLE
  auto setParent = [&] {
    clap_window_t win{CLAP_WINDOW_API_X11, {}};
    win.x11 = parent;
    ASSERT_TRUE(gui->set_parent(plugin(), &win));
    ASSERT_TRUE(gui->set_size(plugin(), 1400, 693));
  };
  auto show = [&] { ASSERT_TRUE(gui->show(plugin())); };
  auto destroyParent = [&] {
    XDestroyWindow(dpy, parent);
    parent = 0;
    XSync(dpy, False);
  };
  struct Case {
    const char* what;
    // The editor is told at once (a call, or an event the next tick reads), so the gesture ends
    // before the editor is seen again; otherwise it ends at the first movement without the button.
    bool told;
    std::function<void()> act;    // while the button is still held during a drag
    std::function<void()> again;  // the host shows the editor again; empty: the instance is gone
  } cases[] = {
      {"hidden", true, [&] { ASSERT_TRUE(gui->hide(plugin())); }, show},
      {"parent destroyed", true,
       [&] {
         destroyParent();
         ASSERT_TRUE(tickUntil([&] { return editor().window == 0; }));
       },
       [&] {
         makeParent(2600, 1287);
         setParent();
         show();
       }},
      {"given a second parent", true, setParent, show},
      {"editor destroyed", true, [&] { gui->destroy(plugin()); },
       [&] {
         ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
         setParent();
         show();
       }},
      {"parent unmapped and mapped again by the host alone", false,
       [&] {
         XUnmapWindow(dpy, parent);
         XSync(dpy, False);
         settle();
       },
       [&] {
         XMapWindow(dpy, parent);
         XSync(dpy, False);
       }},
      // Closing a project: the host's windows go first, then the instances. An X error of ours
      // reaching the host's handler, here Xlib's default, would end this process.
      {"instance destroyed after its parent", true,
       [&] {
         destroyParent();
         inst.reset();
       },
       nullptr},
  };
  auto count = [](const std::vector<Out>& ev, uint16_t type) {
    return std::count_if(ev.begin(), ev.end(), [&](const Out& e) { return e.type == type && e.id == 1; });
  };
  for (const auto& c : cases) {
    for (const bool drag : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (drag ? ", during a drag" : ""));
      // A fresh instance with its editor open, the pointer on TREBLE.
      inst.reset();
      if (parent) destroyParent();
      inst = testhost::Instance::create(*module, host);
      ASSERT_TRUE(inst);
      open(1400);
      drain();
      moveTo(kx, ky);
      if (drag) {
        button(1, true);
        moveTo(kx, ky - 20);
        ASSERT_TRUE(tickUntil([&] { return value(1) != 0.0; }));
      }
      c.act();
      ASSERT_FALSE(HasFatalFailure());
      if (drag) button(1, false);  // the editor's window is gone or unviewable: the release goes elsewhere
      if (!c.again) continue;      // and this process is still here
      settle();
      const auto early = drain();
      c.again();
      ASSERT_FALSE(HasFatalFailure());
      settle();
      const double before = value(1);
      for (int dy = 10; dy <= 60; dy += 10) moveTo(kx, ky - 20 - dy);
      settle();
      EXPECT_EQ(value(1), before) << "plain pointer movement turned the knob";
      const auto late = drain();
      EXPECT_EQ(count(early, BEGIN) + count(late, BEGIN), drag ? 1 : 0) << "gesture begins";
      EXPECT_EQ(count(early, END) + count(late, END), drag ? 1 : 0) << "gesture ends";
      if (c.told) {
        EXPECT_EQ(count(early, END), drag ? 1 : 0) << "gesture ends before the editor was seen again";
      }
    }
  }
}

// ---- the editor's edits on their way to the host -------------------------------------------------

TEST_F(Editor, EditsQueueTheGesturesAHostExpects) {
  ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
  q3gui::Gui& g = editor();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::pair<uint16_t, clap_id>> want;  // the events, in order
    int flushes;                                     // requests to flush it makes
  } steps[] = {
      {"a value outside a gesture is a whole gesture", [&] { g.setParam(3, 2.5); },
       {{BEGIN, 3}, {VALUE, 3}, {END, 3}}, 1},
      {"setting the current value queues nothing", [&] { g.setParam(3, 2.5); }, {}, 0},
      {"out of range is limited first", [&] { g.setParam(0, 99); }, {{BEGIN, 0}, {VALUE, 0}, {END, 0}}, 1},
      {"a begin", [&] { g.editGesture(1, true); }, {{BEGIN, 1}}, 1},
      {"a value inside it is a value alone", [&] { g.setParam(1, 1.0); }, {{VALUE, 1}}, 1},
      {"another parameter's value inside it is its own gesture", [&] { g.setParam(2, 1.0); },
       {{BEGIN, 2}, {VALUE, 2}, {END, 2}}, 1},
      {"an end for a parameter not open queues nothing, asks nothing", [&] { g.editGesture(2, false); }, {}, 0},
      {"a begin on another parameter ends the open one first", [&] { g.editGesture(4, true); },
       {{END, 1}, {BEGIN, 4}}, 1},
      {"a begin on the same parameter too", [&] { g.editGesture(4, true); }, {{END, 4}, {BEGIN, 4}}, 1},
      {"ids outside the table are ignored", [&] { g.editGesture(20, true); }, {}, 0},
      {"the end", [&] { g.editGesture(4, false); }, {{END, 4}}, 1},
  };
  drain();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    const int before = host.flushes.load();
    st.act();
    EXPECT_EQ(host.flushes.load() - before, st.flushes);
    const auto ev = drain();
    ASSERT_EQ(ev.size(), st.want.size());
    for (size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].type, st.want[i].first) << i;
      EXPECT_EQ(ev[i].id, st.want[i].second) << i;
    }
  }
  EXPECT_EQ(value(0), 10.0);
  EXPECT_EQ(value(3), 2.5);
}

TEST_F(Editor, TheCallablesReachTheInstance) {
  ASSERT_TRUE(gui->create(plugin(), CLAP_WINDOW_API_X11, false));
  q3gui::Gui& g = editor();
  testhost::InputEvents in;
  in.paramValue(11, 7.5);
  params->flush(plugin(), in.list(), nullptr);
  EXPECT_EQ(g.getParam(11), 7.5);
  g.setParam(17, -6.0);
  EXPECT_EQ(value(17), -6.0);
  EXPECT_TRUE(record().paramsDirty.load());
  record().inPeak.store(0.7);
  g.resetPeak();
  EXPECT_EQ(record().inPeak.load(), 0.0);
  std::vector<double> now{1.0}, ref{2.0};
  g.askCurves(now, ref);  // no plot engine for this rate yet: both empty, a job starts
  EXPECT_TRUE(now.empty() && ref.empty());
}

TEST_F(Editor, TheBuiltModuleOpensItsEditor) {
  // The .clap file a host loads, not the shell linked into this test: its editor links and draws.
  std::string error;
  auto built = testhost::Module::load(Q3_PLUGIN_PATH, error);
  ASSERT_TRUE(built) << error;
  testhost::Host h;
  auto other = testhost::Instance::create(*built, h);
  ASSERT_TRUE(other);
  const auto* ogui = other->ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
  const auto* otimer = other->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  ASSERT_TRUE(ogui && otimer);
  ASSERT_TRUE(ogui->create(other->plugin(), CLAP_WINDOW_API_X11, false));
  const Window p = makeParent(1400, 693);
  clap_window_t win{CLAP_WINDOW_API_X11, {}};
  win.x11 = p;
  ASSERT_TRUE(ogui->set_parent(other->plugin(), &win));
  ASSERT_TRUE(ogui->show(other->plugin()));
  ASSERT_EQ(h.timers.size(), 1u);
  otimer->on_timer(other->plugin(), h.timers[0].id);
  XSync(dpy, False);
  const Geo g{1400};
  XImage* img = XGetImage(dpy, p, int(g.lx(400)), int(g.ly(140)), 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  EXPECT_EQ(px, 0x191B1Fu) << "the lower strip's background (25, 27, 31)";
  ogui->destroy(other->plugin());
  EXPECT_TRUE(h.timers.empty());
}

// ---- pixels ----------------------------------------------------------------------------------------

// The colours the editor must show at the places its geometry gives, at two widths.
class EditorPixels : public EditorTest, public ::testing::WithParamInterface<int> {};

TEST_P(EditorPixels, PointersLedsMetersAndCurvesHaveTheirColours) {
  const int w = GetParam();
  const Geo g{double(w)};
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  // A setting with a visible difference to the reference: treble down, EQ 2 off.
  testhost::InputEvents in;
  in.paramValue(1, -5.0);
  in.paramValue(13, 0.0);
  params->flush(plugin(), in.list(), nullptr);
  open(w);
  // Meters: stage 0 green, 1 amber, 2 red (over), power 105 W (over).
  const double meters[5] = {0.3, 0.8, 1.2, 0.0, 105.0};
  for (int k = 0; k < 5; ++k) record().meter[k].store(meters[k]);
  // The response curves arrive once the plot job has built its core.
  ASSERT_TRUE(waitFor([&] {
    tick();
    return !editor().curveNow.empty();
  }));
  tick();
  const Shot s = shot();
  s.save("editor-" + std::to_string(w) + ".png");
  ASSERT_EQ(s.w, w);

  const Rgb pointer{28, 28, 30};
  // At 700 pixels the 3.5-unit pointer is 1.2 pixels wide and no pixel is wholly covered; the
  // light cap around it is above 150 in every channel, so a pixel this dark is the pointer.
  const int pointerTol = w >= 1400 ? 12 : 50;
  struct Probe {
    const char* what;
    double x, y;
    Rgb want;
    int tol;
  } probes[] = {
      // VOLUME at 5 points straight up: halfway along the pointer, 0.37 r above the centre.
      {"VOLUME pointer", g.px(214), g.px(140 - 0.37 * 27), pointer, pointerTol},
      // TREBLE at -5 is position 0: 150 degrees left of up.
      {"TREBLE pointer", g.px(306 - 0.37 * 27 * std::sin(150 * M_PI / 180)),
       g.px(140 + 0.37 * 27 * std::cos(150 * M_PI / 180) * -1), pointer, pointerTol},
      {"EQ 1 LED lit", g.px(574), g.px(42), {255, 58, 40}, 12},
      {"EQ 2 LED unlit", g.px(958), g.px(42), {70, 22, 26}, 6},
      {"input stage meter green", g.lx(570), g.ly(36 + 6), {62, 194, 90}, 3},
      {"volume stage meter amber", g.lx(570), g.ly(54 + 6), {232, 178, 60}, 3},
      {"EQ 1 stage meter red", g.lx(570), g.ly(72 + 6), {255, 59, 42}, 3},
      {"EQ 2 stage empty trough", g.lx(600), g.ly(90 + 6), {15, 17, 20}, 3},
      {"power meter red", g.lx(570), g.ly(108 + 6), {255, 59, 42}, 3},
      {"lower strip", g.lx(400), g.ly(140), {25, 27, 31}, 2},
      {"plot background", g.lx(30), g.ly(150 + 150), {20, 22, 26}, 2},
  };
  // The best match among the pixel and its eight neighbours: a probe on a thin line may sit a
  // pixel off its centre.
  auto best = [&](double x, double y, Rgb want) {
    Rgb b = s.at(x, y);
    auto dist = [&](Rgb c) { return std::max({std::abs(c.r - want.r), std::abs(c.g - want.g), std::abs(c.b - want.b)}); };
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        if (dist(s.at(x + dx, y + dy)) < dist(b)) b = s.at(x + dx, y + dy);
    return b;
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what);
    const Rgb got = best(p.x, p.y, p.want);
    EXPECT_PRED3(near, got, p.want, p.tol) << "got " << got << " want " << p.want;
  }

  // The two curves: where the current one lies on the grid its own values define, and where the
  // reference one lies (somewhere along a dash) at a frequency the treble setting pulls apart.
  const auto& now = editor().curveNow;
  const auto& ref = editor().curveRef;
  double mn = 1e9, mx = -1e9;
  for (const auto* c : {&now, &ref})
    for (double v : *c) mn = std::min(mn, v), mx = std::max(mx, v);
  const double lo = std::min(5 * std::floor((mn - 3) / 5), -25.0), hi = std::max(5 * std::ceil((mx + 3) / 5), 15.0);
  auto plotY = [&](double dB) { return g.ly(150 + 260 - (dB - lo) * 224 / (hi - lo)); };
  auto plotX = [&](int m) { return g.lx(58 + 1124.0 * m / 119); };
  auto nearCurve = [&](int m, double dB, Rgb want, int radius) {
    for (int dx = -radius; dx <= radius; ++dx)
      for (int dy = -radius; dy <= radius; ++dy)
        if (near(s.at(plotX(m) + dx, plotY(dB) + dy), want, 20)) return true;
    return false;
  };
  EXPECT_TRUE(nearCurve(60, now[60], {77, 163, 255}, 1)) << "current curve at " << now[60] << " dB";
  int refHits = 0;
  for (int m = 100; m < 119; ++m) refHits += nearCurve(m, ref[m], {141, 145, 154}, 1);
  EXPECT_GT(refHits, 3) << "the dashed reference curve";
  EXPECT_LT(now[110], ref[110] - 3) << "treble -5 lies below the reference at high frequencies";
}

INSTANTIATE_TEST_SUITE_P(Widths, EditorPixels, ::testing::Values(1400, 700));

// ---- playing ---------------------------------------------------------------------------------------

TEST_F(Editor, WhilePlayingTheMetersAndThePeakShowTheAudio) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  testhost::InputEvents in;
  in.paramValue(0, 7.5);   // volume up
  in.paramValue(3, 3.0);   // some bass
  in.paramValue(6, 2.0);   // EQ 1 low
  in.paramValue(4, 2.5);
  params->flush(plugin(), in.list(), nullptr);
  open(1400);
  const Geo g{1400};
  moveTo(g.px(606), g.px(140));  // hovering EQ 1 LEVEL shows its read-out
  testhost::AudioPort ain(2, 256), aout(2, 256);
  clap_process_t proc{};
  proc.frames_count = 256;
  proc.audio_inputs = &ain.buffer;
  proc.audio_outputs = &aout.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  // Half a second of a plucked 55 Hz note at -6 dBFS peak, a tick every 33 ms of audio.
  for (int b = 0; b < 94; ++b) {
    for (uint32_t k = 0; k < 256; ++k) {
      const double t = (b * 256.0 + k) / 48000;
      const float v = float(0.5 * std::exp(-2.0 * t) * std::sin(2 * M_PI * 55 * t));
      ain.f32[0][k] = ain.f32[1][k] = v;
    }
    ASSERT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
    if (b % 6 == 5) tick();
  }
  ASSERT_TRUE(waitFor([&] {
    tick();
    return !editor().curveNow.empty();
  }));
  settle();
  EXPECT_TRUE(editor().metersLive);
  EXPECT_GT(editor().stageLevel[0], 0.01) << "the input stage meter moved";
  EXPECT_GT(editor().stageLevel[4], 0.05) << "the power meter moved";
  // The automatic input reference holds the peak of the playing.
  EXPECT_NEAR(editor().inputPeakDbfs, 20 * std::log10(0.5), 0.2);
  EXPECT_EQ(editor().hover, 4);
  shot().save("editor-playing.png");
  plugin()->stop_processing(plugin());
  plugin()->deactivate(plugin());
}

// ---- the host timer --------------------------------------------------------------------------------

TEST_F(Editor, StatusLineSaysWhatRunsAndBeforeActivationWhatIsChosen) {
  // Each step shows at the next tick: the text from its first separator on changed.
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* status;
  };
  auto choose4x = [&] {
    testhost::InputEvents in;
    in.paramValue(16, 1.0);
    params->flush(plugin(), in.list(), nullptr);
  };
  const Step steps[] = {
      {"opened before activation: no amplifier runs", [] {}, "not running \u00b7 2x oversampling chosen"},
      {"4x chosen while inactive", choose4x, "not running \u00b7 4x oversampling chosen"},
      {"activated", [&] { ASSERT_TRUE(plugin()->activate(plugin(), 44100, 1, 256)); },
       "CPU 0 % of one core \u00b7 4x oversampling \u00b7 44100 Hz"},
      {"idle", [&] { record().idle.store(true); },
       "CPU 0 % of one core \u00b7 4x oversampling \u00b7 44100 Hz \u00b7 idle (silent input)"},
      {"deactivated", [&] { plugin()->deactivate(plugin()); }, "not running \u00b7 4x oversampling chosen"},
  };
  open(1400);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    tick();
    EXPECT_EQ(record().status, s.status);
    EXPECT_EQ(editor().statusText(), record().status);
  }
}

TEST_F(Editor, LoadFigureRefreshesOnTheFifteenthTick) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));  // a load figure shows only while running
  open(1400);
  tick();
  int ticks = 0;
  // Line the refresh counter up with a committed text.
  record().cpuLoad.store(0.0);
  while (record().statusTicks != 0 && ticks++ < 20) tick();
  record().cpuLoad.store(0.237);
  for (int i = 1; i <= 14; ++i) {
    tick();
    ASSERT_EQ(record().status.rfind("CPU 0 %", 0), 0u) << "tick " << i;
  }
  tick();
  EXPECT_EQ(record().status.rfind("CPU 24 % of one core", 0), 0u) << record().status;
  plugin()->deactivate(plugin());
}

TEST_F(Editor, MetersHoldTheirPeakAndFallBy15PercentATick) {
  open(1400);
  record().meter[4].store(1.0);
  tick();
  record().meter[4].store(0.0);
  const double want[] = {1.0, 0.85, 0.7225, 0.614125};
  for (double w : want) {
    EXPECT_DOUBLE_EQ(editor().stageLevel[4], w);
    tick();
  }
  EXPECT_FALSE(editor().metersLive) << "inactive";
  ASSERT_TRUE(plugin()->activate(plugin(), 44100, 1, 256));
  tick();
  EXPECT_TRUE(editor().metersLive);
  EXPECT_EQ(editor().running4x, 0);
  record().idle.store(true);
  tick();
  EXPECT_FALSE(editor().metersLive) << "idle";
  plugin()->deactivate(plugin());
}

TEST_F(Editor, InputPeakInDbfs) {
  open(1400);
  EXPECT_EQ(editor().inputPeakDbfs, -999.0);
  record().inPeak.store(0.5);
  tick();
  EXPECT_NEAR(editor().inputPeakDbfs, -6.0206, 1e-4);
  // A click on the input reference text restarts the measurement.
  const Geo g{1400};
  click(g.lx(1020), g.ly(145));
  ASSERT_TRUE(tickUntil([&] { return editor().inputPeakDbfs == -999.0; }));
  EXPECT_EQ(record().inPeak.load(), 0.0);
}

TEST_F(Editor, AFreshPlotEngineClearsThePlotKeyAndTheCurvesAppear) {
  open(1400, false);
  // The first pass asked for curves; no plot engine existed yet, so a job is building one.
  ASSERT_FALSE(editor().plotKey.empty());
  EXPECT_TRUE(editor().curveNow.empty());
  // When it delivers, the curves appear with nothing else changing on the panel.
  EXPECT_TRUE(waitFor([&] {
    tick();
    return !editor().curveNow.empty();
  }));
  EXPECT_EQ(editor().curveNow.size(), 120u);
  EXPECT_FALSE(record().plotFresh.load());
  // The clearing itself, seen without a redraw to ask again.
  record().plotFresh.store(true);
  editor().plotKey = "stale";
  tick();
  EXPECT_FALSE(record().plotFresh.load());
  EXPECT_NE(editor().plotKey, "stale");
}

TEST_F(Editor, ATickIsSkippedWhileTheEditorLockIsHeldElsewhere) {
  open(1400);
  record().inPeak.store(0.25);
  std::atomic<bool> held{false}, release{false};
  std::thread other([&] {
    std::lock_guard<std::recursive_mutex> lock(record().guiM);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  tick();  // must not wait
  release = true;
  other.join();
  EXPECT_EQ(editor().inputPeakDbfs, -999.0) << "the skipped tick wrote nothing";
  tick();
  EXPECT_NEAR(editor().inputPeakDbfs, -12.0412, 1e-4);
}

TEST_F(Editor, AnEditorsWorkMakesNoRequestOnAnotherInstancesConnection) {
  open(1400);
  testhost::Host otherHost;
  auto other = testhost::Instance::create(*module, otherHost);
  ASSERT_TRUE(other);
  const auto* otherGui = other->ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
  ASSERT_TRUE(otherGui->create(other->plugin(), CLAP_WINDOW_API_X11, false));
  Display* const theirs = static_cast<Plugin*>(other->plugin()->plugin_data)->display.get();
  ASSERT_NE(theirs, nullptr);
  const unsigned long next = NextRequest(theirs);
  // This editor's ticks (with redraws), resizes, hides and shows.
  record().meter[4].store(50.0);
  settle(8);
  ASSERT_TRUE(gui->set_size(plugin(), 1000, 495));
  ASSERT_TRUE(gui->hide(plugin()));
  ASSERT_TRUE(gui->show(plugin()));
  settle();
  EXPECT_EQ(NextRequest(theirs), next) << "each of them cost the other instance a round trip";
  otherGui->destroy(other->plugin());
}

TEST_F(Editor, ATickWithNothingChangedDrawsNothing) {
  open(1400);
  settle();
  const std::string sig = editor().lastSignature;
  // Paint a marker into the window behind the editor's back: a tick that drew would cover it.
  GC gc = XCreateGC(dpy, editor().window, 0, nullptr);
  XSetForeground(dpy, gc, 0x00FF00);
  XFillRectangle(dpy, editor().window, gc, 10, 10, 4, 4);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  tick();
  EXPECT_EQ(editor().lastSignature, sig);
  EXPECT_TRUE(near(shot().at(11, 11), {0, 255, 0}, 0)) << "the tick redrew";
  // A change does draw.
  testhost::InputEvents in;
  in.paramValue(0, 7.0);
  params->flush(plugin(), in.list(), nullptr);
  tick();
  EXPECT_FALSE(near(shot().at(11, 11), {0, 255, 0}, 0));
}

// ---- parents of another kind -----------------------------------------------------------------------

int hostErrors = 0;
int countingHandler(Display*, XErrorEvent*) {
  ++hostErrors;
  return 0;
}

TEST_F(Editor, AParentWithAnotherVisualShowsThePanelAndRaisesNoErrorAtTheHost) {
  XVisualInfo vi{};
  if (!XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi)) GTEST_SKIP() << "no 32-bit visual";
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(dpy, DefaultRootWindow(dpy), vi.visual, AllocNone);
  a.border_pixel = 0;
  a.background_pixel = 0;
  parent = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 693, 0, 32, InputOutput, vi.visual,
                         CWColormap | CWBorderPixel | CWBackPixel, &a);
  XMapWindow(dpy, parent);
  XSync(dpy, False);
  hostErrors = 0;
  auto* before = XSetErrorHandler(countingHandler);
  open(1400);
  settle();
  // The editor draws: its lower strip, and the lit EQ 1 LED with its channels in their places.
  const Geo g{1400};
  const Shot s = shot();
  s.save("editor-argb-parent.png");
  EXPECT_PRED3(near, s.at(g.lx(400), g.ly(140)), (Rgb{25, 27, 31}), 2);
  EXPECT_PRED3(near, s.at(g.px(574), g.px(42)), (Rgb{255, 58, 40}), 12);
  gui->hide(plugin());
  gui->destroy(plugin());
  XSync(dpy, False);
  XSetErrorHandler(before);
  EXPECT_EQ(hostErrors, 0);
  XFreeColormap(dpy, a.colormap);
}

}  // namespace
