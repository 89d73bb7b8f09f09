// The keys of the plug-in's state text, the "key=value" lines its states and presets are made of.
// One rule for everything that reads such a text: the plug-in's state and preset loader, and q3amp,
// which checks a hand-edited state file before the plug-in would quietly read it as all defaults.
//
// Set-up only: pure functions, no state.
#pragma once

#include <charconv>
#include <climits>
#include <string_view>
#include <system_error>

namespace q3 {

inline constexpr int kStateParams = 20;      // keys 0 .. 19: the parameter ids
inline constexpr int kStatePeakKey = 999;    // the input level learned from the player (held peak)

// A key names something only as a whole decimal number within int: "x", " 3", "+3" or "3a" would
// otherwise read as a number (or as 0) and alias a parameter, and a preset's "name=" line as id 0.
inline bool stateKey(std::string_view text, long& key) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), key);
  return r.ec == std::errc() && key <= INT_MAX;
}

// A whole-number key the loader stores: a parameter id or the held input peak. Other numbers are
// read and skipped, so a text from a later version with more keys still loads.
inline constexpr bool stateKeyStored(long key) { return (key >= 0 && key < kStateParams) || key == kStatePeakKey; }

}  // namespace q3
