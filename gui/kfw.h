// Widgets drawn with cairo for the editor's lower strip.
#pragma once

#include <cairo.h>

namespace kfw {

// One lever selector centred at lower-strip x, in lower units: title above, a plate with position
// dots, a hexagonal nut, the lever pointing at the selected one of count (2 or 3) positions, the
// option names to its right and the sub-title below. A null title or sub-title is not drawn. y
// and flag are constant in every use; all geometry is given in absolute lower units.
void toggle(cairo_t* cr, double x, double y, int selected, int count, const char* title,
            const char* const* names, const char* subtitle, bool flag);

}  // namespace kfw
