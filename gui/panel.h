// The editor record: the panel's fixed geometry, the mapping between control positions and
// parameter values, the read-out texts and the change signature that decides when to redraw.
//
// Everything here runs on the host's main thread, inside a GUI call or the host timer, with the
// instance's editor lock held. The editor never sees the audio engine: it reads and writes
// parameters only through the callables the shell installs, and reads the meter members the
// host timer writes.
//
// Geometry comes in two unit systems scaled by the editor's width W in pixels:
//   panel units, s = W / 2000 pixels each: the photograph strip, 2000 x 240 units;
//   lower units, t = W / 1200 pixels each: the drawn area below it, 1200 x 450 units, whose
//   origin lies at pixel height 240 s.
// The height is therefore H = 240 s + 450 t = W x 990 / 2000.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace q3gui {

// Panel knobs: centre x, centre y, radius in panel units. Only 0 to 11 are operable.
extern const double Q3KNOB[15][3];
extern const char* const KNAME[15];
// Parameter id of each panel knob; -1 for the crossover knobs, which are not simulated.
extern const int KPARAM[15];
// The EQ 1 and EQ 2 LEDs, panel units.
extern const double Q3LED[2][2];
// x centres of the INPUT and OUTPUT knobs in lower units; both sit at lower y = 72.
extern const double KN_X[2];
// Parameter ids of the three lever switches, left to right: OVERSAMPLING, POWER AMP, POT TAPER.
extern const int SW_P[3];

// Control identifiers shared by hit tests, hover, drags and the read-out.
constexpr int LED_EQ1 = 40;
constexpr int LED_EQ2 = 41;
constexpr int KNOB_INPUT = 50;
constexpr int KNOB_OUTPUT = 51;

// Default positions a double click returns a knob to.
constexpr double INPUT_DEFAULT_POS = 5.406910566064481;  // 100 mV
constexpr double OUTPUT_DEFAULT_POS = 6.0;               // 0 dB
constexpr double PANEL_DEFAULT_POS = 5.0;

struct Gui {
  _XDisplay* display = nullptr;              // the instance's display; not owned
  unsigned long window = 0;                  // the editor's child window; 0 while there is none
  unsigned long parentWindow = 0;            // the host's window (0: the root window)
  cairo_surface_t* windowSurface = nullptr;  // Xlib surface of window
  cairo_surface_t* panelImage = nullptr;     // the decoded photograph, 2000 x 240; owned
  int width = 0;                             // W, pixels
  int height = 0;                            // H, pixels
  std::function<double(int)> getParam;
  std::function<void(int, double)> setParam;
  std::function<std::string()> statusText;
  std::function<void(int, bool)> editGesture;
  double inputPeakDbfs = -999.0;  // held input peak, dBFS; below -900: nothing heard yet
  std::function<void()> resetPeak;
  double stageLevel[5] = {};  // four stage peaks over their rail, then the output power in W
  bool metersLive = false;    // active and not idle: the meters show values
  int running4x = 0;          // the running amplifier oversamples 4x
  std::function<void(std::vector<double>&, std::vector<double>&)> askCurves;
  std::vector<double> curveNow;  // dB re 1 kHz, empty or 120 points
  std::vector<double> curveRef;
  std::string plotKey;       // parameter key the curves were last asked for
  double plotAskedAt = 0.0;  // steady clock, s
  bool plotPending = false;  // a request for a changed key waits for the rate limit
  int dragKnob = -1;
  double dragStartY = 0.0;    // pixels
  double dragStartPos = 0.0;  // knob position 0..10
  int hover = -1;
  bool showReadout = false;
  double lastClickAt = 0.0;  // s (X server time / 1000)
  int lastClickKnob = -2;
  cairo_surface_t* panelCache = nullptr;  // the photograph at the current scale; owned
  double panelCacheScale = 0.0;
  std::string lastSignature;
  // The frame being composed: an image the size of the window, copied to it with one paint.
  // Composing in client memory rather than in a server-side group keeps cairo's per-display font
  // caches out of the X connection, so closing the display releases everything; owned.
  cairo_surface_t* frameImage = nullptr;

  Gui() = default;
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;
  // Releases the photograph, the cache and whatever surface is still held. The window itself is
  // destroyed beforehand by the code that tears the editor down (destroyWindow).
  ~Gui();

  // ---- panel model (panel.cpp) ----
  // Pixel point to knob identifier (0..11, 50, 51) or -1.
  int hitKnob(double x, double y) const;
  // Pixel point to the parameter id of the lever switch under it (16, 14, 18) or -1; half is 0
  // for the upper half, 1 for the lower, -1 on a miss.
  int hitSwitch(double x, double y, int& half) const;
  // Pixel point to LED identifier 40 or 41 when within 16 panel units of one, else -1.
  int hitLed(double x, double y) const;
  // The knob's position 0..10.
  double knobVal(int knob) const;
  // Moves a knob to a position (limited to 0..10), writing its parameter.
  void setKnob(int knob, double position);
  // Steps (16, 18) or sets/toggles (14) a switch parameter; direction -1 moves the lever up.
  void moveSwitch(int param, int direction);
  // The knob's read-out text, cut to size.
  void knobText(int knob, char* buffer, std::size_t size) const;
  // The read-out of the pointed control (drag, else hover) into buffer; false when none is wanted.
  bool readoutText(char* buffer, std::size_t size) const;
  // The change signature: equal signatures draw the same picture.
  std::string signature() const;

  // ---- rendering (draw.cpp) ----
  // Paints the whole editor of width `width` into cr (user space = window pixels); asks for new
  // response curves when the plot key changed. Leaves cr's transformation as it found it.
  void drawTo(cairo_t* cr);
  // Decodes the embedded photograph into panelImage (once per record).
  void decodePanel();

  // ---- X11 window and event pump (window.cpp) ----
  // Creates the child window of parent (0: the root window) at w x h pixels, unmapped, with its
  // surface, both in the screen's default visual whatever the parent's; a drag in progress ends
  // and an existing window is destroyed first. Decodes the photograph on first use.
  void createWindow(_XDisplay* dpy, unsigned long parent, int w, int h);
  // Resizes the window and its surface and presents at once (no window: nothing happens).
  void resize(int w, int h);
  void show();
  // Unmaps the window, ending any drag.
  void hide();
  // Ends the drag in progress, if any, and its gesture; true when there was one.
  bool endDrag();
  // Destroys the window surface, the panel cache and the window, in that order.
  void destroyWindow();
  // Composes a frame in frameImage and copies it to the window with one paint.
  void present();
  // One pass of the event loop: drains the window's X events into edits, then redraws when the
  // picture changed.
  void pump();
};

}  // namespace q3gui
