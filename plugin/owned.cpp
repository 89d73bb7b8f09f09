// Deleting what a Plugin owns. The record only forward-declares the amplifier, the circuit core,
// the editor and the display connection; this is the one unit that must see their complete types
// to delete them.
#include "gui/kfx.h"
#include "gui/panel.h"
#include "model/amp.h"
#include "model/core.h"
#include "plugin/q3plugin.h"

void AmpDelete::operator()(q3::Amp* a) const noexcept { delete a; }
void CoreDelete::operator()(q3::Core* c) const noexcept { delete c; }
void GuiDelete::operator()(q3gui::Gui* g) const noexcept { delete g; }
void DisplayClose::operator()(_XDisplay* d) const noexcept { kfx::closeDisplay(d); }
