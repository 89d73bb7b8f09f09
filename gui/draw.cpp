// Rendering of the editor: the panel photograph with the knob pointers and EQ LEDs over it, and
// the drawn strip below with the switches, drive meters, INPUT/OUTPUT knobs and the response plot.
// Also decides when the plug-in is asked for new response curves.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "gui/kfw.h"
#include "gui/panel.h"
#include "gui/paint.h"
#include "gui/response_plot.h"
#include "gui/panel_jpg.h"

// The JPEG decoder is compiled into this unit only, static, and for JPEG alone: the module then
// needs no image library at run time.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace q3gui {
namespace {

using namespace paint;
constexpr double kPi = PI;

constexpr Rgb kTitle{220, 222, 226};
constexpr Rgb kDim{154, 158, 166};
constexpr Rgb kStatus{141, 145, 154};
constexpr Rgb kValue{207, 209, 214};
constexpr Rgb kRing{208, 154, 16};
constexpr Rgb kLegend{200, 204, 212};

void fillRect(cairo_t* cr, double x, double y, double w, double h, Rgb c) {
  cairo_rectangle(cr, x, y, w, h);
  rgb(cr, c);
  cairo_fill(cr);
}

void ring(cairo_t* cr, double x, double y, double r, double width, Rgb c) {
  cairo_new_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * kPi);
  rgb(cr, c);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void roundedBox(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// ---- lower strip pieces, all in lower units ----

void drawSwitches(cairo_t* cr, const double* P, int running4x) {
  static const char* const kOs[] = {"2x", "4x"};
  static const char* const kPa[] = {"CLIP", "LINEAR"};
  static const char* const kTaper[] = {"LOG 15 %", "LOG 10 %", "LINEAR"};

  const int os = std::lround(P[16]) > 0 ? 1 : 0;
  // Until the engine runs at the factor asked for, the switch admits that it is still switching.
  kfw::toggle(cr, 60, 0, os, 2, "OVERSAMPLING", kOs,
              running4x == os ? "against aliasing" : "switching ...", true);

  const bool clip = P[14] > 0.5;
  kfw::toggle(cr, 172, 0, clip ? 0 : 1, 2, "POWER AMP", kPa, clip ? "100 W into 8 ohm" : "no limit",
              true);

  const long taper = std::lround(P[18]);
  kfw::toggle(cr, 290, 0, taper >= 2 ? 2 : (taper == 1 ? 1 : 0), 3, "POT TAPER", kTaper,
              "A pots (volume, Q)", true);
}

void drawMeters(cairo_t* cr, const double* level, bool live) {
  static const char* const kLabel[5] = {"input stage (IC101)", "volume + tone stages",
                                        "parametric EQ 1", "parametric EQ 2", "power amp"};
  text(cr, "DRIVE", 440, 30, LEFT, 13, true, kTitle);
  for (int i = 0; i < 5; ++i) {
    const double y = 36 + 18 * i;
    // The label ends short of the trough at 560.
    text(cr, kLabel[i], 440, y + 11, LEFT, 11.5, false, kDim, 114);

    fillRect(cr, 560, y, 160, 13, {15, 17, 20});
    cairo_rectangle(cr, 560.5, y + 0.5, 159, 12);
    rgb(cr, {46, 49, 56});
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    const double a = level[i];
    double f, m, w;
    bool over;
    char buf[32];
    if (i < 4) {
      // A stage's peak over its op-amp rail: 1.0 is at the rail; the trough reaches 150 %.
      f = std::min(a / 1.5, 1.0);
      m = 1 / 1.5;
      w = 0.7 / 1.5;
      over = a >= 1;
      std::snprintf(buf, sizeof buf, "%.0f %%", 100 * a);
    } else {
      // Output power in watts: the trough reaches 125 W, the amplifier's rating is 100 W.
      f = std::min(a / 125, 1.0);
      m = 0.8;
      w = 0.56;
      over = a > 100;
      if (a < 0.05)
        std::snprintf(buf, sizeof buf, "-");
      else if (a < 10)
        std::snprintf(buf, sizeof buf, "%.1f W", a);
      else
        std::snprintf(buf, sizeof buf, "%.0f W", a);
    }
    if (live && f > 0) {
      const Rgb bar = over ? Rgb{255, 59, 42} : (f > w ? Rgb{232, 178, 60} : Rgb{62, 194, 90});
      fillRect(cr, 561, y + 1, 158 * f, 11, bar);
    }
    cairo_rectangle(cr, 561 + 158 * m - 0.5, y, 1, 13);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
    cairo_fill(cr);

    text(cr, live ? buf : "-", 728, y + 11, LEFT, 11.5, false,
         over && live ? Rgb{255, 179, 168} : kValue);
  }
}

// The value texts under INPUT and OUTPUT; the read-out shows the same words.
void inputText(double mv, char* buf, std::size_t size) {
  const double v = mv <= 1e-6 ? 1e-6 : mv;
  // dBu of the RMS voltage of a sine with that peak.
  const double dbu = 20 * std::log10(v / 1000 / 1.4142135623730951 / 0.7745966692);
  std::snprintf(buf, size, "%.0f mV \xc2\xb7 %+.1f dBu", v, dbu);
}

void drawIoKnobs(cairo_t* cr, const Gui& g, const double* P) {
  static const char* const kName[2] = {"INPUT", "OUTPUT"};
  for (int i = 0; i < 2; ++i) {
    const double cx = KN_X[i], cy = 72;
    cairo_new_path(cr);
    disc(cr, cx, cy, 22);
    rgb(cr, {12, 12, 12});
    cairo_fill_preserve(cr);
    rgb(cr, {69, 71, 76});
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);

    double f;
    if (i == 0) {
      const double mv = std::clamp(P[15], 1.0, 5000.0);
      f = std::log(mv) / std::log(5000.0);
    } else {
      f = (P[17] + 36) / 60;
    }
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, (300 * f - 150) * kPi / 180);
    cairo_move_to(cr, 0, -6);
    cairo_line_to(cr, 0, -19);
    rgb(cr, {242, 242, 238});
    cairo_set_line_width(cr, 4);
    cairo_stroke(cr);
    cairo_restore(cr);

    if (g.dragKnob == KNOB_INPUT + i || g.hover == KNOB_INPUT + i) ring(cr, cx, cy, 28, 3, {255, 211, 77});

    text(cr, kName[i], cx, 114, CENTRE, 13, true, kTitle);
    char buf[64];
    if (i == 0)
      inputText(P[15], buf, sizeof buf);
    else
      std::snprintf(buf, sizeof buf, "%+.1f dB", P[17]);
    text(cr, buf, cx, 131, CENTRE, 12, false, kValue);
  }

  char ref[96];
  if (P[19] > 0.5)
    std::snprintf(ref, sizeof ref, "at 0 dBFS (old) \xc2\xb7 click: auto");
  else if (g.inputPeakDbfs < -900)
    std::snprintf(ref, sizeof ref, "at your peak (not heard yet)");
  else
    std::snprintf(ref, sizeof ref, "at your peak (%.1f dBFS) \xc2\xb7 reset", g.inputPeakDbfs);
  text(cr, ref, 1020, 148, CENTRE, 11, false, kDim);
}

// Asks for new curves when the parameters that shape them changed, at most every 0.1 s.
void requestCurves(Gui& g, const double* P) {
  static const int kIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 18, 19};
  char key[400];
  key[0] = 0;
  std::size_t len = 0;
  for (int id : kIds) {
    if (len > 398) break;
    const int n = std::snprintf(key + len, sizeof key - len, "%.4g|", P[id]);
    if (n > 0) len = std::min<std::size_t>(len + static_cast<std::size_t>(n), 399);
  }
  const double now = steadySeconds();

  if (!g.askCurves) {
    g.plotPending = false;
  } else if (g.plotKey == key) {
    g.plotPending = false;
  } else if (now - g.plotAskedAt > 0.1 || g.curveNow.empty()) {
    g.askCurves(g.curveNow, g.curveRef);
    g.plotKey = key;
    g.plotAskedAt = now;
    g.plotPending = false;
  } else {
    g.plotPending = true;
  }
}

// The plot in plot units: 1200 x 300, the range between y 36 and 260.
constexpr PlotFrame kPlotFrame{58, 1182, 36, 260, 294};

void drawPlot(cairo_t* cr, const Gui& g) {
  fillRect(cr, 0, 0, 1200, 300, {20, 22, 26});
  text(cr, "FREQUENCY RESPONSE  (small signal, speaker terminals, re 1 kHz)", 58, 22, LEFT, 13,
       true, kLegend);
  drawResponsePlot(cr, kPlotFrame, g.curveNow, g.curveRef);
}

// The read-out of the pointed control is shown as a tooltip: a small dark box at the top of the
// lower strip, centred under the control. It sits just below the photograph, close to the knob the
// eye is on, without covering the photograph, and hides the version and status line only
// while it is shown. The box stays inside the strip's width.
void drawReadout(cairo_t* cr, const Gui& g, double s, double t) {
  char buf[128];
  if (!g.readoutText(buf, sizeof buf) || !buf[0]) return;
  const int id = g.dragKnob >= 0 ? g.dragKnob : g.hover;
  double cx;
  if (id >= 0 && id < 15)
    cx = Q3KNOB[id][0] * s / t;
  else if (id == LED_EQ1 || id == LED_EQ2)
    cx = Q3LED[id - LED_EQ1][0] * s / t;
  else if (id == KNOB_INPUT || id == KNOB_OUTPUT)
    cx = KN_X[id - KNOB_INPUT];
  else
    return;

  // The box stays above the first row of titles (DRIVE's cap height reaches up to about y 20).
  font(cr, 11.5, false);
  cairo_text_extents_t e;
  cairo_text_extents(cr, buf, &e);
  const double w = std::min(e.width + 20, 1192.0);
  const double x = std::clamp(cx - w / 2, 4.0, 1196 - w);
  roundedBox(cr, x + 0.5, 2.0, w - 1, 17, 4);
  cairo_set_source_rgba(cr, 12 / 255.0, 13 / 255.0, 16 / 255.0, 0.92);
  cairo_fill_preserve(cr);
  rgb(cr, {62, 65, 72});
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  text(cr, buf, x + w / 2, 14.5, CENTRE, 11.5, false, kValue);
}

}  // namespace

void Gui::decodePanel() {
  if (panelImage) return;
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(Q3PANEL_JPG, static_cast<int>(Q3PANEL_JPG_SIZE), &w,
                                            &h, &comp, 3);
  // The embedded photograph always decodes; only memory exhaustion gets here, and then the
  // editor draws its strip on the plain background rather than fail.
  if (!px) return;
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(img);
    stbi_image_free(px);
    return;
  }
  cairo_surface_flush(img);
  unsigned char* data = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  for (int y = 0; y < h; ++y) {
    const unsigned char* src = px + static_cast<std::size_t>(y) * w * 3;
    auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < w; ++x, src += 3)
      dst[x] = 0xFF000000u | std::uint32_t(src[0]) << 16 | std::uint32_t(src[1]) << 8 | src[2];
  }
  cairo_surface_mark_dirty(img);
  stbi_image_free(px);
  panelImage = img;
}

void Gui::drawTo(cairo_t* cr) {
  double P[20];
  for (int i = 0; i < 20; ++i) P[i] = getParam(i);

  cairo_save(cr);
  cairo_set_source_rgb(cr, 10 / 255.0, 10 / 255.0, 10 / 255.0);
  cairo_paint(cr);
  if (width <= 0) {
    cairo_restore(cr);
    return;
  }
  const double s = width / 2000.0;
  const double t = width / 1200.0;

  // The photograph is scaled once per size; each pass only copies the cache. Without a decoded
  // photograph the panel strip keeps the plain background.
  if (panelImage && (!panelCache || panelCacheScale != s)) {
    if (panelCache) cairo_surface_destroy(panelCache);
    // The small margin keeps a width such as 1234 from rounding up one pixel too many through
    // the inexact product (W / 2000) x 2000.
    const int cw = static_cast<int>(std::ceil(2000 * s - 1e-9));
    const int ch = static_cast<int>(std::ceil(240 * s - 1e-9));
    panelCache = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cw, ch);
    cairo_t* c = cairo_create(panelCache);
    cairo_scale(c, s, s);
    cairo_set_source_surface(c, panelImage, 0, 0);
    cairo_rectangle(c, 0, 0, 2000, 240);
    cairo_fill(c);
    cairo_destroy(c);
    panelCacheScale = s;
  }
  if (panelCache) {
    cairo_set_source_surface(cr, panelCache, 0, 0);
    cairo_rectangle(cr, 0, 0, 2000 * s, 240 * s);
    cairo_fill(cr);
  }

  // ---- panel overlays, panel units ----
  cairo_save(cr);
  cairo_scale(cr, s, s);
  for (int i = 0; i < 2; ++i) {
    const double x = Q3LED[i][0], y = Q3LED[i][1];
    cairo_new_path(cr);
    disc(cr, x, y, 6);
    if (P[i == 0 ? 8 : 13] > 0.5) {
      rgb(cr, {255, 58, 40});
      cairo_fill(cr);
      cairo_pattern_t* glow = cairo_pattern_create_radial(x, y, 3, x, y, 18);
      cairo_pattern_add_color_stop_rgba(glow, 0, 1.0, 0.25, 0.15, 0.55);
      cairo_pattern_add_color_stop_rgba(glow, 1, 1.0, 0.25, 0.15, 0);
      disc(cr, x, y, 18);
      cairo_set_source(cr, glow);
      cairo_fill(cr);
      cairo_pattern_destroy(glow);
    } else {
      rgb(cr, {70, 22, 26});
      cairo_fill(cr);
    }
    if (hover == LED_EQ1 + i) ring(cr, x, y, 13, 3, kRing);
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int k = 0; k < 15; ++k) {
    if (KPARAM[k] < 0) continue;
    const double x = Q3KNOB[k][0], y = Q3KNOB[k][1], r = Q3KNOB[k][2];
    // Position 0 points 150 degrees left of straight up, 10 as far right.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, (30 * knobVal(k) - 150) * kPi / 180);
    cairo_move_to(cr, 0, -0.08 * r);
    cairo_line_to(cr, 0, -0.66 * r);
    rgb(cr, {28, 28, 30});
    cairo_set_line_width(cr, 3.5);
    cairo_stroke(cr);
    cairo_restore(cr);
    if (dragKnob == k || hover == k) ring(cr, x, y, 1.1 * r, 3, kRing);
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_restore(cr);

  // ---- lower strip, lower units ----
  cairo_save(cr);
  cairo_translate(cr, 0, 240 * s);
  cairo_scale(cr, t, t);
  fillRect(cr, 0, 0, 1200, 150, {25, 27, 31});
  fillRect(cr, 0, 0, 1200, 1, {42, 45, 51});

  text(cr, "PLUGIN VERSION 1.12", 16, 20, LEFT, 12, false, {108, 112, 121});
  if (statusText) {
    const std::string st = statusText();
    text(cr, st.c_str(), 1184, 20, RIGHT, 12, false, kStatus);
  }

  drawSwitches(cr, P, running4x);
  drawMeters(cr, stageLevel, metersLive);
  drawIoKnobs(cr, *this, P);
  requestCurves(*this, P);

  cairo_save(cr);
  cairo_translate(cr, 0, 150);
  drawPlot(cr, *this);
  cairo_restore(cr);

  drawReadout(cr, *this, s, t);
  cairo_restore(cr);

  cairo_restore(cr);
}

}  // namespace q3gui
