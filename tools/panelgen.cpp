// q3panelgen: draws the front-panel photograph the editor shows behind its live controls and
// writes it as a baseline JPEG.
//
//   q3panelgen OUT.jpg [OUT.png]
//
// The picture is 2000 x 240 pixels, one pixel per panel unit. The editor draws its own pointers
// over the knob caps and its own lamps over the LED lenses, so the caps are left light and bare
// and the lenses dark and unlit; the knob and LED geometry below must match the editor's.
// All texture noise comes from a fixed seed, so the output is the same on every run.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

constexpr int W = 2000;
constexpr int H = 240;
constexpr double PI = 3.14159265358979323846;

struct Knob {
  double x, y, r;
  const char* name;
};

const Knob KNOBS[15] = {
    {214, 140, 27, "VOLUME"},    {306, 140, 27, "TREBLE"},       {404, 140, 27, "MIDDLE"},
    {500, 140, 27, "BASS"},      {606, 140, 27, "LEVEL"},        {696, 140, 27, "Q"},
    {794, 140, 27, "FREQUENCY"}, {886, 140, 27, "PRESET LEVEL"}, {990, 140, 27, "LEVEL"},
    {1082, 140, 27, "Q"},        {1176, 140, 27, "FREQUENCY"},   {1272, 140, 27, "PRESET LEVEL"},
    {1370, 140, 27, "LPF LEVEL"}, {1468, 140, 27, "FREQUENCY"},  {1566, 140, 27, "HPF LEVEL"},
};

const double LEDS[2][2] = {{574, 42}, {958, 42}};

// Screen-print ink: a warm off-white, as silk-screened enamel looks under studio light.
constexpr double INK_R = 0.90, INK_G = 0.89, INK_B = 0.85;

// Small deterministic generator (xorshift64*), so the brushing is identical run to run.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed ? seed : 1) {}
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  // Uniform in [-1, 1).
  double sym() { return (double)(next() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }
};

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }
double smooth(double e0, double e1, double x) {
  double t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0 - 2.0 * t);
}

// Pixel access on the RGB24 surface (native-endian 0x00RRGGBB words).
struct Pixels {
  unsigned char* data;
  int stride;
  std::uint32_t* row(int y) { return reinterpret_cast<std::uint32_t*>(data + (std::size_t)y * stride); }
  void get(int x, int y, double& r, double& g, double& b) {
    std::uint32_t p = row(y)[x];
    r = ((p >> 16) & 255) / 255.0;
    g = ((p >> 8) & 255) / 255.0;
    b = (p & 255) / 255.0;
  }
  void put(int x, int y, double r, double g, double b) {
    auto q = [](double v) { return (std::uint32_t)std::lround(clamp01(v) * 255.0); };
    row(y)[x] = (q(r) << 16) | (q(g) << 8) | q(b);
  }
};

// Black anodised face with horizontal brushing: long streaks along x, a faint per-row grain and
// a soft light fall-off from the top left, the way a panel reads under a single key light.
void paintFace(Pixels px) {
  Rng rng(0x51d3a9e4c2b71f05ULL);
  std::vector<double> rowBias(H);
  for (int y = 0; y < H; ++y) rowBias[y] = rng.sym();
  std::vector<double> line(W), tmp(W);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) line[x] = rng.sym();
    // Smear the noise along x twice: scratches run the length of the panel.
    for (int pass = 0; pass < 2; ++pass) {
      const int k = pass == 0 ? 9 : 23;
      double acc = 0.0;
      for (int x = 0; x < W; ++x) {
        acc += line[x];
        if (x >= k) acc -= line[x - k];
        tmp[x] = acc / k;
      }
      line.swap(tmp);
    }
    for (int x = 0; x < W; ++x) {
      double fx = x / (double)W, fy = y / (double)H;
      double light = 0.125 + 0.030 * (1.0 - fy) + 0.018 * std::exp(-((fx - 0.30) * (fx - 0.30)) / 0.08) -
                     0.010 * fx;
      double v = light + 0.020 * line[x] * 3.0 + 0.006 * rowBias[y];
      px.put(x, y, v * 0.97, v * 0.98, v * 1.04);
    }
  }
}

void setInk(cairo_t* cr, double alpha = 1.0) { cairo_set_source_rgba(cr, INK_R, INK_G, INK_B, alpha); }

void font(cairo_t* cr, const char* family, bool bold, double size, bool italic = false) {
  cairo_select_font_face(cr, family, italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// Letter-spaced capitals are set ink to ink: a fixed gap between the letters' visible edges
// reads as even spacing, where the fonts' own advances leave holes around letters like V and L.
// Spaces keep their advance. Calls f(char, pen x) for each letter; returns the total width.
template <class F>
double setTracked(cairo_t* cr, const char* s, double tracking, F f) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const double gap = tracking + 0.10 * fe.height;
  double x = 0.0, end = 0.0;
  for (const char* p = s; *p; ++p) {
    char c[2] = {*p, 0};
    cairo_text_extents_t e;
    cairo_text_extents(cr, c, &e);
    if (e.width <= 0.0) {
      x += e.x_advance + tracking;
      continue;
    }
    f(c, x - e.x_bearing);
    end = x + e.width;
    x = end + gap;
  }
  return end;
}

double trackedWidth(cairo_t* cr, const char* s, double tracking) {
  return setTracked(cr, s, tracking, [](const char*, double) {});
}

// Letter-spaced text centred on cx with its baseline at y.
void textTracked(cairo_t* cr, const char* s, double cx, double y, double tracking) {
  const double x0 = cx - trackedWidth(cr, s, tracking) / 2.0;
  setTracked(cr, s, tracking, [&](const char* c, double x) {
    cairo_move_to(cr, x0 + x, y);
    cairo_show_text(cr, c);
  });
}

// Text whose ink box is centred on (cx, cy).
void textCentred(cairo_t* cr, const char* s, double cx, double cy) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  cairo_move_to(cr, cx - e.x_bearing - e.width / 2.0, cy - e.y_bearing - e.height / 2.0);
  cairo_show_text(cr, s);
}

// Soft shadow under a round fitting, offset down and right from the key light.
void roundShadow(cairo_t* cr, double x, double y, double rIn, double rOut, double alpha) {
  cairo_pattern_t* g = cairo_pattern_create_radial(x + 2.5, y + 3.5, rIn, x + 2.5, y + 3.5, rOut);
  cairo_pattern_add_color_stop_rgba(g, 0.0, 0, 0, 0, alpha);
  cairo_pattern_add_color_stop_rgba(g, 0.45, 0, 0, 0, alpha * 0.45);
  cairo_pattern_add_color_stop_rgba(g, 1.0, 0, 0, 0, 0.0);
  cairo_set_source(cr, g);
  cairo_arc(cr, x + 2.5, y + 3.5, rOut, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

// A slotted panel screw with a chrome head.
void screw(cairo_t* cr, double x, double y, double r, double slotAngle) {
  roundShadow(cr, x, y, r * 0.7, r + 3.5, 0.7);
  cairo_pattern_t* g = cairo_pattern_create_radial(x - r * 0.35, y - r * 0.4, r * 0.1, x, y, r);
  cairo_pattern_add_color_stop_rgb(g, 0.0, 0.92, 0.92, 0.93);
  cairo_pattern_add_color_stop_rgb(g, 0.55, 0.62, 0.62, 0.64);
  cairo_pattern_add_color_stop_rgb(g, 1.0, 0.30, 0.30, 0.32);
  cairo_set_source(cr, g);
  cairo_arc(cr, x, y, r, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_line_width(cr, 0.8);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_arc(cr, x, y, r, 0, 2 * PI);
  cairo_stroke(cr);
  double dx = std::cos(slotAngle) * r * 0.8, dy = std::sin(slotAngle) * r * 0.8;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, 1.6);
  cairo_set_source_rgba(cr, 0.08, 0.08, 0.09, 0.9);
  cairo_move_to(cr, x - dx, y - dy);
  cairo_line_to(cr, x + dx, y + dy);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 0.7);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
  cairo_move_to(cr, x - dx + 0.8, y - dy + 1.0);
  cairo_line_to(cr, x + dx + 0.8, y + dy + 1.0);
  cairo_stroke(cr);
}

// The panel's edge: a dark folded lip with a thin catch light on its inner top edge.
void frame(cairo_t* cr) {
  const double m = 5.0;
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, W, H);
  cairo_rectangle(cr, m, m, W - 2 * m, H - 2 * m);
  cairo_set_source_rgb(cr, 0.035, 0.035, 0.04);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  // Bevel: lit top and left, shaded bottom and right.
  cairo_set_line_width(cr, 1.0);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
  cairo_move_to(cr, m + 0.5, H - m - 0.5);
  cairo_line_to(cr, m + 0.5, m + 0.5);
  cairo_line_to(cr, W - m - 0.5, m + 0.5);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
  cairo_move_to(cr, W - m - 0.5, m + 0.5);
  cairo_line_to(cr, W - m - 0.5, H - m - 0.5);
  cairo_line_to(cr, m + 0.5, H - m - 0.5);
  cairo_stroke(cr);
  // Outer edge of the lip catches a little light too.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.07);
  cairo_move_to(cr, 0.5, H - 0.5);
  cairo_line_to(cr, 0.5, 0.5);
  cairo_line_to(cr, W - 0.5, 0.5);
  cairo_stroke(cr);
}

// Printed pin-stripes along the top and bottom of the face, the period's trim.
void trimLines(cairo_t* cr) {
  cairo_set_line_width(cr, 1.0);
  setInk(cr, 0.55);
  for (double y : {14.5, 225.5}) {
    cairo_move_to(cr, 14, y);
    cairo_line_to(cr, W - 14, y);
    cairo_stroke(cr);
  }
  cairo_set_line_width(cr, 2.0);
  cairo_set_source_rgba(cr, 0.78, 0.16, 0.12, 0.85);
  for (double y : {18.0, 222.0}) {
    cairo_move_to(cr, 14, y);
    cairo_line_to(cr, W - 14, y);
    cairo_stroke(cr);
  }
}

// Knob scale: eleven ticks and the numbers 0 to 10 over 300 degrees, 0 at lower left. Each
// number sits just outside a fixed circle whatever its shape, so 8 and 10 clear the ticks the
// same as 1 does, and neighbouring scales keep apart.
void knobScale(cairo_t* cr, const Knob& k) {
  const double r1 = k.r + 6.0, r2 = k.r + 8.5, rIn = k.r + 10.2;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  font(cr, "DejaVu Sans Condensed", false, 9.0);
  for (int i = 0; i <= 10; ++i) {
    double a = (-150.0 + 30.0 * i) * PI / 180.0;
    double s = std::sin(a), c = -std::cos(a);
    cairo_set_line_width(cr, 1.2);
    setInk(cr, 0.85);
    cairo_move_to(cr, k.x + r1 * s, k.y + r1 * c);
    cairo_line_to(cr, k.x + r2 * s, k.y + r2 * c);
    cairo_stroke(cr);
    char buf[4];
    std::snprintf(buf, sizeof buf, "%d", i);
    cairo_text_extents_t e;
    cairo_text_extents(cr, buf, &e);
    double t = rIn + std::fabs(s) * e.width / 2.0 + std::fabs(c) * e.height / 2.0;
    setInk(cr, 0.92);
    textCentred(cr, buf, k.x + t * s, k.y + t * c);
  }
}

// The knob's black skirt: a shadow on the face, a knurled flange and a chamfer up to the cap.
void knobSkirt(cairo_t* cr, const Knob& k) {
  const double rs = k.r + 5.0;
  roundShadow(cr, k.x, k.y, rs - 3.0, rs + 8.0, 0.85);
  // Flange body.
  cairo_pattern_t* g = cairo_pattern_create_linear(k.x - rs, k.y - rs, k.x + rs, k.y + rs);
  cairo_pattern_add_color_stop_rgb(g, 0.0, 0.20, 0.20, 0.21);
  cairo_pattern_add_color_stop_rgb(g, 0.5, 0.09, 0.09, 0.10);
  cairo_pattern_add_color_stop_rgb(g, 1.0, 0.03, 0.03, 0.035);
  cairo_set_source(cr, g);
  cairo_arc(cr, k.x, k.y, rs, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  // Knurl ribs: each rib's lit face brightens toward the key light at the upper left.
  const int ribs = 72;
  for (int i = 0; i < ribs; ++i) {
    double a0 = 2 * PI * i / ribs, a1 = a0 + 2 * PI / ribs * 0.5;
    double am = 0.5 * (a0 + a1);
    double lit = 0.5 + 0.5 * std::cos(am - (-2.3));  // light from the upper left
    cairo_set_source_rgba(cr, 1, 1, 1, 0.05 + 0.22 * lit * lit);
    cairo_move_to(cr, k.x + (k.r + 2.2) * std::cos(a0), k.y + (k.r + 2.2) * std::sin(a0));
    cairo_arc(cr, k.x, k.y, rs - 0.3, a0, a1);
    cairo_arc_negative(cr, k.x, k.y, k.r + 2.2, a1, a0);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  // Dark rim line at the flange edge.
  cairo_set_line_width(cr, 0.9);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
  cairo_arc(cr, k.x, k.y, rs, 0, 2 * PI);
  cairo_stroke(cr);
  // Chamfer ring between flange and cap: lit at the top, dark at the bottom.
  cairo_pattern_t* c = cairo_pattern_create_linear(k.x, k.y - k.r, k.x, k.y + k.r);
  cairo_pattern_add_color_stop_rgb(c, 0.0, 0.36, 0.36, 0.38);
  cairo_pattern_add_color_stop_rgb(c, 0.5, 0.10, 0.10, 0.11);
  cairo_pattern_add_color_stop_rgb(c, 1.0, 0.02, 0.02, 0.02);
  cairo_set_source(cr, c);
  cairo_arc(cr, k.x, k.y, k.r + 2.2, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(c);
}

// The aluminium cap, painted per pixel: concentric turning marks, the bow-tie sheen concentric
// brushing throws under a key light, a slight dome shading and a darkened turned edge.
void knobCap(Pixels px, const Knob& k, std::uint64_t seed) {
  Rng rng(seed);
  const int rings = (int)(k.r * 6) + 8;
  std::vector<double> ring(rings);
  for (double& v : ring) v = rng.sym();
  // Two passes of smoothing along the radius: fine grooves with some broader bands.
  std::vector<double> fine(ring);
  for (int i = 1; i + 1 < rings; ++i) fine[i] = 0.5 * ring[i] + 0.25 * (ring[i - 1] + ring[i + 1]);
  std::vector<double> band(rings, 0.0);
  for (int i = 0; i < rings; ++i) {
    double a = 0.0;
    int n = 0;
    for (int j = std::max(0, i - 6); j <= std::min(rings - 1, i + 6); ++j, ++n) a += ring[j];
    band[i] = a / n;
  }
  const double light = -2.25;  // direction of the sheen axis, radians
  const int x0 = (int)std::floor(k.x - k.r - 2), x1 = (int)std::ceil(k.x + k.r + 2);
  const int y0 = (int)std::floor(k.y - k.r - 2), y1 = (int)std::ceil(k.y + k.r + 2);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // 4 x 4 supersampling for a clean edge.
      double cov = 0.0, sr = 0.0, sg = 0.0, sb = 0.0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double dx = x + (sx + 0.5) / 4.0 - k.x, dy = y + (sy + 0.5) / 4.0 - k.y;
          double d = std::sqrt(dx * dx + dy * dy);
          if (d > k.r) continue;
          cov += 1.0;
          double u = d / k.r;
          double th = std::atan2(dy, dx);
          double fi = d * 6.0;
          int i0 = std::min(rings - 2, (int)fi);
          double t = fi - i0;
          double groove = fine[i0] * (1 - t) + fine[i0 + 1] * t;
          double broad = band[i0] * (1 - t) + band[i0 + 1] * t;
          double cs = std::cos(2.0 * (th - light));
          double sheen = std::pow(0.5 + 0.5 * cs, 5.0);  // two opposite bright wedges
          double dome = -0.06 * (dx + dy) / k.r * 0.5;     // lighter toward the upper left
          // Turning marks fade toward the middle, where the grooves are too fine to catch light.
          double marks = smooth(0.0, 0.6, u);
          double v = 0.66 + dome + 0.20 * sheen * (0.35 + 0.65 * u) +
                     marks * (0.030 * groove + 0.035 * broad);
          // Turned edge: a narrow bright land, then the darker bevel at the rim.
          double edge = smooth(k.r - 2.6, k.r - 0.4, d);
          double rimLit = 0.5 - 0.5 * std::sin(th + 0.7);  // upper-left lit
          v = v * (1.0 - 0.35 * edge) + edge * 0.18 * rimLit;
          double hub = 1.0 - smooth(0.0, 2.5, d);  // centre dimple left by the lathe
          v -= 0.05 * hub;
          sr += v * 0.985;
          sg += v * 0.99;
          sb += v * 1.01;
        }
      }
      if (cov <= 0.0) continue;
      double a = cov / 16.0;
      sr /= cov;
      sg /= cov;
      sb /= cov;
      double r, g, b;
      px.get(x, y, r, g, b);
      px.put(x, y, r * (1 - a) + sr * a, g * (1 - a) + sg * a, b * (1 - a) + sb * a);
    }
  }
}

// LED: a chrome bezel ring around a dark, unlit red lens.
void ledBezel(cairo_t* cr, double x, double y) {
  roundShadow(cr, x, y, 8.0, 16.0, 0.8);
  const double ro = 11.5, ri = 7.6;
  cairo_pattern_t* g = cairo_pattern_create_linear(x - ro, y - ro, x + ro, y + ro);
  cairo_pattern_add_color_stop_rgb(g, 0.0, 0.95, 0.95, 0.96);
  cairo_pattern_add_color_stop_rgb(g, 0.35, 0.70, 0.70, 0.72);
  cairo_pattern_add_color_stop_rgb(g, 0.55, 0.32, 0.32, 0.34);
  cairo_pattern_add_color_stop_rgb(g, 0.75, 0.62, 0.62, 0.64);
  cairo_pattern_add_color_stop_rgb(g, 1.0, 0.22, 0.22, 0.24);
  cairo_set_source(cr, g);
  cairo_arc(cr, x, y, ro, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_line_width(cr, 0.8);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_arc(cr, x, y, ro, 0, 2 * PI);
  cairo_stroke(cr);
  // Inner bevel, reversed: dark at the top, lit at the bottom.
  cairo_pattern_t* h = cairo_pattern_create_linear(x, y - ri - 1.5, x, y + ri + 1.5);
  cairo_pattern_add_color_stop_rgb(h, 0.0, 0.18, 0.18, 0.19);
  cairo_pattern_add_color_stop_rgb(h, 1.0, 0.80, 0.80, 0.82);
  cairo_set_source(cr, h);
  cairo_arc(cr, x, y, ri + 1.4, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(h);
  cairo_set_source_rgb(cr, 0.03, 0.02, 0.02);
  cairo_arc(cr, x, y, ri, 0, 2 * PI);
  cairo_fill(cr);
  // Lens: deep red, unlit.
  cairo_pattern_t* l = cairo_pattern_create_radial(x - 1.8, y - 2.0, 0.5, x, y, 6.2);
  cairo_pattern_add_color_stop_rgb(l, 0.0, 0.55, 0.10, 0.09);
  cairo_pattern_add_color_stop_rgb(l, 0.5, 0.30, 0.04, 0.04);
  cairo_pattern_add_color_stop_rgb(l, 1.0, 0.13, 0.015, 0.015);
  cairo_set_source(cr, l);
  cairo_arc(cr, x, y, 6.0, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(l);
  cairo_set_source_rgba(cr, 1, 0.9, 0.9, 0.45);
  cairo_arc(cr, x - 2.2, y - 2.4, 1.2, 0, 2 * PI);
  cairo_fill(cr);
}

// Quarter-inch jack: chrome knurled nut, a washer, the sleeve and the dark socket.
void jack(cairo_t* cr, double x, double y) {
  roundShadow(cr, x, y, 14.0, 26.0, 0.85);
  // Washer.
  cairo_pattern_t* w = cairo_pattern_create_linear(x - 19, y - 19, x + 19, y + 19);
  cairo_pattern_add_color_stop_rgb(w, 0.0, 0.78, 0.78, 0.80);
  cairo_pattern_add_color_stop_rgb(w, 0.5, 0.42, 0.42, 0.44);
  cairo_pattern_add_color_stop_rgb(w, 1.0, 0.20, 0.20, 0.22);
  cairo_set_source(cr, w);
  cairo_arc(cr, x, y, 19.0, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(w);
  cairo_set_line_width(cr, 0.8);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_arc(cr, x, y, 19.0, 0, 2 * PI);
  cairo_stroke(cr);
  // Hex nut.
  cairo_new_path(cr);
  for (int i = 0; i < 6; ++i) {
    double a = PI / 6 + i * PI / 3;
    double px = x + 15.5 * std::cos(a), py = y + 15.5 * std::sin(a);
    if (i == 0)
      cairo_move_to(cr, px, py);
    else
      cairo_line_to(cr, px, py);
  }
  cairo_close_path(cr);
  cairo_pattern_t* n = cairo_pattern_create_linear(x - 14, y - 14, x + 14, y + 14);
  cairo_pattern_add_color_stop_rgb(n, 0.0, 0.96, 0.96, 0.97);
  cairo_pattern_add_color_stop_rgb(n, 0.45, 0.66, 0.66, 0.68);
  cairo_pattern_add_color_stop_rgb(n, 0.55, 0.46, 0.46, 0.48);
  cairo_pattern_add_color_stop_rgb(n, 1.0, 0.28, 0.28, 0.30);
  cairo_set_source(cr, n);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(n);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_set_line_width(cr, 0.8);
  cairo_stroke(cr);
  // Facet shading: each flat of the nut faces the light differently.
  for (int i = 0; i < 6; ++i) {
    double a0 = PI / 6 + i * PI / 3, a1 = a0 + PI / 3;
    double am = 0.5 * (a0 + a1);
    double lit = std::cos(am - (-2.3));
    cairo_move_to(cr, x + 15.5 * std::cos(a0), y + 15.5 * std::sin(a0));
    cairo_line_to(cr, x + 15.5 * std::cos(a1), y + 15.5 * std::sin(a1));
    cairo_line_to(cr, x + 11.0 * std::cos(a1), y + 11.0 * std::sin(a1));
    cairo_line_to(cr, x + 11.0 * std::cos(a0), y + 11.0 * std::sin(a0));
    cairo_close_path(cr);
    if (lit > 0)
      cairo_set_source_rgba(cr, 1, 1, 1, 0.25 * lit);
    else
      cairo_set_source_rgba(cr, 0, 0, 0, -0.35 * lit);
    cairo_fill(cr);
  }
  // Threaded sleeve and socket.
  cairo_pattern_t* s = cairo_pattern_create_linear(x, y - 10, x, y + 10);
  cairo_pattern_add_color_stop_rgb(s, 0.0, 0.30, 0.30, 0.32);
  cairo_pattern_add_color_stop_rgb(s, 1.0, 0.85, 0.85, 0.87);
  cairo_set_source(cr, s);
  cairo_arc(cr, x, y, 9.5, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(s);
  cairo_set_line_width(cr, 0.6);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  for (double rr = 7.6; rr < 9.4; rr += 0.9) {
    cairo_arc(cr, x, y, rr, 0, 2 * PI);
    cairo_stroke(cr);
  }
  cairo_pattern_t* hole = cairo_pattern_create_radial(x + 1, y + 1.5, 0.5, x, y, 7.0);
  cairo_pattern_add_color_stop_rgb(hole, 0.0, 0.00, 0.00, 0.00);
  cairo_pattern_add_color_stop_rgb(hole, 0.7, 0.03, 0.03, 0.035);
  cairo_pattern_add_color_stop_rgb(hole, 1.0, 0.16, 0.16, 0.17);
  cairo_set_source(cr, hole);
  cairo_arc(cr, x, y, 6.8, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(hole);
  // A glint of the tip contact deep inside.
  cairo_set_source_rgba(cr, 0.8, 0.7, 0.45, 0.35);
  cairo_arc(cr, x + 2.0, y + 2.6, 1.1, 0, 2 * PI);
  cairo_fill(cr);
}

// A black rocker switch in a bezel, "on" side pressed in.
void rocker(cairo_t* cr, double x, double y) {
  const double bw = 34, bh = 54;
  // Bezel shadow and body.
  cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
  cairo_rectangle(cr, x - bw / 2 + 2, y - bh / 2 + 3, bw + 2, bh + 2);
  cairo_fill(cr);
  cairo_pattern_t* b = cairo_pattern_create_linear(x - bw / 2, y - bh / 2, x + bw / 2, y + bh / 2);
  cairo_pattern_add_color_stop_rgb(b, 0.0, 0.26, 0.26, 0.27);
  cairo_pattern_add_color_stop_rgb(b, 1.0, 0.05, 0.05, 0.05);
  cairo_set_source(cr, b);
  cairo_rectangle(cr, x - bw / 2, y - bh / 2, bw, bh);
  cairo_fill(cr);
  cairo_pattern_destroy(b);
  cairo_set_source_rgb(cr, 0.01, 0.01, 0.01);
  cairo_rectangle(cr, x - bw / 2 + 3, y - bh / 2 + 3, bw - 6, bh - 6);
  cairo_fill(cr);
  // Rocker: the upper half tilts toward the viewer (lit), the lower half recedes (dark).
  const double rx = x - bw / 2 + 4, rw = bw - 8, ry = y - bh / 2 + 4, rh = bh - 8;
  cairo_pattern_t* u = cairo_pattern_create_linear(0, ry, 0, y);
  cairo_pattern_add_color_stop_rgb(u, 0.0, 0.30, 0.30, 0.31);
  cairo_pattern_add_color_stop_rgb(u, 1.0, 0.14, 0.14, 0.15);
  cairo_set_source(cr, u);
  cairo_rectangle(cr, rx, ry, rw, rh / 2);
  cairo_fill(cr);
  cairo_pattern_destroy(u);
  cairo_pattern_t* l = cairo_pattern_create_linear(0, y, 0, ry + rh);
  cairo_pattern_add_color_stop_rgb(l, 0.0, 0.04, 0.04, 0.045);
  cairo_pattern_add_color_stop_rgb(l, 1.0, 0.10, 0.10, 0.11);
  cairo_set_source(cr, l);
  cairo_rectangle(cr, rx, y, rw, rh / 2);
  cairo_fill(cr);
  cairo_pattern_destroy(l);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
  cairo_set_line_width(cr, 1.0);
  cairo_move_to(cr, rx, ry + 0.5);
  cairo_line_to(cr, rx + rw, ry + 0.5);
  cairo_stroke(cr);
  // Moulded legends on the rocker.
  setInk(cr, 0.85);
  cairo_set_line_width(cr, 1.6);
  cairo_move_to(cr, x, ry + 5);
  cairo_line_to(cr, x, ry + 14);
  cairo_stroke(cr);
  setInk(cr, 0.55);
  cairo_arc(cr, x, y + rh / 4 + 1, 4.2, 0, 2 * PI);
  cairo_stroke(cr);
}

// Jewel pilot lamp, lit: the amplifier is switched on in the photograph.
void pilotLamp(cairo_t* cr, double x, double y) {
  roundShadow(cr, x, y, 9.0, 17.0, 0.8);
  cairo_pattern_t* g = cairo_pattern_create_linear(x - 12, y - 12, x + 12, y + 12);
  cairo_pattern_add_color_stop_rgb(g, 0.0, 0.95, 0.95, 0.96);
  cairo_pattern_add_color_stop_rgb(g, 0.5, 0.45, 0.45, 0.47);
  cairo_pattern_add_color_stop_rgb(g, 1.0, 0.22, 0.22, 0.24);
  cairo_set_source(cr, g);
  cairo_arc(cr, x, y, 12.0, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_line_width(cr, 0.8);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_arc(cr, x, y, 12.0, 0, 2 * PI);
  cairo_stroke(cr);
  // Glow on the face around the jewel.
  cairo_pattern_t* glow = cairo_pattern_create_radial(x, y, 6, x, y, 22);
  cairo_pattern_add_color_stop_rgba(glow, 0.0, 1.0, 0.35, 0.1, 0.22);
  cairo_pattern_add_color_stop_rgba(glow, 1.0, 1.0, 0.35, 0.1, 0.0);
  cairo_set_source(cr, glow);
  cairo_arc(cr, x, y, 22, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);
  // Faceted jewel: bright amber-red core.
  cairo_pattern_t* j = cairo_pattern_create_radial(x - 1, y - 1, 0.5, x, y, 8.5);
  cairo_pattern_add_color_stop_rgb(j, 0.0, 1.0, 0.92, 0.70);
  cairo_pattern_add_color_stop_rgb(j, 0.35, 1.0, 0.45, 0.15);
  cairo_pattern_add_color_stop_rgb(j, 0.8, 0.78, 0.12, 0.05);
  cairo_pattern_add_color_stop_rgb(j, 1.0, 0.40, 0.04, 0.02);
  cairo_set_source(cr, j);
  cairo_arc(cr, x, y, 8.5, 0, 2 * PI);
  cairo_fill(cr);
  cairo_pattern_destroy(j);
  cairo_set_line_width(cr, 0.6);
  cairo_set_source_rgba(cr, 0.45, 0.05, 0.0, 0.18);
  for (int i = 0; i < 8; ++i) {
    double a = i * PI / 4;
    cairo_move_to(cr, x + 2.5 * std::cos(a), y + 2.5 * std::sin(a));
    cairo_line_to(cr, x + 8.3 * std::cos(a), y + 8.3 * std::sin(a));
  }
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.7);
  cairo_arc(cr, x - 3.0, y - 3.4, 1.4, 0, 2 * PI);
  cairo_fill(cr);
}

// Section heading: the title centred between x0 and x1 with a rule running out to bracket ends.
void sectionTitle(cairo_t* cr, const char* title, double x0, double x1, double y) {
  font(cr, "DejaVu Sans", true, 10.5);
  const double tr = 2.2;
  double w = trackedWidth(cr, title, tr);
  double cx = 0.5 * (x0 + x1);
  setInk(cr);
  textTracked(cr, title, cx, y + 3.8, tr);
  cairo_set_line_width(cr, 1.0);
  setInk(cr, 0.75);
  cairo_move_to(cr, x0, y + 7.5);
  cairo_line_to(cr, x0, y + 0.5);
  cairo_line_to(cr, cx - w / 2 - 8, y + 0.5);
  cairo_move_to(cr, cx + w / 2 + 8, y + 0.5);
  cairo_line_to(cr, x1, y + 0.5);
  cairo_line_to(cr, x1, y + 7.5);
  cairo_stroke(cr);
}

void separator(cairo_t* cr, double x, double y0, double y1) {
  cairo_set_line_width(cr, 1.0);
  setInk(cr, 0.35);
  cairo_move_to(cr, x + 0.5, y0);
  cairo_line_to(cr, x + 0.5, y1);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_move_to(cr, x + 1.5, y0);
  cairo_line_to(cr, x + 1.5, y1);
  cairo_stroke(cr);
}

// Brand lettering, centred on cx, with the period's horizontal speed cuts through the letters.
void brand(cairo_t* cr, double cx, double y) {
  font(cr, "DejaVu Sans", true, 36.0, true);
  cairo_text_extents_t e;
  cairo_text_extents(cr, "CORVANE", &e);
  const double x = cx - e.x_bearing - e.width / 2.0;
  cairo_save(cr);
  // Clip away thin horizontal bands in the lower half of the letters.
  cairo_rectangle(cr, x - 10, y - 60, e.width + 30, 60 - 9.5);
  cairo_rectangle(cr, x - 10, y - 7.8, e.width + 30, 2.0);
  cairo_rectangle(cr, x - 10, y - 4.0, e.width + 30, 4.8);
  cairo_clip(cr);
  cairo_move_to(cr, x, y);
  cairo_text_path(cr, "CORVANE");
  cairo_pattern_t* g = cairo_pattern_create_linear(0, y - 27, 0, y);
  cairo_pattern_add_color_stop_rgb(g, 0.0, 0.98, 0.98, 0.97);
  cairo_pattern_add_color_stop_rgb(g, 0.55, 0.86, 0.86, 0.84);
  cairo_pattern_add_color_stop_rgb(g, 1.0, 0.70, 0.70, 0.69);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_restore(cr);
}

void draw(cairo_surface_t* surface) {
  Pixels px{cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface)};
  cairo_surface_flush(surface);
  paintFace(px);
  cairo_surface_mark_dirty(surface);

  cairo_t* cr = cairo_create(surface);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  // Unrounded advances keep letter-spaced legends evenly spaced.
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);

  trimLines(cr);

  // Group separators between the sections.
  for (double x : {553.0, 938.0, 1321.0, 1617.0}) separator(cr, x, 28, 212);
  separator(cr, 162.0, 28, 212);

  // Section titles over the knob groups.
  sectionTitle(cr, "TONE", 306 - 30, 500 + 30, 68);
  sectionTitle(cr, "EQ 1", 606 - 30, 886 + 30, 68);
  sectionTitle(cr, "EQ 2", 990 - 30, 1272 + 30, 68);
  sectionTitle(cr, "CROSSOVER", 1370 - 30, 1566 + 30, 68);
  sectionTitle(cr, "GAIN", 214 - 30, 214 + 30, 68);

  // Scales and names.
  for (const Knob& k : KNOBS) {
    knobScale(cr, k);
    font(cr, "DejaVu Sans", true, 8.6);
    setInk(cr);
    textTracked(cr, k.name, k.x, k.y + 62.0, 1.3);
  }

  // LEDs with their legends to the right of the bezel.
  for (int i = 0; i < 2; ++i) {
    ledBezel(cr, LEDS[i][0], LEDS[i][1]);
    font(cr, "DejaVu Sans", true, 8.6);
    setInk(cr);
    const char* label = i == 0 ? "EQ 1 ON" : "EQ 2 ON";
    double w = trackedWidth(cr, label, 1.3);
    textTracked(cr, label, LEDS[i][0] + 19 + w / 2, LEDS[i][1] + 3.2, 1.3);
  }

  // Input.
  jack(cr, 88, 140);
  font(cr, "DejaVu Sans", true, 10.5);
  setInk(cr);
  textTracked(cr, "INPUT", 88, 78.0, 2.2);
  font(cr, "DejaVu Sans", false, 7.5);
  setInk(cr, 0.75);
  textTracked(cr, "INSTRUMENT", 88, 202.0, 1.1);

  // Name plate at the right, centred in its bay.
  {
    const double cx = 1745.0;
    brand(cr, cx, 80);
    // Model name in the red of the trim stripes.
    font(cr, "DejaVu Sans", true, 33.0);
    cairo_set_source_rgb(cr, 0.86, 0.20, 0.14);
    textTracked(cr, "Q500-III", cx, 124, 1.0);
    cairo_set_line_width(cr, 1.0);
    setInk(cr, 0.6);
    cairo_move_to(cr, cx - 78, 138.5);
    cairo_line_to(cr, cx + 78, 138.5);
    cairo_stroke(cr);
    font(cr, "DejaVu Sans", true, 10.0);
    setInk(cr);
    textTracked(cr, "BASS AMPLIFIER", cx, 157, 2.6);
    font(cr, "DejaVu Sans", false, 8.5);
    setInk(cr, 0.8);
    textTracked(cr, "100 WATTS RMS INTO 8 OHMS", cx, 176, 1.2);
  }

  // Power: rocker switch and lit pilot lamp.
  separator(cr, 1872.0, 28, 212);
  rocker(cr, 1928, 118);
  font(cr, "DejaVu Sans", true, 10.5);
  setInk(cr);
  textTracked(cr, "POWER", 1928, 78, 2.2);
  pilotLamp(cr, 1928, 176);

  // Corner screws hold the panel to the chassis.
  screw(cr, 24, 36, 5.5, 0.6);
  screw(cr, 24, 204, 5.5, 2.1);
  screw(cr, W - 24, 36, 5.5, 1.3);
  screw(cr, W - 24, 204, 5.5, -0.4);

  // Knob bodies go on last so their shadows fall over the printing.
  for (const Knob& k : KNOBS) knobSkirt(cr, k);
  frame(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
    std::fprintf(stderr, "drawing failed: %s\n", cairo_status_to_string(cairo_status(cr)));
  cairo_destroy(cr);

  cairo_surface_flush(surface);
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (const Knob& k : KNOBS) knobCap(px, k, seed += 0x632be59bd9b4e019ULL);
  cairo_surface_mark_dirty(surface);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.jpg [OUT.png]\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot create the drawing surface\n");
    return 1;
  }
  draw(surface);
  cairo_surface_flush(surface);

  // Cairo keeps native-endian 0x00RRGGBB words; stb wants packed R, G, B bytes.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> rgb((std::size_t)W * H * 3);
  for (int y = 0; y < H; ++y) {
    const std::uint32_t* row = reinterpret_cast<const std::uint32_t*>(data + (std::size_t)y * stride);
    for (int x = 0; x < W; ++x) {
      std::uint32_t p = row[x];
      unsigned char* o = &rgb[((std::size_t)y * W + x) * 3];
      o[0] = (unsigned char)((p >> 16) & 255);
      o[1] = (unsigned char)((p >> 8) & 255);
      o[2] = (unsigned char)(p & 255);
    }
  }
  int rc = 0;
  if (!stbi_write_jpg(argv[1], W, H, 3, rgb.data(), 90)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    rc = 1;
  }
  if (argc == 3 && cairo_surface_write_to_png(surface, argv[2]) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    rc = 1;
  }
  cairo_surface_destroy(surface);
  return rc;
}
