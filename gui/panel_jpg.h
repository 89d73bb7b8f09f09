// The panel photograph, embedded at build time from assets/q3panel.jpg: a 2000 x 240 JPEG whose
// pixels are panel units, with the knob bodies at Q3KNOB and the LED bezels at Q3LED.
#pragma once

#include <cstddef>

extern const unsigned char Q3PANEL_JPG[];
extern const std::size_t Q3PANEL_JPG_SIZE;
