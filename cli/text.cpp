// Text helpers of the command-line host.
#include "cli/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace q3amp {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string folded(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string shortName(const std::string& s) {
  const size_t p = s.find(" (");
  // An empty s never reaches back(), as find has already returned npos. "A (b) c" stays whole
  // because it does not end in a bracket.
  return p == std::string::npos || s.back() != ')' ? s : s.substr(0, p);
}

size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough: before pass i it holds the distances from the first i - 1
  // characters of a to each prefix of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is kept because the next column needs it as its diagonal.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string orList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

std::vector<std::string> closeNames(const std::string& want, const std::vector<std::string>& names) {
  const std::string wl = lower(want), wf = folded(want);
  struct Near {
    int rank;
    size_t distance;
    size_t index;
  };
  std::vector<Near> near;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& full = names[i];
    const std::string fl = lower(full), bl = lower(shortName(full));
    // The emptiness checks matter: an empty string would be found in every name. Folding lets
    // "eq1" match "EQ 1: Level".
    const bool contains = !wl.empty() && (fl.find(wl) != std::string::npos || wl.find(bl) != std::string::npos ||
                                          (!wf.empty() && folded(full).find(wf) != std::string::npos));
    // The allowance below grows with the typed length: up to 8 characters allow 2 edits, 12 allow
    // 4.
    const size_t d = std::min(editDistance(wl, fl), editDistance(wl, bl));
    if (contains)
      near.push_back({0, d, i});
    else if (d <= std::max<size_t>(2, wl.size() / 3))
      near.push_back({1, d, i});
  }
  std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) {
    // The index settles ties in list order, which std::sort alone does not preserve.
    return a.rank != b.rank ? a.rank < b.rank : a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
  });
  if (near.size() > 3) near.resize(3);
  std::vector<std::string> out;
  for (const Near& x : near) out.push_back(quoted(names[x.index]));
  return out;
}

bool parseNumber(const std::string& text, double& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  const bool plus = b != e && *b == '+';
  if (plus) ++b;
  // from_chars accepts a minus but no plus, so one plus is skipped above; "++2" and "+-2" are
  // refused here.
  if (b == e || *b == '+' || (plus && *b == '-')) return false;
  const auto r = std::from_chars(b, e, out, std::chars_format::general);
  // Trailing text ("2x") and "inf" or "nan" fail only after out has been written, so callers must
  // go by the result.
  return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

std::string formatG(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return lower(path.substr(dot + 1));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so replacing "a" by "aa" ends.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

}  // namespace q3amp
