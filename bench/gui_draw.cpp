// links: q3gui
// One full redraw of the editor at 1400 pixels wide, as the host timer does it when the picture
// changed: with the photograph's cache already at the right scale, and with it rebuilt each time
// (the cost of the first pass after a resize).
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <cmath>
#include <vector>

#include "gui/panel.h"

namespace {

constexpr int kWidth = 1400;

struct Editor {
  double p[20] = {5, 0, 0, 0, 0, 5, 5, 0, 1, 0, 5, 5, 0, 1, 1, 100, 0, 0, 0, 0};
  q3gui::Gui g;
  cairo_surface_t* surface;

  Editor() {
    g.width = kWidth;
    g.height = static_cast<int>(std::lround(kWidth * 990.0 / 2000.0));
    g.getParam = [this](int id) { return p[id]; };
    g.setParam = [this](int id, double v) { p[id] = v; };
    g.statusText = [] { return std::string("running 2x \xc2\xb7 48 kHz"); };
    g.askCurves = [](std::vector<double>& now, std::vector<double>& ref) {
      now.resize(120);
      ref.resize(120);
      for (int m = 0; m < 120; ++m) {
        now[m] = 6 * std::sin(m * 0.08);
        ref[m] = -1.5 * std::cos(m * 0.05);
      }
    };
    g.metersLive = true;
    const double levels[5] = {0.4, 0.8, 1.1, 0.3, 42};
    for (int i = 0; i < 5; ++i) g.stageLevel[i] = levels[i];
    g.decodePanel();
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height);
    draw();  // builds the cache and asks for the curves once
  }
  ~Editor() { cairo_surface_destroy(surface); }

  void draw() {
    cairo_t* cr = cairo_create(surface);
    g.drawTo(cr);
    cairo_destroy(cr);
  }
};

void BM_Redraw(benchmark::State& state) {
  Editor e;
  for (auto _ : state) {
    e.draw();
    cairo_surface_flush(e.surface);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Redraw)->Unit(benchmark::kMillisecond);

void BM_RedrawRebuildingTheCache(benchmark::State& state) {
  Editor e;
  for (auto _ : state) {
    e.g.panelCacheScale = 0;  // as after a resize
    e.draw();
    cairo_surface_flush(e.surface);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RedrawRebuildingTheCache)->Unit(benchmark::kMillisecond);

}  // namespace
