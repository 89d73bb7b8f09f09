// State: the 20 parameter values and the held input peak as short text lines "key=value".
// Keys 0..19 are parameter ids, 999 the held input peak. Loading is tolerant: unknown keys and bad
// lines are skipped, missing parameters take their defaults.
#include "plugin/state.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/state_keys.h"
#include "plugin/params.h"

namespace {

constexpr int KEY_PEAK = q3::kStatePeakKey;
static_assert(N_PARAMS == q3::kStateParams, "a state's parameter keys are the parameter ids");
constexpr int ID_REFERENCE = 19;
constexpr double MAX_PEAK = 1000.0;

// A saved text must read back whatever locale the host runs in, so numbers are written and read
// with the C locale's decimal point, for the calling thread only and for the duration of the call.
class CNumbers {
 public:
  CNumbers() : c_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {
    if (c_) old_ = uselocale(c_);
  }
  ~CNumbers() {
    if (!c_) return;
    uselocale(old_);
    freelocale(c_);
  }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;

 private:
  locale_t c_;
  locale_t old_ = nullptr;
};

bool st_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
  Plugin* p = self(plugin);
  if (!p || !stream || !stream->write) return false;
  const CNumbers cNumbers;
  // 21 lines of at most "999=" and 24 characters of %.17g: far below the buffer.
  char text[1024];
  size_t len = 0;
  for (int id = 0; id < N_PARAMS; ++id)
    len += std::snprintf(text + len, sizeof text - len, "%d=%.17g\n", id, p->param[id].load());
  len += std::snprintf(text + len, sizeof text - len, "%d=%.17g\n", KEY_PEAK, p->inPeak.load());

  size_t done = 0;
  while (done < len) {
    const int64_t n = stream->write(stream, text + done, len - done);
    // A stream that claims more than it was given is as broken as one that refuses.
    if (n <= 0 || static_cast<uint64_t>(n) > len - done) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the whole stream; false when it holds more than MAX_STATE_BYTES or the stream reports a
// read error: a state cut short by a failing stream would load half of it and reset the rest.
bool readAll(const clap_istream_t* stream, std::string& text) {
  char chunk[256];
  for (;;) {
    const int64_t n = stream->read(stream, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0 || static_cast<uint64_t>(n) > sizeof chunk) return true;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > MAX_STATE_BYTES) return false;
  }
}

bool st_load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
  Plugin* p = self(plugin);
  if (!p || !stream || !stream->read) return false;
  std::string text;
  if (!readAll(stream, text)) return false;
  StateText parsed;
  parseState(text, parsed);
  applyState(p, parsed);
  return true;
}

// The part of a line after its "=", without the CR of a CR LF line end.
std::string valueText(const std::string& line, size_t eq) {
  std::string v = line.substr(eq + 1);
  if (!v.empty() && v.back() == '\r') v.pop_back();
  return v;
}

}  // namespace

void parseState(const std::string& text, StateText& out) {
  const CNumbers cNumbers;
  out = StateText{};
  size_t start = 0;
  for (int lineNo = 1; start < text.size(); ++lineNo) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;

    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string keyPart = line.substr(0, eq);
    if (keyPart == "name") out.name = valueText(line, eq);
    if (keyPart == "about") out.about = valueText(line, eq);
    long key = 0;
    if (!q3::stateKey(keyPart, key)) continue;
    ++out.keyed;
    const char* number = line.c_str() + eq + 1;
    char* numberEnd = nullptr;
    const double value = std::strtod(number, &numberEnd);
    const bool whole = numberEnd != number && std::strspn(numberEnd, " \t\r") == std::strlen(numberEnd);
    if ((!whole || !std::isfinite(value)) && out.badLine == 0) out.badLine = lineNo;

    if (!q3::stateKeyStored(key)) continue;
    if (key == KEY_PEAK) {
      out.peak = std::isfinite(value) && value > 0.0 ? std::fmin(value, MAX_PEAK) : 0.0;
      out.peakSeen = true;
    } else if (std::isfinite(value)) {
      out.value[key] = clampParam(PD[key], value);
      out.seen[key] = true;
    }
  }
}

void applyState(Plugin* p, const StateText& s, bool keepPeak) {
  for (int id = 0; id < N_PARAMS; ++id) p->param[id].store(s.seen[id] ? s.value[id] : PD[id].def);
  // States made before the input reference existed keep the fixed 0 dBFS reference.
  if (!s.seen[ID_REFERENCE]) p->param[ID_REFERENCE].store(1.0);
  if (s.peakSeen || !keepPeak) p->inPeak.store(s.peak);
  p->paramsDirty.store(true);
  pl_main(&p->plugin);  // a loaded oversampling choice starts its rebuild now (main thread)
}

const clap_plugin_state_t EXT_STATE = {
    .save = st_save,
    .load = st_load,
};
