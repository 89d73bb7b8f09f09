// Text helpers of the command-line host: case and punctuation folding for names typed on the command
// line, the "did you mean" list, numbers in the C notation whatever the locale, and file extensions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace q3amp {

std::string lower(std::string s);
// Without leading and trailing blanks (spaces, tabs, line ends).
std::string trim(const std::string& s);
// Letters and digits only, lower case: "EQ 1: Level" and "eq1level" compare equal.
std::string folded(const std::string& s);
// A name without its trailing explanation: "Oversampling (distortion)" -> "Oversampling".
std::string shortName(const std::string& s);
// The Levenshtein distance: insertions, deletions and substitutions that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b);
std::string quoted(const std::string& s);
// "a", "a or b", "a, b or c".
std::string orList(const std::vector<std::string>& items);
// Up to three of names close to what was typed: those containing it (or contained in it, without
// their explanation), then the nearest by edits; quoted, for "did you mean ...?".
std::vector<std::string> closeNames(const std::string& want, const std::vector<std::string>& names);

// A whole text as a finite number, in the C notation whatever the locale ("+2", "-1.5", "1e3").
bool parseNumber(const std::string& text, double& out);
// printf's "%g".
std::string formatG(double v);

// The extension of a path's last component, lower case, without the dot; empty when it has none.
std::string extensionOf(const std::string& path);
// Replaces every occurrence of from in text (a temporary name in a library's message by the name
// the user gave).
std::string replaced(std::string text, const std::string& from, const std::string& to);

}  // namespace q3amp
