// Small cairo helpers the editor's drawing units share: colours as 8-bit triples, discs, and text
// placed from its extents.
#pragma once

#include <cairo.h>

namespace q3gui::paint {

constexpr double PI = 3.14159265358979323846;

// An opaque colour, 8 bits a component.
struct Rgb {
  int r, g, b;
};

inline void rgb(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// A full circle as a new sub-path (filled or stroked by the caller).
inline void disc(cairo_t* cr, double x, double y, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * PI);
}

inline void font(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

enum Align { LEFT, CENTRE, RIGHT };

// Places text from its extents so that its ink, not its pen, starts at, centres on or ends at x;
// y is the baseline. A text wider than maxWidth (when given) is set smaller to fit its column:
// the sizes suit a narrow sans, and a wider one would otherwise run into its neighbour.
inline void text(cairo_t* cr, const char* s, double x, double y, Align align, double size, bool bold, Rgb c,
                 double maxWidth = 0) {
  font(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  if (maxWidth > 0 && e.width > maxWidth) {
    cairo_set_font_size(cr, size * maxWidth / e.width);
    cairo_text_extents(cr, s, &e);
  }
  double pen = x - e.x_bearing;
  if (align == CENTRE)
    pen -= e.width / 2;
  else if (align == RIGHT)
    pen -= e.width;
  rgb(cr, c);
  cairo_move_to(cr, pen, y);
  cairo_show_text(cr, s);
  cairo_new_path(cr);
}

}  // namespace q3gui::paint
