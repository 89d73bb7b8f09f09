// Qtractor as a third-party host of both editions at once: a session of two audio tracks, one
// with the LV2 bundle's stereo plug-in and one with the CLAP module in its plug-in chain, played by
// Qtractor on a dummy-driver JACK server of the test's own, in the test command's X server. The
// test opens each plug-in's editor as a person does (a double click on the plug-in in the track's
// chain), checks that Qtractor shows it at the editor's default size and that the editor drew its
// panel, and ends Qtractor with SIGTERM, which it answers by closing the session and exiting 0.
//
// Qtractor's engine opens the ALSA sequencer beside JACK and refuses to start without one; a
// machine without /dev/snd/seq gets the sequencer of tests/support/fake_alsa_seq.c, preloaded.
//
// Exit status: 0 passed, 1 failed, 77 skipped (qtractor, jackd or jack_wait not installed, or no
// X server while Q3_REQUIRE_X is unset). Screenshots go to build/shots.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int EDITOR_W = 1400;  // the editor's default size
constexpr int EDITOR_H = 693;
constexpr const char* LV2_URI = "https://kestrafon.de/lv2/corvane-q500iii#stereo";
constexpr const char* SERVER_PREFIX = "q3qtractor-";

// Qtractor names a plug-in's editor window "<plug-in name> - <track name> — Qtractor".
struct Track {
  const char* name;
  const char* editorTitle;
  const char* shot;  // the editor's screenshot, under build/shots
};
constexpr Track TRACKS[] = {
    {"LV2 amp", "Corvane Q500-III Bass Amp (stereo) - LV2 amp", "qtractor-lv2-editor.png"},
    {"CLAP amp", "Corvane Q500-III Bass Amp - CLAP amp", "qtractor-clap-editor.png"},
};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using childproc::Child;
using childproc::environment;
using childproc::onPath;
using childproc::readFile;
using childproc::Term;
std::string tail(const fs::path& file) { return childproc::tail(file, 30); }

// A window's contents, read back from the server.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0x00RRGGBB
  uint32_t at(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h ? px[size_t(y) * w + x] : 0xFFFFFFFF; }
  size_t colours() const { return std::set<uint32_t>(px.begin(), px.end()).size(); }
  void save(const std::string& name) const {
    if (w <= 0 || h <= 0) return;
    fs::create_directories(Q3_SHOTS_DIR);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) std::memcpy(data + size_t(y) * stride, &px[size_t(y) * w], size_t(w) * 4);
    cairo_surface_mark_dirty(s);
    cairo_surface_write_to_png(s, (fs::path(Q3_SHOTS_DIR) / name).c_str());
    cairo_surface_destroy(s);
  }
};

std::string rgb(uint32_t c) {
  char s[32];
  std::snprintf(s, sizeof s, "(%u, %u, %u)", c >> 16 & 255, c >> 8 & 255, c & 255);
  return s;
}

bool near(uint32_t c, int r, int g, int b, int tol) {
  return std::abs(int(c >> 16 & 255) - r) <= tol && std::abs(int(c >> 8 & 255) - g) <= tol &&
         std::abs(int(c & 255) - b) <= tol;
}

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }  // windows of other clients come and go

class QtractorSession {
 public:
  QtractorSession(Display* dpy, fs::path dir) : dpy_(dpy), dir_(std::move(dir)) {}
  void run();
  std::string steps() const { return timeline_; }

 private:
  // Polls done() every 50 ms until it holds or the deadline passes; fails when Qtractor or jackd
  // ended meanwhile, or when Qtractor shows an error or warning box.
  bool waitUntil(const std::function<bool()>& done, std::chrono::seconds deadline = 20s) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      if (done()) return true;
      checkAlive();
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  void checkAlive() {
    for (Child* c : {jack_.get(), qtractor_.get()})
      if (c && !c->running()) throw Failure(c->how() + " before the test stopped it\n" + logs());
    if (!qtractor_) return;
    for (const char* box : {"Error — Qtractor", "Warning — Qtractor"})
      if (Window w = topLevel([&](const std::string& t) { return t == box; })) {
        grab(w).save("qtractor-message-box.png");
        throw Failure(std::string("Qtractor shows a message box \"") + box +
                      "\" (shots/qtractor-message-box.png)\n" + logs());
      }
  }
  void mark(const std::string& what) {
    char at[32];
    std::snprintf(at, sizeof at, " %.2f s", std::chrono::duration<double>(Clock::now() - start_).count());
    timeline_ += (timeline_.empty() ? "" : ", ") + what + at;
  }
  std::string logs() {
    std::string s = "steps: " + timeline_ + "\n";
    for (Child* c : {jack_.get(), qtractor_.get()})
      if (c) s += c->how() + ", log " + c->log().string() + ":\n" + tail(c->log());
    if (fs::exists(dir_ / "messages.log")) s += "Qtractor's messages:\n" + tail(dir_ / "messages.log");
    return s;
  }

  // The title as the window manager would show it (Qt sets the UTF-8 _NET_WM_NAME).
  std::string title(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string t;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(dpy_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data) {
      t.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return t;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  // A viewable top-level window whose title passes the test. No window manager runs, so the
  // top-level windows are the root's children.
  Window topLevel(const std::function<bool(const std::string&)>& wanted) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
      if (viewable(kids[i]) && wanted(title(kids[i]))) found = kids[i];
    if (kids) XFree(kids);
    return found;
  }
  // The embedded editor: the viewable leaf reached by always entering the largest viewable child.
  Window largestLeaf(Window w) {
    for (;;) {
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return 0;
      Window best = 0;
      long bestArea = 0;
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable && long(a.width) * a.height > bestArea) {
          best = kids[i];
          bestArea = long(a.width) * a.height;
        }
      }
      if (kids) XFree(kids);
      if (!best) return w;
      w = best;
    }
  }
  // Read through the root window, which holds what is on the screen whatever the window's visual.
  Shot grab(Window w) {
    XSync(dpy_, False);
    Shot s;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return s;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.w = a.width;
    s.h = a.height;
    s.px.resize(size_t(s.w) * s.h);
    for (int yy = 0; yy < s.h; ++yy)
      for (int xx = 0; xx < s.w; ++xx) s.px[size_t(yy) * s.w + xx] = XGetPixel(img, xx, yy) & 0xFFFFFF;
    XDestroyImage(img);
    return s;
  }
  void doubleClick(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, 0);
    XSync(dpy_, False);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2; ++i) {
      XTestFakeButtonEvent(dpy_, 1, True, 0);
      XSync(dpy_, False);
      std::this_thread::sleep_for(30ms);
      XTestFakeButtonEvent(dpy_, 1, False, 0);
      XSync(dpy_, False);
      std::this_thread::sleep_for(60ms);
    }
  }

  void writeSession(const fs::path& file);
  void startJack();
  void startQtractor(const fs::path& session);
  // Where the plug-in of each track sits in Qtractor's track list, in the main window.
  std::vector<std::pair<int, int>> pluginSpots(Window main);
  void openEditor(Window main, const Track& track, std::pair<int, int> spot);

  Display* dpy_;
  fs::path dir_;
  std::string server_;
  Clock::time_point start_ = Clock::now();
  std::string timeline_;
  std::unique_ptr<Child> jack_;
  std::unique_ptr<Child> qtractor_;
};

// The session as Qtractor itself saves one, cut to what it needs: the Master buses, and two audio
// tracks on them, each with one plug-in. Qtractor finds an LV2 plug-in by its URI (on LV2_PATH),
// a CLAP plug-in by its file and index. The sample rate is the JACK server's: a session of another
// rate loads with a warning box and marked modified, and SIGTERM would then ask to save it.
void QtractorSession::writeSession(const fs::path& file) {
  auto track = [](const std::string& name, const std::string& type, const std::string& filename,
                  const std::string& label) {
    return R"(  <track name=")" + name + R"(" type="audio">
   <properties>
    <input-bus>Master</input-bus>
    <output-bus>Master</output-bus>
   </properties>
   <state>
    <mute>0</mute>
    <solo>0</solo>
    <record>0</record>
    <monitor>0</monitor>
    <gain>1</gain>
    <panning>0</panning>
   </state>
   <view>
    <height>96</height>
    <background-color>#000080</background-color>
    <foreground-color>#ffff00</foreground-color>
   </view>
   <controllers/>
   <clips/>
   <plugins>
    <plugin type=")" + type + R"(">
     <filename>)" + filename + R"(</filename>
     <index>0</index>
     <label>)" + label + R"(</label>
     <preset></preset>
     <direct-access-param>-1</direct-access-param>
     <activated>1</activated>
     <configs/>
     <params/>
     <controllers/>
     <editor-pos>0,0</editor-pos>
     <form-pos>0,0</form-pos>
    </plugin>
   </plugins>
  </track>
)";
  };
  auto bus = [](const char* kind, const char* extra) {
    return std::string("   <") + kind + R"(-bus name="Master" mode="duplex">
    <monitor>0</monitor>
)" + extra + R"(    <input-gain>1</input-gain>
    <input-panning>0</input-panning>
    <input-controllers/>
    <input-plugins/>
    <input-connects/>
    <output-gain>1</output-gain>
    <output-panning>0</output-panning>
    <output-controllers/>
    <output-plugins/>
    <output-connects/>
   </)" + kind + "-bus>\n";
  };
  std::ofstream out(file);
  out << R"(<!DOCTYPE qtractorSession>
<session name="q3host" version="Qtractor 0.9.31">
 <properties>
  <directory>)" << dir_.string() << R"(</directory>
  <description></description>
  <sample-rate>48000</sample-rate>
  <tempo>120</tempo>
  <ticks-per-beat>960</ticks-per-beat>
  <beats-per-bar>4</beats-per-bar>
  <beat-divisor>2</beat-divisor>
 </properties>
 <state>
  <loop-start>0</loop-start>
  <loop-end>0</loop-end>
  <punch-in>0</punch-in>
  <punch-out>0</punch-out>
 </state>
 <files>
  <audio-list/>
  <midi-list/>
 </files>
 <devices>
  <audio-engine>
   <audio-control>
    <transport-mode>duplex</transport-mode>
    <timebase>1</timebase>
   </audio-control>
)" << bus("audio", "    <channels>2</channels>\n    <auto-connect>1</auto-connect>\n")
      << R"(  </audio-engine>
  <midi-engine>
   <midi-control>
    <mmc-mode>duplex</mmc-mode>
    <mmc-device>127</mmc-device>
    <spp-mode>duplex</spp-mode>
    <clock-mode>none</clock-mode>
   </midi-control>
)" << bus("midi", "") << R"(  </midi-engine>
 </devices>
 <tracks>
  <view>
   <pixels-per-beat>32</pixels-per-beat>
   <horizontal-zoom>100</horizontal-zoom>
   <vertical-zoom>100</vertical-zoom>
   <snap-per-beat>4</snap-per-beat>
   <edit-head>0</edit-head>
   <edit-tail>0</edit-tail>
  </view>
)" << track(TRACKS[0].name, "LV2", LV2_URI, "Corvane_Q500_III_Bass_Amp_stereo")
      << track(TRACKS[1].name, "CLAP", Q3_PLUGIN_PATH, "Corvane_Q500_III_Bass_Amp") << R"( </tracks>
</session>
)";
  if (!out.flush()) throw Failure("cannot write " + file.string());
}

void QtractorSession::startJack() {
  server_ = SERVER_PREFIX + std::to_string(getpid());
  const auto env = environment({{"JACK_NO_START_SERVER", "1"}});
  jack_ = std::make_unique<Child>(
      "jackd", std::vector<std::string>{"jackd", "--no-realtime", "-n", server_, "-d", "dummy", "-r", "48000", "-p", "256"},
      env, dir_ / "jackd.log", dir_, Term::program);
  Child wait("jack_wait", {"jack_wait", "-s", server_, "-w", "-t", "20"}, env, dir_ / "jack_wait.log", dir_, Term::program);
  if (!waitUntil([&] { return !wait.running(); }, 25s)) throw Failure("jack_wait hangs\n" + logs());
  if (!wait.exitedCleanly()) throw Failure("the JACK server accepts no clients: " + wait.how() + "\n" + logs());
  mark("JACK server up");
}

void QtractorSession::startQtractor(const fs::path& session) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home / ".config/rncbc.org");
  fs::create_directories(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // Qtractor's settings for this run: what plug-ins and Qtractor print goes to the log instead of
  // Qtractor's messages window, and Qtractor writes its own messages to a file.
  std::ofstream(home / ".config/rncbc.org/Qtractor.conf") << "[Options]\n"
                                                             "Display\\StdoutCapture=false\n"
                                                             "Logging\\MessagesLog=true\n"
                                                             "Logging\\MessagesLogPath="
                                                          << (dir_ / "messages.log").string() << "\n";
  const std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"QT_QPA_PLATFORM", "xcb"},
      {"NO_AT_BRIDGE", "1"},
      {"JACK_DEFAULT_SERVER", server_},
      {"JACK_NO_START_SERVER", "1"},
      {"LV2_PATH", fs::path(Q3_LV2_BUNDLE).parent_path().string()},
      {"CLAP_PATH", fs::path(Q3_PLUGIN_PATH).parent_path().string()},
      {"LD_PRELOAD", Q3_FAKE_ALSA_SEQ},
  };
  qtractor_ = std::make_unique<Child>("qtractor", std::vector<std::string>{"qtractor", session.string()},
                                      environment(env), dir_ / "qtractor.log", dir_, Term::program);
}

// Qtractor's track list shows each track as a row whose number cell takes the track's colour
// (yellow here), and in its bus column, below the bus names, the track's plug-in chain: a list
// whose top edge is a grey line. The plug-in is the list's first entry, just below that line.
std::vector<std::pair<int, int>> QtractorSession::pluginSpots(Window main) {
  const Shot shot = grab(main);
  std::vector<std::pair<int, int>> rows;  // [top, bottom) of each track's row
  auto yellow = [](uint32_t c) { return (c >> 16 & 255) > 200 && (c >> 8 & 255) > 200 && (c & 255) < 190; };
  for (int y = 0, top = -1; y <= shot.h; ++y) {
    const bool in = y < shot.h && yellow(shot.at(4, y));
    if (in && top < 0) top = y;
    if (!in && top >= 0) {
      if (y - top > 40) rows.emplace_back(top, y);
      top = -1;
    }
  }
  std::vector<std::pair<int, int>> spots;
  auto frame = [](uint32_t c) {
    const int v = c & 255;
    return c == (uint32_t(v) * 0x010101) && v >= 0x80 && v <= 0xC0;
  };
  for (const auto& [top, bottom] : rows) {
    bool found = false;
    for (int y = top + 20; y < bottom - 5 && !found; ++y) {
      for (int x = 100, run = 0; x < std::min(shot.w, 400) && !found; ++x) {
        run = frame(shot.at(x, y)) && shot.at(x, y) == shot.at(x - 1, y) ? run + 1 : 0;
        if (run >= 40) {
          spots.emplace_back(x - run + 30, y + 8);
          found = true;
        }
      }
    }
  }
  if (spots.size() != std::size(TRACKS)) {
    shot.save("qtractor-main-window.png");
    throw Failure("found " + std::to_string(rows.size()) + " track rows and " + std::to_string(spots.size()) +
                  " plug-in chains in Qtractor's track list, want " + std::to_string(std::size(TRACKS)) +
                  " (shots/qtractor-main-window.png)\n" + logs());
  }
  return spots;
}

void QtractorSession::openEditor(Window main, const Track& track, std::pair<int, int> spot) {
  // An editor opened before may cover the track list: no window manager raises the main window.
  XRaiseWindow(dpy_, main);
  XSync(dpy_, False);
  std::this_thread::sleep_for(200ms);
  auto isEditor = [&](const std::string& t) { return t.rfind(std::string(track.editorTitle) + " — Qtractor", 0) == 0; };
  Window top = 0;
  // A double click that lands while the list still settles can be taken as two single ones.
  for (int attempt = 0; attempt < 3 && !top; ++attempt) {
    doubleClick(main, spot.first, spot.second);
    waitUntil([&] { return (top = topLevel(isEditor)) != 0; }, 5s);
  }
  if (!top) {
    grab(main).save("qtractor-main-window.png");
    throw Failure(std::string("no window \"") + track.editorTitle +
                  " — Qtractor\" after a double click on the plug-in (shots/qtractor-main-window.png)\n" + logs());
  }
  mark(std::string(track.name) + " editor window");

  // The editor's own window inside Qtractor's, at the default size and drawn: the lower strip's
  // background (as in the other editor tests) and a picture of many colours, not one flat fill.
  const double t = EDITOR_W / 1200.0, s = EDITOR_W / 2000.0;
  const int stripX = int(400 * t), stripY = int(240 * s + 140 * t);
  Window editor = 0;
  Shot shot;
  const bool drawn = waitUntil([&] {
    editor = largestLeaf(top);
    shot = grab(editor);
    return shot.w == EDITOR_W && shot.h == EDITOR_H && near(shot.at(stripX, stripY), 25, 27, 31, 2) &&
           shot.colours() > 500;
  });
  const std::string file = track.shot;
  shot.save(file);
  if (editor == top)
    throw Failure(std::string("Qtractor's window \"") + track.editorTitle + "\" holds no child window (shots/" + file + ")");
  if (!drawn)
    throw Failure(std::string("the editor in \"") + track.editorTitle + "\" is " + std::to_string(shot.w) + " x " +
                  std::to_string(shot.h) + " (want " + std::to_string(EDITOR_W) + " x " + std::to_string(EDITOR_H) +
                  "), " + std::to_string(shot.colours()) + " colours, pixel " + rgb(shot.at(stripX, stripY)) +
                  " where the lower strip is (25, 27, 31) (shots/" + file + ")\n" + logs());
  std::cout << track.name << ": editor " << shot.w << " x " << shot.h << ", " << shot.colours() << " colours (shots/"
            << file << ")" << std::endl;
  mark(std::string(track.name) + " editor drawn");
}

void QtractorSession::run() {
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const fs::path session = dir_ / "q3host.qtr";
  writeSession(session);
  startJack();
  startQtractor(session);

  // The main window, titled with the session's file; "[modified]" in it would mean Qtractor
  // changed something while loading.
  const std::string mainTitle = session.string() + " — Qtractor";
  Window main = 0;
  if (!waitUntil([&] { return (main = topLevel([&](const std::string& t) { return t == mainTitle; })) != 0; }, 30s)) {
    Window any = topLevel([](const std::string& t) { return t.find("Qtractor") != std::string::npos; });
    throw Failure("no window \"" + mainTitle + "\"" + (any ? " (Qtractor shows \"" + title(any) + "\")" : "") + "\n" +
                  logs());
  }
  mark("session open");

  // Qtractor's engine on the JACK server: its Master bus ports exist only when the audio and the
  // MIDI engine both started.
  const bool ports = waitUntil([&] {
    Child lsp("jack_lsp", {"jack_lsp", "-s", server_}, environment({{"JACK_NO_START_SERVER", "1"}}),
              dir_ / "jack_lsp.log", dir_, Term::program);
    while (lsp.running()) std::this_thread::sleep_for(20ms);
    return readFile(dir_ / "jack_lsp.log").find("Qtractor:Master/out_1") != std::string::npos;
  });
  if (!ports) throw Failure("no port Qtractor:Master/out_1 on the JACK server:\n" + tail(dir_ / "jack_lsp.log") + logs());
  mark("engine on JACK");

  const auto spots = pluginSpots(main);
  for (size_t i = 0; i < std::size(TRACKS); ++i) openEditor(main, TRACKS[i], spots[i]);

  // Qtractor ends on SIGTERM: it closes the session (and the editors with their plug-ins) and
  // exits 0. A modified session would hold it in a "save changes?" box instead.
  if (!qtractor_->stop(15s)) throw Failure("Qtractor did not end within 15 s of SIGTERM\n" + logs());
  mark("Qtractor ended");
  if (!qtractor_->exitedCleanly()) throw Failure("on SIGTERM " + qtractor_->how() + "\n" + logs());

  // What the host says about the plug-ins: no plug-in missing and no editor refused in its
  // messages, and no error from a library or the plug-ins in its output (lilv and serd report a bad
  // bundle there, and the plug-ins their own trouble).
  const std::string output = readFile(qtractor_->log());
  const std::string said = output + readFile(dir_ / "messages.log");
  for (const char* bad : {"not found", "idleInterface", "cannot be loaded"})
    if (said.find(bad) != std::string::npos) throw Failure(std::string("Qtractor reports \"") + bad + "\"\n" + logs());
  std::string lower = output;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("error") != std::string::npos) throw Failure("an error in Qtractor's output\n" + logs());
  if (said.find("Session closed.") == std::string::npos) throw Failure("Qtractor did not close the session\n" + logs());

  if (!jack_->stop(10s) || !jack_->exitedCleanly()) throw Failure("the JACK server did not end cleanly: " + jack_->how());
  mark("JACK server ended");
}

}  // namespace

int main() {
  for (const char* program : {"qtractor", "jackd", "jack_wait", "jack_lsp"})
    if (!onPath(program)) {
      std::cout << "SKIPPED: " << program << " not found (Debian packages qtractor and jackd2)" << std::endl;
      return 77;
    }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* display = std::getenv("DISPLAY");
    if (std::getenv("Q3_REQUIRE_X")) {
      std::cout << "FAILED: no X server at DISPLAY=" << (display ? display : "") << std::endl;
      return 1;
    }
    std::cout << "SKIPPED: no X server reachable (DISPLAY unset or refused); the test command starts Xvfb" << std::endl;
    return 77;
  }
  int ev = 0, err = 0, maj = 0, min = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &maj, &min)) {
    std::cout << "FAILED: the X server has no XTest" << std::endl;
    return 1;
  }
  XSetErrorHandler(ignoreXErrors);
  int status = 0;
  QtractorSession session(dpy, Q3_RUN_DIR);
  try {
    session.run();
    std::cout << "steps: " << session.steps() << std::endl;
    std::cout << "PASSED: Qtractor loaded the LV2 and the CLAP plug-in, showed both editors and ended cleanly"
              << std::endl;
  } catch (const std::exception& e) {
    std::cout << "FAILED: " << e.what() << std::endl;
    status = 1;
  }
  XCloseDisplay(dpy);
  return status;
}
