// The lever selector of the editor's lower strip. The editor draws all three of its switches with
// this one routine: OVERSAMPLING and POWER AMP with two positions, POT TAPER with three.
#include "gui/kfw.h"

#include "gui/paint.h"

#include <cmath>

namespace kfw {
namespace {

using namespace q3gui::paint;
constexpr double kPi = PI;

void rgb(cairo_t* cr, int r, int g, int b) { q3gui::paint::rgb(cr, Rgb{r, g, b}); }

// The switches stand 112 units apart; a title may use that much width.
constexpr double kColumn = 112;

// The lever thrown towards a position at the plate's end: tip y and its direction (-1 up, +1 down).
void lever(cairo_t* cr, double c, double tip, double d) {
  // The shadow falls to the lower right whichever way the lever points.
  cairo_move_to(cr, c - 2, 88);
  cairo_line_to(cr, c + 6, tip + 3);
  cairo_line_to(cr, c + 12, tip + 3);
  cairo_line_to(cr, c + 5, 88);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  cairo_fill(cr);

  cairo_move_to(cr, c - 3.5, 88);
  cairo_line_to(cr, c - 5.5, tip);
  cairo_line_to(cr, c + 5.5, tip);
  cairo_line_to(cr, c + 3.5, 88);
  cairo_close_path(cr);
  cairo_pattern_t* shaft = cairo_pattern_create_linear(c - 6, 0, c + 6, 0);
  cairo_pattern_add_color_stop_rgb(shaft, 0, 0.50, 0.51, 0.53);
  cairo_pattern_add_color_stop_rgb(shaft, 0.45, 0.97, 0.97, 0.98);
  cairo_pattern_add_color_stop_rgb(shaft, 1, 0.45, 0.46, 0.48);
  cairo_set_source(cr, shaft);
  cairo_fill(cr);
  cairo_pattern_destroy(shaft);

  // The highlight sits on the side of the ball that faces away from the nut.
  disc(cr, c, tip, 7);
  cairo_pattern_t* ball = cairo_pattern_create_radial(c - 2, tip - 2 * d - 1, 1, c, tip, 7.5);
  cairo_pattern_add_color_stop_rgb(ball, 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(ball, 0.6, 0.78, 0.79, 0.81);
  cairo_pattern_add_color_stop_rgb(ball, 1, 0.45, 0.46, 0.48);
  cairo_set_source(cr, ball);
  cairo_fill(cr);
  cairo_pattern_destroy(ball);
}

// The middle position of a three-way switch: the lever points at the viewer, so only its ball
// shows in the nut.
void leverCentre(cairo_t* cr, double c) {
  disc(cr, c, 88, 9);
  cairo_pattern_t* ball = cairo_pattern_create_radial(c - 3, 85, 1, c, 88, 10);
  cairo_pattern_add_color_stop_rgb(ball, 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(ball, 0.6, 0.75, 0.76, 0.78);
  cairo_pattern_add_color_stop_rgb(ball, 1, 0.42, 0.43, 0.45);
  cairo_set_source(cr, ball);
  cairo_fill(cr);
  cairo_pattern_destroy(ball);
}

}  // namespace

// y shifts the whole drawing down (the editor passes 0: its geometry is absolute); flag false
// leaves out the option names, for a switch whose positions are explained elsewhere.
void toggle(cairo_t* cr, double x, double y, int selected, int count, const char* title,
            const char* const* names, const char* subtitle, bool flag) {
  const double c = x;
  const int n = count >= 3 ? 3 : 2;
  const int k = selected < 0 ? 0 : (selected >= n ? n - 1 : selected);

  cairo_save(cr);
  cairo_translate(cr, 0, y);
  cairo_new_path(cr);

  if (title) {
    text(cr, title, c, 40, CENTRE, 14, true, {220, 222, 226}, kColumn);
  }

  // Plate.
  cairo_new_path(cr);
  cairo_arc(cr, c + 13, 58, 6, -kPi / 2, 0);
  cairo_arc(cr, c + 13, 118, 6, 0, kPi / 2);
  cairo_arc(cr, c - 13, 118, 6, kPi / 2, kPi);
  cairo_arc(cr, c - 13, 58, 6, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_pattern_t* plate = cairo_pattern_create_linear(0, 52, 0, 124);
  cairo_pattern_add_color_stop_rgb(plate, 0, 0.17, 0.18, 0.20);
  cairo_pattern_add_color_stop_rgb(plate, 1, 0.08, 0.085, 0.095);
  cairo_set_source(cr, plate);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(plate);
  rgb(cr, 62, 65, 72);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);

  // Position dots, evenly spread between the plate's ends.
  for (int i = 0; i < n; ++i) {
    const double dy = n == 3 ? 61 + 27 * i : 61 + 54 * i;
    disc(cr, c + 13, dy, 2);
    if (i == k)
      rgb(cr, 255, 217, 138);
    else
      rgb(cr, 80, 83, 90);
    cairo_fill(cr);
  }

  // Hexagonal nut, corners at 30 + 60 j degrees.
  for (int j = 0; j < 6; ++j) {
    const double a = (30 + 60 * j) * kPi / 180;
    const double px = c + 13 * std::cos(a), py = 88 + 13 * std::sin(a);
    if (j == 0)
      cairo_move_to(cr, px, py);
    else
      cairo_line_to(cr, px, py);
  }
  cairo_close_path(cr);
  cairo_pattern_t* nut = cairo_pattern_create_linear(c - 13, 75, c + 13, 101);
  cairo_pattern_add_color_stop_rgb(nut, 0, 0.90, 0.90, 0.91);
  cairo_pattern_add_color_stop_rgb(nut, 0.5, 0.62, 0.63, 0.65);
  cairo_pattern_add_color_stop_rgb(nut, 1, 0.38, 0.39, 0.41);
  cairo_set_source(cr, nut);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(nut);
  rgb(cr, 43, 44, 48);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  disc(cr, c, 88, 7.5);
  rgb(cr, 27, 28, 31);
  cairo_fill(cr);

  if (k == 0)
    lever(cr, c, 57, -1);
  else if (k == n - 1)
    lever(cr, c, 119, +1);
  else
    leverCentre(cr, c);

  if (flag && names) {
    for (int i = 0; i < n; ++i) {
      if (!names[i]) continue;
      const double base = n == 3 ? 66 + 27 * i : 66 + 54 * i;
      const Rgb colour = i == k ? Rgb{255, 217, 138} : Rgb{141, 145, 154};
      text(cr, names[i], c + 24, base, LEFT, 12.5, i == k, colour);
    }
  }

  if (subtitle) {
    text(cr, subtitle, c, 144, CENTRE, 12, false, {154, 158, 166}, kColumn);
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

}  // namespace kfw
