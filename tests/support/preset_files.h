// The factory presets as a test reads them, independently of the plug-in's parser: each file of the
// source folder with its name, its line and the numbers of its id lines.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace presetfiles {

struct PresetFile {
  std::string file, name, about;  // file name, "name=" and "about=" lines
  std::map<int, double> values;   // id lines
};

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The numbers of a state or preset text's id lines, and its name and line where asked for.
inline std::map<int, double> keyedNumbers(const std::string& text, std::string* name = nullptr,
                                          std::string* about = nullptr) {
  std::map<int, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "name" && name)
      *name = value;
    else if (key == "about" && about)
      *about = value;
    else if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out[std::stoi(key)] = std::stod(value);
  }
  return out;
}

// Every preset file of folder, by file name.
inline std::vector<PresetFile> presetFiles(const std::filesystem::path& folder) {
  std::vector<PresetFile> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() != ".q3preset") continue;
    PresetFile p{e.path().filename().string(), {}, {}, {}};
    p.values = keyedNumbers(readText(e.path()), &p.name, &p.about);
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const PresetFile& a, const PresetFile& b) { return a.file < b.file; });
  return out;
}

}  // namespace presetfiles
