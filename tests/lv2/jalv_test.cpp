// The LV2 bundle in a real third-party host: Debian's jalv.gtk3 runs the stereo plug-in as a JACK
// client (on a dummy-driver JACK server of the test's own) and embeds the editor's X11 UI through
// suil. The test finds the editor inside jalv's window, checks from its pixels that it is the
// editor, drags VOLUME with real pointer input and reads back the port value jalv holds.
//
// jalv prints no input control changes, and its GTK build reads no commands. What it does offer
// is File > Save (Ctrl+S): a state directory whose state.ttl lists every input port's value as jalv
// holds it (lv2:port [ lv2:symbol "volume" ; pset:value 9.0 ]), beside the plug-in's own state
// text. The test saves once before the drag and once after it, by keyboard through XTest.
//
// A knob move reaches jalv only through the plug-in's run() (which hands the edit to the UI) and
// the UI's idle() (which writes the port), so a saved value that moved shows the whole path works.
//
// Skipped where jalv.gtk3 or jackd is not installed, or without an X server (failed instead when
// Q3_REQUIRE_X is set). A crash of jalv or jackd is retried once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break GoogleTest's

#include "lv2/layout.h"
#include "tests/support/child_process.h"
#include "tests/plugin/xhost.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* PLUGIN_NAME = "Corvane Q500-III Bass Amp (stereo)";  // jalv's window title
constexpr int EDITOR_W = 1400;  // the editor's default size
constexpr int EDITOR_H = 693;

// jalv or jackd ended by a signal: something a retry may not meet again.
struct HostCrash : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// jalv or jackd exited by itself (a sanitizer's report ends jalv so, and so does a plug-in that
// refuses to instantiate): a failure, not retried.
struct HostExit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using childproc::Child;
using childproc::environment;
using childproc::onPath;
std::string tail(const fs::path& file) { return childproc::tail(file, 40); }

// jalv's state file: each input port's value by symbol, and the plug-in's own state text as
// parameter id -> value.
struct Saved {
  std::map<std::string, double> port;
  std::map<int, double> param;
};

std::optional<Saved> readState(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  Saved s;
  // Each port: lv2:symbol "volume" ; pset:value 9.0
  for (size_t at = text.find("lv2:symbol \""); at != std::string::npos; at = text.find("lv2:symbol \"", at)) {
    at += 12;
    const size_t quote = text.find('"', at);
    const size_t value = text.find("pset:value ", quote);
    if (quote == std::string::npos || value == std::string::npos) break;
    s.port[text.substr(at, quote - at)] = std::strtod(text.c_str() + value + 11, nullptr);
  }
  const size_t open = text.find("\"\"\"");
  const size_t close = open == std::string::npos ? open : text.find("\"\"\"", open + 3);
  if (close != std::string::npos) {
    std::stringstream lines(text.substr(open + 3, close - open - 3));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) s.param[std::stoi(line.substr(0, eq))] = std::stod(line.substr(eq + 1));
    }
  }
  // Not yet written whole while a parameter's port is missing (jalv lists the free-wheeling port too).
  for (const char* symbol : q3lv2::SYMBOL)
    if (!s.port.count(symbol)) return std::nullopt;
  return s;
}

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }  // windows of other clients come and go

class JalvSession {
 public:
  JalvSession(Display* dpy, fs::path dir) : dpy_(dpy), dir_(std::move(dir)) {}

  // One run of the whole scenario. Failures are gtest failures; jalv or jackd ending on its own
  // throws HostCrash (a signal: nothing is recorded yet, so that the caller may retry) or HostExit.
  void run();

 private:
  // Polls done() every 20 ms until it holds or the deadline passes; throws HostCrash or HostExit
  // when jalv or jackd ended meanwhile.
  bool waitUntil(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      if (done()) return true;
      checkAlive();
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void checkAlive() {
    for (Child* c : {jack_.get(), jalv_.get()}) {
      if (!c || c->stopped() || c->running()) continue;
      if (c->crashed()) throw HostCrash(c->how() + "\n" + tail(c->log()));
      throw HostExit(c->how() + "\n" + logs());
    }
  }
  // When each step was done, for the log: where the time goes, and how far a failed run came.
  void mark(const std::string& what) {
    char at[32];
    std::snprintf(at, sizeof at, " %.2f s", std::chrono::duration<double>(Clock::now() - start_).count());
    timeline_ += (timeline_.empty() ? "" : ", ") + what + at;
  }
  std::string logs() {
    std::string s = "steps: " + timeline_ + "\n";
    for (Child* c : {jack_.get(), jalv_.get()})
      if (c) s += c->how() + ", log " + c->log().string() + ":\n" + tail(c->log());
    return s;
  }

  // A viewable window of jalv's process with this exact title: a top-level window (a child of the
  // root, or of a window manager's frame where one runs).
  Window topLevel(const std::string& title, Window under = 0, int depth = 0) {
    if (!under) under = DefaultRootWindow(dpy_);
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, under, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      if (titled(kids[i], title) && viewable(kids[i]) && ownedByJalv(kids[i])) found = kids[i];
      else if (depth < 1) found = topLevel(title, kids[i], depth + 1);
    }
    if (kids) XFree(kids);
    return found;
  }
  bool titled(Window w, const std::string& title) {
    char* name = nullptr;
    if (!XFetchName(dpy_, w, &name) || !name) return false;
    const bool same = title == name;
    XFree(name);
    return same;
  }
  bool ownedByJalv(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    if (XGetWindowProperty(dpy_, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success || !data)
      return false;
    const bool owned = format == 32 && count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == jalv_->pid();
    XFree(data);
    return owned;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  // The embedded UI: the viewable leaf reached by always entering the largest viewable child
  // (jalv's window -> suil's socket -> its plug -> the editor's own window).
  Window largestLeaf(Window w) {
    for (;;) {
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return 0;
      Window best = 0;
      long bestArea = 0;
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable &&
            long(a.width) * a.height > bestArea) {
          best = kids[i];
          bestArea = long(a.width) * a.height;
        }
      }
      if (kids) XFree(kids);
      if (!best) return w;
      w = best;
    }
  }

  Shot grab(Window w) {
    XSync(dpy_, False);
    Shot s;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return s;
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.w = a.width;
    s.h = a.height;
    s.px.resize(size_t(s.w) * s.h);
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) s.px[size_t(y) * s.w + x] = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
    return s;
  }

  // Real input, as a person gives it.
  void pointerTo(Window w, double x, double y) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), int(std::lround(x)), int(std::lround(y)), &rx, &ry,
                          &child);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, 0);
    XSync(dpy_, False);
  }
  // Out of every window of jalv's, so that keys go to the focused window.
  void pointerAway() {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), DisplayWidth(dpy_, DefaultScreen(dpy_)) - 2,
                         DisplayHeight(dpy_, DefaultScreen(dpy_)) - 2, 0);
    XSync(dpy_, False);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, 0);
    XSync(dpy_, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  // Without a window manager the test gives the keyboard focus, as a window manager would.
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }

  // jalv's File > Save through its shortcut, into <cwd>/<name>: its file dialog opens in the
  // working folder, takes the typed name and saves on Return. Returns what the state file holds.
  std::optional<Saved> save(Window jalvWindow, const std::string& name);

  Display* dpy_;
  fs::path dir_;
  Clock::time_point start_ = Clock::now();
  std::string timeline_;
  std::unique_ptr<Child> jack_;
  std::unique_ptr<Child> jalv_;
};

std::optional<Saved> JalvSession::save(Window jalvWindow, const std::string& name) {
  pointerAway();
  focus(jalvWindow);
  key(XK_Control_L, true);
  tap(XK_s);
  key(XK_Control_L, false);
  Window dialog = 0;
  if (!waitUntil([&] { return (dialog = topLevel("Save State")) != 0; })) {
    ADD_FAILURE() << "jalv opened no \"Save State\" dialog on Ctrl+S\n" << logs();
    return std::nullopt;
  }
  focus(dialog);
  for (char c : name) tap(XStringToKeysym(std::string(1, c).c_str()));
  const fs::path file = dir_ / "home" / name / "state.ttl";
  std::optional<Saved> saved;
  int returns = 0;
  // Return saves, but one pressed while the name entry still looks the typed name up in the folder
  // (GTK does that in the background) is lost: Return is pressed again while the dialog stays open.
  auto lastReturn = Clock::now() - std::chrono::hours(1);
  const bool done = waitUntil([&] {
    if (!viewable(dialog) && (saved = readState(file))) return true;
    if (viewable(dialog) && Clock::now() - lastReturn > std::chrono::milliseconds(400)) {
      focus(dialog);
      tap(XK_Return);
      ++returns;
      lastReturn = Clock::now();
    }
    return false;
  });
  mark("saved " + name + " (" + std::to_string(returns) + " Return)");
  if (!done) ADD_FAILURE() << "no state saved at " << file << " (the dialog " << (viewable(dialog) ? "is still open" : "closed")
                           << ")\n" << logs();
  return saved;
}

void JalvSession::run() {
  const fs::path home = dir_ / "home";
  fs::remove_all(dir_);
  fs::create_directories(home);
  const fs::path bundle = Q3_LV2_BUNDLE;
  const std::string server = "q3lv2ui-" + std::to_string(getpid()) + "-" + dir_.filename().string();

  // The JACK server: dummy driver, no real-time scheduling, a name of its own.
  jack_ = std::make_unique<Child>(
      "jackd", std::vector<std::string>{"jackd", "--no-realtime", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"},
      environment({{"JACK_NO_START_SERVER", "1"}}), dir_ / "jackd.log", dir_);
  {
    Child wait("jack_wait", {"jack_wait", "-s", server, "-w", "-t", "30"}, environment({{"JACK_NO_START_SERVER", "1"}}),
               dir_ / "jack_wait.log", dir_);
    ASSERT_TRUE(waitUntil([&] { return !wait.running(); }, std::chrono::seconds(40))) << "jack_wait hangs";
    checkAlive();
    ASSERT_TRUE(jack_->running()) << "the JACK server did not start\n" << logs();
    ASSERT_EQ(wait.how(), "jack_wait exited with status 0") << "the JACK server accepts no clients\n"
                                                            << tail(wait.log()) << logs();
  }
  mark("JACK server up");

  // jalv, pointed at the build's bundle alone, with a home, settings and caches of its own.
  std::map<std::string, std::string> env = {
      {"LV2_PATH", bundle.parent_path().string()},
      {"JACK_DEFAULT_SERVER", server},
      {"JACK_NO_START_SERVER", "1"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"GSETTINGS_BACKEND", "memory"},  // no dconf, which would look for a session bus
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  // An AddressSanitizer build's module brings the sanitizer's runtime into the uninstrumented host
  // when it is loaded (see the CMakeLists); the host's own leaks are not the plug-in's.
  if (Q3_HOST_ASAN) env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0:abort_on_error=1";
  jalv_ = std::make_unique<Child>("jalv.gtk3", std::vector<std::string>{"jalv.gtk3", q3lv2::URI_STEREO}, environment(env),
                                  dir_ / "jalv.log", home);

  // jalv's window, and in it the editor's.
  Window top = 0;
  const bool appeared = waitUntil([&] { return (top = topLevel(PLUGIN_NAME)) != 0; });
  ASSERT_TRUE(appeared) << "no window titled \"" << PLUGIN_NAME << "\" from jalv\n" << logs();
  mark("jalv's window");

  // The editor draws on the host's idle calls; its lower strip's background marks a drawn panel.
  const double s = EDITOR_W / 2000.0, t = EDITOR_W / 1200.0;
  const double stripX = 400 * t, stripY = 240 * s + 140 * t;
  Window editor = 0;
  Shot shot;
  const bool drawn = waitUntil([&] {
    editor = largestLeaf(top);
    shot = grab(editor);
    return shot.w == EDITOR_W && shot.h == EDITOR_H && near(shot.at(stripX, stripY), {25, 27, 31}, 2);
  });
  shot.save("lv2-jalv-editor.png");
  mark("editor drawn");
  if (!drawn) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, editor, &a);
    grab(top).save("lv2-jalv-window.png");
    FAIL() << "no drawn editor in jalv's window (shots/lv2-jalv-window.png): its largest leaf window is " << a.width
           << " x " << a.height << ", pixel " << shot.at(stripX, stripY) << " where the lower strip is (25, 27, 31)\n"
           << logs();
  }

  // What only the editor shows: the lit EQ 1 LED, and VOLUME at 5 pointing straight up.
  int vk = 0;
  while (q3gui::KPARAM[vk] != 0) ++vk;
  const double kx = q3gui::Q3KNOB[vk][0] * s, ky = q3gui::Q3KNOB[vk][1] * s, kr = q3gui::Q3KNOB[vk][2];
  const double tipX = kx, tipY = (q3gui::Q3KNOB[vk][1] - 0.37 * kr) * s;  // halfway along the pointer
  auto darkNear = [](const Shot& sh, double x, double y) {
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        if (near(sh.at(x + dx, y + dy), {28, 28, 30}, 12)) return true;
    return false;
  };
  EXPECT_PRED3(near, shot.at(q3gui::Q3LED[0][0] * s, q3gui::Q3LED[0][1] * s), (Rgb{255, 58, 40}), 12) << "EQ 1 LED";
  EXPECT_TRUE(darkNear(shot, tipX, tipY)) << "VOLUME's pointer at 5, got " << shot.at(tipX, tipY);

  const std::optional<Saved> before = save(top, "before");
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->port.count("volume"));
  EXPECT_EQ(before->port.at("volume"), 5.0) << "VOLUME's default";

  // VOLUME dragged up by 100 panel units, then let go.
  pointerTo(editor, kx, ky);
  XTestFakeButtonEvent(dpy_, 1, True, 0);
  for (int dy = 10; dy <= 100; dy += 10) pointerTo(editor, kx, ky - dy * s);
  XTestFakeButtonEvent(dpy_, 1, False, 0);
  pointerAway();
  Shot moved;
  const bool redrawn = waitUntil([&] {
    moved = grab(editor);
    return moved.w == EDITOR_W && !darkNear(moved, tipX, tipY);
  });
  moved.save("lv2-jalv-editor-dragged.png");
  mark("drag drawn");
  ASSERT_TRUE(redrawn) << "VOLUME's pointer did not move: the drag did not reach the editor";

  // Saved again until the value jalv holds moves: the edit takes the audio thread and an idle
  // call to reach it.
  std::optional<Saved> after;
  int saves = 0;
  while (saves < 5) {
    after = save(top, "after" + std::to_string(++saves));
    if (!after || after->port.at("volume") != before->port.at("volume")) break;
  }
  ASSERT_TRUE(after);
  const double volume = after->port.at("volume");
  std::cout << "jalv's volume port: " << before->port.at("volume") << " before the drag, " << volume << " after it ("
            << saves << (saves == 1 ? " save)" : " saves)") << std::endl;
  EXPECT_GT(volume, before->port.at("volume")) << "VOLUME dragged up";
  for (const auto& [symbol, v] : before->port) {
    if (symbol != "volume") {
      EXPECT_EQ(after->port.at(symbol), v) << symbol << " changed, only VOLUME was dragged";
    }
  }
  // The port and the plug-in's own parameter agree (the port holds it as a float).
  ASSERT_TRUE(after->param.count(0)) << "no VOLUME in the plug-in's state text";
  EXPECT_NEAR(volume, after->param.at(0), 1e-5 * std::max(1.0, volume));

  // jalv quits on SIGTERM: the UI and the plug-in are torn down within the grace time.
  const bool inTime = jalv_->stop(std::chrono::seconds(30));
  EXPECT_TRUE(inTime) << "jalv did not end within 30 s of SIGTERM\n" << logs();
  mark("jalv ended");
  std::cout << "steps: " << timeline_ << std::endl;
  if (inTime && jalv_->crashed()) throw HostCrash("on SIGTERM " + jalv_->how() + "\n" + tail(jalv_->log()));
  EXPECT_EQ(jalv_->how(), "jalv.gtk3 exited with status 0") << logs();
}

TEST(Lv2UiInJalv, TheEditorShowsAndAVolumeDragMovesThePortJalvHolds) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    if (std::getenv("Q3_REQUIRE_X")) FAIL() << "no X server at DISPLAY=" << (std::getenv("DISPLAY") ?: "");
    GTEST_SKIP() << "no X server reachable (DISPLAY unset or refused); the test command starts Xvfb";
  }
  for (const char* p : {"jalv.gtk3", "jackd", "jack_wait"})
    if (!onPath(p)) {
      XCloseDisplay(dpy);
      GTEST_SKIP() << p << " not found (Debian packages jalv and jackd2)";
    }
  int ev, err, maj, min;
  ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &err, &maj, &min)) << "the X server has no XTest";
  auto* previous = XSetErrorHandler(ignoreXErrors);
  fs::remove_all(Q3_RUN_DIR);
  for (int attempt = 1;; ++attempt) {
    try {
      JalvSession(dpy, fs::path(Q3_RUN_DIR) / ("attempt-" + std::to_string(attempt))).run();
      break;
    } catch (const HostExit& e) {
      ADD_FAILURE() << "a host program ended by itself: " << e.what();
      break;
    } catch (const HostCrash& e) {
      if (attempt == 2) {
        ADD_FAILURE() << "a host program crashed twice:\n" << e.what();
        break;
      }
      std::cout << "[ retry ] a host program crashed, running the session once more:\n" << e.what() << std::endl;
    }
  }
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
}

}  // namespace
