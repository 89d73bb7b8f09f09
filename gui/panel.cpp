// The panel model: where the controls sit, how a knob position maps to its parameter value and
// back, how the lever switches step, what the read-out of a pointed control says, and the change
// signature that lets the event pump skip redraws of an unchanged picture. It is pure logic over
// the parameter callables and the meter members of the editor record: no X, no drawing, and no
// knowledge of the audio engine behind the callables.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "gui/panel.h"

namespace q3gui {

const double Q3KNOB[15][3] = {
    {214, 140, 27},  {306, 140, 27},  {404, 140, 27},  {500, 140, 27},  {606, 140, 27},
    {696, 140, 27},  {794, 140, 27},  {886, 140, 27},  {990, 140, 27},  {1082, 140, 27},
    {1176, 140, 27}, {1272, 140, 27}, {1370, 140, 27}, {1468, 140, 27}, {1566, 140, 27},
};

const char* const KNAME[15] = {
    "VOLUME",     "TREBLE",         "MIDDLE",         "BASS",
    "EQ 1 LEVEL", "EQ 1 Q",         "EQ 1 FREQUENCY", "EQ 1 PRESET LEVEL",
    "EQ 2 LEVEL", "EQ 2 Q",         "EQ 2 FREQUENCY", "EQ 2 PRESET LEVEL",
    "CROSSOVER LPF LEVEL", "CROSSOVER FREQUENCY", "CROSSOVER HPF LEVEL",
};

const int KPARAM[15] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, -1, -1, -1};

const double Q3LED[2][2] = {{574, 42}, {958, 42}};

const double KN_X[2] = {1020, 1130};

const int SW_P[3] = {16, 14, 18};

namespace {

// The tone, EQ level and preset level parameters run -5..5 and sit at position value + 5.
constexpr unsigned BIPOLAR_MASK = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 7) | (1u << 9) | (1u << 12);

bool bipolar(int param) { return param >= 0 && param <= 12 && ((BIPOLAR_MASK >> param) & 1u) != 0; }

constexpr double LN_5000 = 8.517193191416238;
constexpr double KNOB_HIT_SQ = 1232.01;  // (1.3 x the knob radius of 27)^2, panel units
constexpr double LOWER_KNOB_HIT_SQ = 1024.0;  // 32^2, lower units
constexpr double LOWER_KNOB_Y = 72.0;
constexpr double LED_HIT_SQ = 256.0;  // 16^2, panel units

// The parameters behind the lower controls.
constexpr int P_INPUT_MV = 15;
constexpr int P_OVERSAMPLING = 16;
constexpr int P_OUTPUT_DB = 17;
constexpr int P_TAPER = 18;
constexpr int P_EQ1_ON = 8;
constexpr int P_EQ2_ON = 13;

// A sine of the given peak in mV, as RMS relative to 0.7745966692 V.
constexpr double SQRT2 = 1.4142135623730951;
constexpr double DBU_REF_V = 0.7745966692;

// The signature's text buffer: pieces stop once the text passes 510 characters.
constexpr std::size_t SIG_BUF = 512;

double sq(double v) { return v * v; }

// The volume pot's taper, as the parameter's rounded value names it.
const char* taperName(double v) {
  const long n = std::lround(v);
  if (n <= 0) return "log 15 %";
  if (n == 1) return "log 10 %";
  return "linear";
}

// The EQ frequency knob's approximate centre frequency: a geometric curve through measured
// breakpoints. The very top reads 2340 Hz, what the pot actually reaches, not the 2500 Hz
// breakpoint that keeps the curve's last segment in shape.
double eqFrequency(double v) {
  static constexpr double P[5] = {0.0, 0.29, 0.5, 0.71, 1.0};
  static constexpr double F[5] = {50.0, 100.0, 250.0, 500.0, 2500.0};
  const double p = v / 10.0;
  double f;
  if (p <= 0.0) {
    f = F[0];
  } else if (p >= 1.0) {
    f = F[4];
  } else {
    int i = 1;
    while (P[i] < p) ++i;
    f = F[i - 1] * std::pow(F[i] / F[i - 1], (p - P[i - 1]) / (P[i] - P[i - 1]));
  }
  return std::min(f, 2340.0);
}

// The share of the pot's resistance at rotation v / 10, in %. The log bases are those for
// which half rotation gives 15 % and 10 %.
double potShare(double v, double taper) {
  const double p = v / 10.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return 100.0;
  const long n = std::lround(taper);
  if (n >= 2) return 100.0 * p;
  const double b = n <= 0 ? 32.111111111111114 : 81.0;
  return (std::pow(b, p) - 1.0) / (b - 1.0) * 100.0;
}

[[gnu::format(printf, 3, 4)]] void put(char* buffer, std::size_t size, const char* fmt, ...) {
  if (!buffer || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buffer, size, fmt, ap);
  va_end(ap);
}

// Appends to a fixed buffer as long as the text is at most 510 characters, never past 511.
struct SigBuf {
  char text[SIG_BUF] = {};
  std::size_t n = 0;

  [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) {
    if (n > SIG_BUF - 2) return;
    va_list ap;
    va_start(ap, fmt);
    const int r = std::vsnprintf(text + n, SIG_BUF - n, fmt, ap);
    va_end(ap);
    if (r > 0) n = std::min(n + static_cast<std::size_t>(r), SIG_BUF - 1);
  }
};

}  // namespace

Gui::~Gui() {
  if (panelImage) cairo_surface_destroy(panelImage);
  if (panelCache) cairo_surface_destroy(panelCache);
  if (windowSurface) cairo_surface_destroy(windowSurface);
  if (frameImage) cairo_surface_destroy(frameImage);
}

int Gui::hitKnob(double x, double y) const {
  if (width <= 0) return -1;
  const double s = width / 2000.0;
  const double px = x / s, py = y / s;
  for (int k = 0; k < 12; ++k)
    if (sq(px - Q3KNOB[k][0]) + sq(py - Q3KNOB[k][1]) <= KNOB_HIT_SQ) return k;
  const double t = width / 1200.0;
  const double lx = x / t, ly = (y - 240.0 * s) / t;
  for (int i = 0; i < 2; ++i)
    if (sq(lx - KN_X[i]) + sq(ly - LOWER_KNOB_Y) <= LOWER_KNOB_HIT_SQ) return KNOB_INPUT + i;
  return -1;
}

int Gui::hitSwitch(double x, double y, int& half) const {
  half = -1;
  if (width <= 0) return -1;
  const double s = width / 2000.0, t = width / 1200.0;
  const double lx = x / t, ly = (y - 240.0 * s) / t;
  if (ly < 26.0 || ly > 148.0 || lx < 28.0) return -1;
  int sw;
  if (lx <= 148.0)
    sw = 0;
  else if (lx <= 260.0)
    sw = 1;
  else if (lx <= 378.0)
    sw = 2;
  else
    return -1;
  half = ly >= 88.0 ? 1 : 0;
  return SW_P[sw];
}

int Gui::hitLed(double x, double y) const {
  if (width <= 0) return -1;
  const double s = width / 2000.0;
  const double px = x / s, py = y / s;
  for (int i = 0; i < 2; ++i)
    if (sq(px - Q3LED[i][0]) + sq(py - Q3LED[i][1]) <= LED_HIT_SQ) return LED_EQ1 + i;
  return -1;
}

double Gui::knobVal(int knob) const {
  if (knob < 0) return PANEL_DEFAULT_POS;
  if (knob <= 14) {
    const int p = KPARAM[knob];
    if (p < 0) return PANEL_DEFAULT_POS;
    return getParam(p) + (bipolar(p) ? 5.0 : 0.0);
  }
  if (knob == KNOB_INPUT) {
    const double mv = std::clamp(getParam(P_INPUT_MV), 1.0, 5000.0);
    return 10.0 * std::log(mv) / LN_5000;
  }
  return (getParam(P_OUTPUT_DB) + 36.0) / 60.0 * 10.0;
}

void Gui::setKnob(int knob, double position) {
  if (knob < 0) return;
  position = position <= 0.0 ? 0.0 : position >= 10.0 ? 10.0 : position;
  if (knob <= 14) {
    const int p = KPARAM[knob];
    if (p < 0) return;
    setParam(p, std::round(position * 10.0) / 10.0 - (bipolar(p) ? 5.0 : 0.0));
    return;
  }
  const double f = position / 10.0;
  if (knob == KNOB_INPUT) {
    setParam(P_INPUT_MV, std::round(std::pow(5000.0, f)));
    return;
  }
  setParam(P_OUTPUT_DB, std::round((f * 60.0 - 36.0) * 2.0) / 2.0);
}

void Gui::moveSwitch(int param, int direction) {
  if (param == P_OVERSAMPLING || param == P_TAPER) {
    const long top = param == P_OVERSAMPLING ? 1 : 2;
    const long n = std::lround(getParam(param)) + (direction != 0 ? direction : 1);
    setParam(param, static_cast<double>(std::clamp(n, 0L, top)));
    return;
  }
  double v;
  if (direction < 0)
    v = 1.0;
  else if (direction > 0)
    v = 0.0;
  else
    v = getParam(param) <= 0.5 ? 1.0 : 0.0;
  setParam(param, v);
}

void Gui::knobText(int knob, char* buffer, std::size_t size) const {
  if (knob == KNOB_INPUT) {
    const double mv = getParam(P_INPUT_MV);
    const double v = std::max(mv, 1e-6) / 1000.0 / SQRT2 / DBU_REF_V;
    put(buffer, size, "%.0f mV \xC2\xB7 %+.1f dBu", mv, 20.0 * std::log10(v));
    return;
  }
  if (knob == KNOB_OUTPUT) {
    put(buffer, size, "%+.1f dB", getParam(P_OUTPUT_DB));
    return;
  }
  if (knob < 0 || knob > 14) {
    put(buffer, size, "%s", "");
    return;
  }
  const char* name = KNAME[knob];
  const int p = KPARAM[knob];
  if (p < 0) {
    put(buffer, size, "%s  (not simulated: only for external amps)", name);
    return;
  }
  const double v = getParam(p);
  switch (p) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 9:
      put(buffer, size, "%s  %+.1f  (center = flat)", name, v);
      break;
    case 7:
    case 12:
      put(buffer, size, "%s  %+.1f  (gain when the EQ is on; center = unity)", name, v);
      break;
    case 5:
    case 10:
      put(buffer, size, "%s  %.1f  (%s; left = broad, right = narrow)", name, v, taperName(getParam(P_TAPER)));
      break;
    case 6:
    case 11:
      put(buffer, size, "%s  %.1f  (about %.0f Hz)", name, v, eqFrequency(v));
      break;
    default: {  // 0, the volume
      const double taper = getParam(P_TAPER);
      put(buffer, size, "%s  %.1f  (pot %.0f %%, %s)", name, v, potShare(v, taper), taperName(taper));
      break;
    }
  }
}

bool Gui::readoutText(char* buffer, std::size_t size) const {
  if (!showReadout || !buffer || size == 0) return false;
  const int c = dragKnob >= 0 ? dragKnob : hover;
  if (c < 0) return false;
  if (c <= 14 || c == KNOB_INPUT || c == KNOB_OUTPUT) {
    knobText(c, buffer, size);
    return true;
  }
  if (c == LED_EQ1 || c == LED_EQ2) {
    const int n = c - LED_EQ1 + 1;
    const bool on = getParam(n == 1 ? P_EQ1_ON : P_EQ2_ON) > 0.5;
    put(buffer, size, "PARAMETRIC EQ %d: %s (click to switch, like the foot switch)", n, on ? "ON" : "off");
    return true;
  }
  return false;
}

std::string Gui::signature() const {
  SigBuf sig;
  for (int id = 0; id < 20; ++id) sig.add("%.4g|", getParam(id));
  sig.add("%.1f|", inputPeakDbfs);
  for (double v : stageLevel) {
    // Coarse steps of the meter level, so that meter jitter below what the bars show does not
    // cost a redraw.
    const double u = !(v >= 0.0) ? 1.0 : v > 999.0 ? 1000.0 : 1.0 + v;
    sig.add("%ld|", std::lround(60.0 * std::log10(u)));
  }
  long long tick = 0;
  if (plotPending) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    tick = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 100;
  }
  sig.add("%d|%d|%d|%d|%d|%d|%lld", metersLive ? 1 : 0, running4x, dragKnob, hover, showReadout ? 1 : 0, width,
          tick);
  if (statusText) sig.add("%s", statusText().c_str());
  return std::string(sig.text, sig.n);
}

}  // namespace q3gui
