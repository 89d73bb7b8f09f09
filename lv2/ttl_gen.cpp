// Writes the bundle's Turtle at build time from the plug-in's own tables: the manifest, the two
// plug-ins with their ports (ranges, defaults, labels and units from the parameter table), the UI,
// and one pset:Preset per factory preset file (read by the state loader itself).
//
// Usage: q3lv2ttl BUNDLE_DIR PRESET_FILE...
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/layout.h"
#include "plugin/params.h"
#include "plugin/state.h"

// Turns the parameter table, the CLAP descriptor and the preset files into three Turtle files,
// with main driving everything. It first loads all presets through readPreset and stops at the
// first bad one, then builds the three texts in memory and only then touches the bundle directory,
// so bad input leaves an existing bundle as it was. pluginText runs once per channel layout and
// calls controlPort for each parameter; the port indices come from lv2/layout.h.
extern "C" const clap_plugin_entry_t clap_entry;

namespace {

namespace fs = std::filesystem;
using namespace q3lv2;

// Positions in PD and SYMBOL, for example SYMBOL[8] is eq1_on and SYMBOL[17] is output_db. The
// compiler does not tie them to those tables, so a change in parameter order has to be carried
// over here.
constexpr int ID_EQ1_ON = 8;
constexpr int ID_EQ2_ON = 13;
constexpr int ID_POWER_AMP = 14;
constexpr int ID_INSTRUMENT = 15;
constexpr int ID_OUTPUT = 17;

// The on/off switches (the two foot switches; the power amplifier, linear or clipping): toggles,
// which hosts show as switches. The other choices are enumerations of their labels.
bool isToggle(int id) { return id == ID_EQ1_ON || id == ID_EQ2_ON || id == ID_POWER_AMP; }

// A port's name: the parameter's, except that a port whose unit is declared leaves the unit out of
// its name (hosts print the unit beside the value). Symbols and the CLAP names stay as they are.
std::string portName(int id) {
  // These two ids are the ones to which controlPort gives a unit; keep both places in step.
  if (id == ID_INSTRUMENT) return "Instrument level (peak)";
  if (id == ID_OUTPUT) return "Output level";
  return PD[id].name;
}

// Starts each of the three files, because Turtle prefixes hold only within the document that
// declares them.
const char* const PREFIXES =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n";

// A Turtle decimal: always with a point, never an exponent.
std::string decimal(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", v);
  // Trailing zeros go, but one digit stays behind the point: 0.500000 becomes 0.5 and 3.000000
  // becomes 3.0.
  std::string s = text;
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

// A Turtle string in double quotes cannot hold a bare quote, backslash or line break, so these are
// escaped; other bytes, UTF-8 included, pass through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The slug of a preset file: its name without the "NN-" ordering prefix and the extension.
std::string slugOf(const fs::path& file) {
  std::string stem = file.stem().string();
  const size_t dash = stem.find('-');
  // The prefix goes only if everything before the first dash is digits: 03-clean-boost gives
  // clean-boost, while clean-boost stays whole. The slug ends up in the preset's URI, so renaming
  // a file beyond its number changes that URI.
  if (dash != std::string::npos && dash > 0 && stem.find_first_not_of("0123456789") == dash) stem = stem.substr(dash + 1);
  return stem;
}

// Returns the inside of one port node, with no closing bracket and no semicolon after the last
// property. That is why each optional property below begins with the semicolon that ends the one
// before it.
std::string controlPort(int id) {
  const PDef& d = PD[id];
  std::ostringstream t;
  t << "    a lv2:InputPort, lv2:ControlPort ;\n"
    << "    lv2:index " << id << " ;\n"
    << "    lv2:symbol \"" << SYMBOL[id] << "\" ;\n"
    << "    lv2:name " << quoted(portName(id)) << " ;\n"
    << "    lv2:default " << decimal(d.def) << " ;\n"
    << "    lv2:minimum " << decimal(d.min) << " ;\n"
    << "    lv2:maximum " << decimal(d.max);
  // Null labels mark a parameter without named choices. With labels, each choice's value is its
  // index, so the first label stands for 0.0 and the second for 1.0.
  if (d.labels) {
    t << " ;\n    lv2:portProperty lv2:integer, " << (isToggle(id) ? "lv2:toggled" : "lv2:enumeration")
      << " ;\n    lv2:scalePoint";
    for (int i = 0; i < d.nlabels; ++i)
      t << (i ? " ,\n" : "") << " [ rdfs:label " << quoted(d.labels[i]) << " ; rdf:value " << decimal(i) << " ]";
  }
  if (id == ID_OUTPUT) t << " ;\n    units:unit units:db";
  if (id == ID_INSTRUMENT)
    t << " ;\n    lv2:portProperty pprops:logarithmic ;\n"
      << "    units:unit [ a units:Unit ; rdfs:label \"millivolt\" ; units:symbol \"mV\" ; units:render \"%f mV\" ]";
  return t.str();
}

// Both plug-ins share one descriptor and the same control ports; only the URI, the name's suffix
// and the audio ports differ, which also shifts the index of the free-wheeling port.
std::string pluginText(const char* uri, int channels, const clap_plugin_descriptor_t& desc) {
  std::ostringstream t;
  t << "<" << uri << ">\n"
    << "  a lv2:Plugin, lv2:SimulatorPlugin, doap:Project ;\n"
    << "  doap:name " << quoted(std::string(desc.name) + (channels == 1 ? " (mono)" : " (stereo)")) << " ;\n"
    << "  rdfs:comment " << quoted(desc.description) << " ;\n"
    << "  doap:maintainer [ foaf:name " << quoted(desc.vendor) << " ] ;\n"
    << "  doap:license <http://spdx.org/licenses/GPL-3.0-or-later> ;\n"
    << "  lv2:minorVersion " << PROJECT_MINOR << " ;\n"
    << "  lv2:microVersion 0 ;\n"
    << "  lv2:optionalFeature lv2:hardRTCapable, urid:map, opts:options ;\n"
    << "  opts:supportedOption bufsz:maxBlockLength ;\n"
    << "  lv2:extensionData state:interface ;\n"
    << "  ui:ui <" << URI_UI << "> ;\n";
  t << "  lv2:port [\n";
  // Each pass closes its own node and opens the next, so the latency port must follow directly to
  // fill the node left open by the last parameter.
  for (int id = 0; id < N_PARAMS; ++id) t << controlPort(id) << "\n  ] , [\n";
  t << "    a lv2:OutputPort, lv2:ControlPort ;\n"
    << "    lv2:index " << PORT_LATENCY << " ;\n"
    << "    lv2:symbol \"latency\" ;\n"
    << "    lv2:name \"Latency\" ;\n"
    << "    lv2:designation lv2:latency ;\n"
    << "    lv2:portProperty lv2:reportsLatency, lv2:integer, pprops:notOnGUI ;\n"
    << "    lv2:minimum 0.0 ;\n    lv2:maximum 192.0 ;\n"
    << "    units:unit units:frame\n";
  const char* side[2][2] = {{"in", "Input"}, {"out", "Output"}};
  // Counts through inputs, then outputs. Mono uses PORT_AUDIO and PORT_AUDIO + 1, stereo
  // PORT_AUDIO to PORT_AUDIO + 3, which leaves the next index for portFreeWheeling: PORT_AUDIO + 2
  // or + 4.
  uint32_t index = PORT_AUDIO;
  for (int io = 0; io < 2; ++io)
    for (int ch = 0; ch < channels; ++ch) {
      const std::string suffix = channels == 1 ? "" : ch == 0 ? "_l" : "_r";
      const std::string label = channels == 1 ? "" : ch == 0 ? " L" : " R";
      t << "  ] , [\n"
        << "    a lv2:" << (io == 0 ? "InputPort" : "OutputPort") << ", lv2:AudioPort ;\n"
        << "    lv2:index " << index++ << " ;\n"
        << "    lv2:symbol \"" << side[io][0] << suffix << "\" ;\n"
        << "    lv2:name \"" << side[io][1] << label << "\"\n";
    }
  t << "  ] , [\n"
    << "    a lv2:InputPort, lv2:ControlPort ;\n"
    << "    lv2:index " << portFreeWheeling(channels) << " ;\n"
    << "    lv2:symbol \"" << SYMBOL_FREE_WHEELING << "\" ;\n"
    << "    lv2:name \"Free-wheeling\" ;\n"
    << "    lv2:designation lv2:freeWheeling ;\n"
    << "    lv2:portProperty lv2:toggled, pprops:notOnGUI ;\n"
    << "    lv2:default 0.0 ;\n    lv2:minimum 0.0 ;\n    lv2:maximum 1.0\n";
  t << "  ] .\n\n";
  return t.str();
}

struct Preset {
  std::string slug;
  StateText state;
};

// On false the reason is on stderr and out may be partly filled, so the caller must drop it.
bool readPreset(const fs::path& file, Preset& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "q3lv2ttl: cannot read %s\n", file.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  parseState(text.str(), out.state);
  out.slug = slugOf(file);
  // main writes a value for each parameter of a preset, so one that the file does not set is
  // refused instead of being filled in.
  for (int id = 0; id < N_PARAMS; ++id)
    if (!out.state.seen[id]) {
      std::fprintf(stderr, "q3lv2ttl: %s gives no value for parameter %d (%s)\n", file.c_str(), id, PD[id].name);
      return false;
    }
  // An LV2 control port holds a 32-bit float: a preset value it cannot hold exactly would sound a
  // hair different in the two formats.
  for (int id = 0; id < N_PARAMS; ++id)
    if (double(float(out.state.value[id])) != out.state.value[id]) {
      // For example, 0.1 ends here, since its nearest float widens to about 0.1000000015, while
      // 0.015625 (1/64) survives the round trip.
      std::fprintf(stderr, "q3lv2ttl: %s: the value %.17g of parameter %d (%s) is not exact in 32 bits; round it "
                   "(to a multiple of 1/64, say)\n", file.c_str(), out.state.value[id], id, PD[id].name);
      return false;
    }
  // The name is required because it becomes the preset's rdfs:label; the about text may be empty.
  if (out.state.badLine || out.state.name.empty()) {
    std::fprintf(stderr, "q3lv2ttl: %s: a bad line (%d) or no name\n", file.c_str(), out.state.badLine);
    return false;
  }
  return true;
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a write that fails only then, as on a full
  // disk, is still reported. A failed open also leaves the stream in a failed state and is caught
  // by the same test.
  out.close();
  if (!out) std::fprintf(stderr, "q3lv2ttl: cannot write %s\n", path.c_str());
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  // Presets are optional: with the directory alone, presets.ttl holds just the prefixes.
  if (argc < 2) {
    std::fprintf(stderr, "usage: q3lv2ttl BUNDLE_DIR PRESET_FILE...\n");
    return 2;
  }
  const fs::path bundle = argv[1];
  std::vector<Preset> presets;
  for (int i = 2; i < argc; ++i) {
    Preset p;
    if (!readPreset(argv[i], p)) return 1;
    presets.push_back(std::move(p));
  }
  const auto* factory = static_cast<const clap_plugin_factory_t*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  // The factory's first descriptor serves both LV2 plug-ins.
  const clap_plugin_descriptor_t* desc = factory ? factory->get_plugin_descriptor(factory, 0) : nullptr;
  if (!desc) return 1;

  std::ostringstream manifest;
  manifest << PREFIXES;
  // Hosts read the manifest first to discover what the bundle holds, and follow rdfs:seeAlso for
  // the details, so it stays short.
  for (const char* uri : {URI_MONO, URI_STEREO})
    manifest << "<" << uri << ">\n  a lv2:Plugin ;\n  lv2:binary <" << BINARY
             << "> ;\n  rdfs:seeAlso <corvane-q500iii.ttl> .\n\n";
  manifest << "<" << URI_UI << ">\n  a ui:X11UI ;\n  ui:binary <" << BINARY
           << "> ;\n  rdfs:seeAlso <corvane-q500iii.ttl> .\n\n";
  for (const Preset& p : presets)
    manifest << "<" << URI_PRESET_PREFIX << p.slug << ">\n  a pset:Preset ;\n  lv2:appliesTo <" << URI_MONO
             << "> , <" << URI_STEREO << "> ;\n  rdfs:seeAlso <presets.ttl> .\n\n";

  std::ostringstream plugins;
  plugins << PREFIXES << pluginText(URI_MONO, 1, *desc) << pluginText(URI_STEREO, 2, *desc);
  // The two required features are those without which instantiate in lv2/ui.cpp returns null; it
  // copes without the optional ones.
  plugins << "<" << URI_UI << ">\n"
          << "  a ui:X11UI ;\n"
          << "  lv2:requiredFeature ui:parent, <http://lv2plug.in/ns/ext/instance-access> ;\n"
          << "  lv2:optionalFeature ui:idleInterface, ui:resize, ui:touch, ui:portMap ;\n"
          << "  lv2:extensionData ui:idleInterface, ui:resize .\n";

  std::ostringstream bank;
  bank << PREFIXES;
  for (const Preset& p : presets) {
    bank << "<" << URI_PRESET_PREFIX << p.slug << ">\n"
         << "  a pset:Preset ;\n"
         << "  lv2:appliesTo <" << URI_MONO << "> , <" << URI_STEREO << "> ;\n"
         << "  rdfs:label " << quoted(p.state.name) << " ;\n";
    if (!p.state.about.empty()) bank << "  rdfs:comment " << quoted(p.state.about) << " ;\n";
    // Values are matched to ports by symbol, and the control symbols are the same in mono and
    // stereo, so one preset fits both.
    bank << "  lv2:port";
    for (int id = 0; id < N_PARAMS; ++id)
      bank << (id ? " ,\n   " : "") << " [ lv2:symbol \"" << SYMBOL[id] << "\" ; pset:value " << decimal(p.state.value[id])
           << " ]";
    bank << " .\n\n";
  }

  // ec keeps create_directories from throwing and is not examined: a directory that could not be
  // made shows up when writeFile fails to open the manifest.
  std::error_code ec;
  fs::create_directories(bundle, ec);
  // The first failed write skips the remaining files and gives exit status 1.
  return writeFile(bundle / "manifest.ttl", manifest.str()) && writeFile(bundle / "corvane-q500iii.ttl", plugins.str()) &&
                 writeFile(bundle / "presets.ttl", bank.str())
             ? 0
             : 1;
}
