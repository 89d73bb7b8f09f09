// Deleting what a Plugin owns. The record only forward-declares the amplifier, the circuit core
// and the editor; this is the one unit that must see their complete types to delete them.
//
// No unit of the module can construct a q3::Amp, a q3::Core or a q3gui::Gui until their libraries
// are linked in, so every pointer of these types is null and there is nothing to delete yet; the
// unit that links a library includes its header here and deletes in the matching body.
#include "plugin/q3plugin.h"

void AmpDelete::operator()(q3::Amp*) const noexcept {}
void CoreDelete::operator()(q3::Core*) const noexcept {}
void GuiDelete::operator()(q3gui::Gui*) const noexcept {}
