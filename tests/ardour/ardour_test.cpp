// Ardour 7 as the LV2 host, driven headless by ardour7-lua on the dummy backend (48 kHz, 4096-sample
// cycles), in separate processes, since Ardour cannot switch sessions within one:
//   create  an empty session; the test then writes the bass line into it (a float WAV in the
//           session's audio folder, a source and a whole-file region in the session file: Ardour's
//           Lua has no import call);
//   build   one mono track per case of the table: the region without fades, the plug-in inserted
//           by URI, the preset loaded by URI through Ardour's preset API, the track bounced (through
//           its main outs, so neither the master bus nor its panner touches the audio), the session
//           saved;
//   reload  the saved session loaded anew: the preset and every parameter read back, each track
//           bounced again;
//   free-wheeling build, export1, export2 (export.lua)
//           a session of its own from the created one: one mono track with the plug-in at its
//           defaults and its Oversampling automated in steps from 2x to 4x at 2.5 s, saved; then
//           exported twice, each time from the saved session in a fresh process.
// Each bounce is compared with `q3amp render` of the same file through the CLAP module: the first
// with the same preset, the reloaded one with the state Ardour saved for the plug-in. The exports
// are compared with each other and with q3amp's renders at 2x and at 4x.
//
// Free-wheeling, as Ardour 7.3's Lua offers it: the engine has `AudioEngine:freewheeling()`, which
// only reads the state, and no call that starts it; `Track:bounce_range` runs the track on the
// calling thread without free-wheeling, so the plug-in stays in real time (two bounces of the
// automated track switched 11042 and 19234 samples after the change, where its worker finished).
// Session export does free-wheel: `Session:simple_export()` gives an `ARDOUR.SimpleExport`
// (set_folder, set_name, set_range, set_preset, check_outputs, run_export), which exports the master
// bus with an export preset found by id; the test puts its own (export/float-wav.*: float WAV at the
// session's rate, no dither, no normalising) into Ardour's per-user folder.
//
// Measured on Ardour 7.3 (4 s of the bass line, 192000 samples, in every run alike):
//   alignment  0 samples: Ardour reports the plug-in's 31 samples as the track's latency and
//              compensates them in the bounce and the export; the gain is exactly 1.
//   difference none for a preset that reaches the plug-in with its first block (Growl) or moves
//              no knob (Clean DI), and none for any reloaded bounce. Vintage Thump, loaded on the
//              running plug-in, glides its knobs from the defaults over the silence before the bounce
//              (q3amp sets them before activation) and leaves 1816 samples one float step apart,
//              5.96e-8 at most; the project's own lilv host gives the same after the same steps.
//              kTolerance, 1e-6 (16 such steps at full scale, -120 dB), leaves room for such
//              residues; a wrong preset, a lost state or an uncompensated latency differ by 0.2 and
//              more.
//   reload     the first bounce and the reloaded one differ by up to 0.62 before the line's peak and
//              agree within 1.2e-7 from half a second after it (see the last round-trip check).
//   export     the two exports are the same bit for bit; each is q3amp's 2x render bit for bit up
//              to sample 120000 and parts from it at 120001; from 0.5 s after the change it is
//              q3amp's 4x render within 1e-7 (2x and 4x differ by 6e-4 there). With the plug-in's
//              free-wheeling port ignored, the two exports switched 6977 and 11073 samples late
//              and differed from each other by up to 0.28.
//   time       create 2.5-3 s, build 7-9.5 s, reload 4-8.5 s, free-wheeling build 3 s, each export
//              try 3.5-5.5 s; 35-55 s for the whole program, as many exports abort.
//
// Ardour itself crashes or hangs now and then, its session export most of all (a third to a half
// of the export processes abort, see kExportTries): each phase gets three tries, an export eight,
// each a fresh process with a timeout on a fresh copy of the session, and every retry is logged
// with its reason. Exit status 2 from a script means it was asked for
// something that is not there (plug-in, preset, track, export preset), which no retry changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/synth.h"
#include "tests/support/preset_files.h"
#include "tests/support/saved_work.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kSamples = 4 * kRate;  // the bass line's first four seconds
constexpr int64_t kSuperclockPerSample = 282240000 / kRate;  // Ardour 7's time unit
constexpr int kTries = 3;
constexpr auto kPhaseTimeout = std::chrono::seconds(60);  // a phase takes 3 to 9 s
constexpr auto kQ3ampTimeout = std::chrono::seconds(120);
constexpr int kLatency = 31;   // the plug-in's reported latency, samples
constexpr int kFreeWheelingPort = 23;  // the host's free-wheeling flag: after 20 parameters, latency, in, out
constexpr int kMaxLag = 64;    // the alignment search covers -64..64 samples

constexpr int kExpectedLag = 0;        // Ardour compensates the plug-in's latency in a bounce
constexpr double kTolerance = 1e-6;    // largest |Ardour - q3amp| accepted; see the top of the file

// The free-wheeling export: Oversampling automated from 2x to 4x at 2.5 s, within the bass line's
// notes. The plug-in must switch in the engine cycle (4096 samples) that holds the change.
constexpr int kChangeAt = kRate * 5 / 2;
constexpr int kCycle = 4096;
// A later stretch of the export against q3amp's 4x render: the export's 4x amplifier starts at
// the change from rest, q3amp's has run from the start, and the circuit's memory carries that
// difference on for a while (measured: 1.5e-6 0.2 s after the change, 1e-7 at most from 0.5 s).
constexpr int kSettledAfterChange = kRate / 2;
// A third to a half of all export processes abort: the heap is found corrupt while Ardour tears
// down its export graph at the end (ExportGraphBuilder::reset), with no plug-in on the track as
// well. Eight tries leave an export phase failing at most once in 250 runs.
constexpr int kExportTries = 8;
const std::string kExportPresetId = "21f66eb5-f2df-4b6b-b451-96fd1bdc78af";  // export/float-wav.preset

const std::string kPluginUri = "https://kestrafon.de/lv2/corvane-q500iii";
const std::string kPresetBase = kPluginUri + "/presets#";
const std::string kSessionName = "bass";

// ---- files ---------------------------------------------------------------------------------------

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

bool writeFloatWav(const fs::path& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t n = sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  return sf_close(f) == 0 && n == static_cast<sf_count_t>(samples.size());
}

// The first channel of a 48 kHz 32-bit float file of `channels` channels (mono unless said), with
// the peak of the others, or an explanation of why the file is not one.
struct Wav {
  std::vector<float> samples;
  double othersPeak = 0.0;
  std::string error;
};

Wav readFloatWav(const fs::path& path, int channels = 1) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    w.error = path.string() + ": " + sf_strerror(nullptr);
    return w;
  }
  if (info.channels != channels || info.samplerate != kRate || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) {
    w.error = path.string() + ": " + std::to_string(info.channels) + " channels at " +
              std::to_string(info.samplerate) + " Hz, format 0x" + std::to_string(info.format) + "; want " +
              std::to_string(channels) + " at 48 kHz, float";
  } else {
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(channels));
    if (sf_readf_float(f, frames.data(), info.frames) != info.frames) w.error = path.string() + ": short read";
    w.samples.resize(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < w.samples.size(); ++i) {
      const float* frame = &frames[i * static_cast<size_t>(channels)];
      w.samples[i] = frame[0];
      for (int c = 1; c < channels; ++c) w.othersPeak = std::max(w.othersPeak, double(std::fabs(frame[c])));
    }
  }
  sf_close(f);
  return w;
}

// ---- child processes -----------------------------------------------------------------------------

struct ChildRun {
  int code = -1;          // exit status, when it exited
  int signal = 0;         // the signal that ended it
  bool timedOut = false;  // killed by us on expiry
  bool started = false;
  std::string out, err;
  double seconds = 0.0;

  bool ok() const { return started && !timedOut && signal == 0 && code == 0; }
  std::string why() const {
    if (!started) return "could not start: " + err;
    if (timedOut) return "no end within the timeout, killed";
    if (signal) return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "exit status " + std::to_string(code);
  }
};

// The last `lines` lines of text.
std::string tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (size_t n = 0; n < lines; ++n) {
    const size_t newline = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    if (newline == std::string::npos) return text;
    pos = newline;
  }
  return text.substr(pos + 1);
}

// Runs argv with env in its own process group, stdout and stderr into logBase.out and .err. On
// expiry the whole group is killed: nothing the child started outlives the try.
ChildRun runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& logBase,
               std::chrono::seconds timeout) {
  ChildRun r;
  const std::string outPath = logBase.string() + ".out", errPath = logBase.string() + ".err";
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    r.err = std::string(argv[0]) + ": " + strerror(rc);
    return r;
  }
  r.started = true;

  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() - start > timeout) {
      r.timedOut = true;
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.timedOut) {
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// ---- Ardour phases -------------------------------------------------------------------------------

// The tab-separated "Q3" lines a script printed, without the "Q3".
using Facts = std::vector<std::vector<std::string>>;

Facts factsOf(const std::string& out) {
  Facts facts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Q3\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line.substr(3));
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    facts.push_back(fields);
  }
  return facts;
}

bool hasFact(const Facts& facts, const std::vector<std::string>& want) {
  return std::find(facts.begin(), facts.end(), want) != facts.end();
}

struct Phase {
  bool ok = false;
  std::string failure;  // why the last try failed, with the end of its output
  Facts facts;
  double seconds = 0.0;  // the successful try
  int retries = 0;
};

// One phase of the round trip: `program` (ardour7-lua) with the script's arguments in a fresh
// process, up to `tries` times (kTries unless said), each within `timeout`. Before each try the session folder is laid
// anew: copied from `snapshot`, or removed for a phase that creates it, so a try that crashed
// half-way leaves nothing behind for the next. A try counts only when it exits 0 and reported
// `doneFact`; one that exits 2 was refused something that is not there, which no retry changes.
Phase runPhase(const std::string& program, const fs::path& work, const std::string& name,
               const std::vector<std::string>& scriptArgs, const std::vector<std::string>& doneFact,
               const fs::path& session, const std::optional<fs::path>& snapshot,
               std::chrono::seconds timeout = kPhaseTimeout, int tries = kTries) {
  Phase phase;
  std::vector<std::string> env = currentEnvironment();
  std::erase_if(env, [](const std::string& kv) {
    for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "LV2_PATH="})
      if (kv.rfind(drop, 0) == 0) return true;
    return false;
  });
  // Ardour's per-user files stay in the work folder; the plug-in comes from the build only.
  for (const char* dir : {"config", "cache", "data"}) fs::create_directories(work / "home" / dir);
  env.push_back("HOME=" + (work / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (work / "home/config").string());
  env.push_back("XDG_CACHE_HOME=" + (work / "home/cache").string());
  env.push_back("XDG_DATA_HOME=" + (work / "home/data").string());
  env.push_back(std::string("LV2_PATH=") + fs::weakly_canonical(Q3_LV2_PARENT).string());

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), scriptArgs.begin(), scriptArgs.end());
  for (int t = 1; t <= tries; ++t) {
    fs::remove_all(session);
    if (snapshot) fs::copy(*snapshot, session, fs::copy_options::recursive);
    const ChildRun r = runProcess(argv, env, work / (name + ".try" + std::to_string(t)), timeout);
    const Facts facts = factsOf(r.out);
    if (r.ok() && hasFact(facts, doneFact)) {
      phase.ok = true;
      phase.facts = facts;
      phase.seconds = r.seconds;
      return phase;
    }
    std::ostringstream why;
    why << "Ardour phase '" << name << "', try " << t << " of " << tries << ": "
        << (r.ok() ? "exit status 0 without its '" + doneFact.front() + "' report" : r.why()) << " after "
        << r.seconds << " s\n--- stdout (end)\n" << tail(r.out, 25) << "--- stderr (end)\n" << tail(r.err, 15);
    phase.failure = why.str();
    if (r.started && !r.timedOut && r.signal == 0 && r.code == 2) return phase;
    if (t < tries) {
      ++phase.retries;
      std::cout << "[ retry    ] " << phase.failure << "\n[ retry    ] trying again\n" << std::flush;
    }
  }
  return phase;
}

// Writes the bass line into a freshly created session: the file into the session's audio folder, a
// source and a whole-file region for it into the session file, taking the next two ids from its
// counter. Returns the region's id, or an empty string with the reason in error.
std::string addBassLine(const fs::path& session, const fs::path& wav, int samples, std::string& error) {
  const fs::path audio = session / "interchange" / session.filename() / "audiofiles";
  const fs::path file = session / (kSessionName + ".ardour");
  std::string xml = readFile(file);
  std::smatch m;
  if (!fs::is_directory(audio) || !std::regex_search(xml, m, std::regex("id-counter=\"([0-9]+)\""))) {
    error = "no audio folder or no id counter in " + file.string();
    return {};
  }
  const uint64_t counter = std::stoull(m[1].str());
  const std::string sourceId = std::to_string(counter), regionId = std::to_string(counter + 1);
  xml.replace(static_cast<size_t>(m.position(1)), static_cast<size_t>(m.length(1)), std::to_string(counter + 2));
  fs::copy_file(wav, audio / "bassline.wav", fs::copy_options::overwrite_existing);

  const std::string length = std::to_string(int64_t{samples} * kSuperclockPerSample);
  const std::string source = "<Source name=\"bassline.wav\" type=\"audio\" flags=\"\" id=\"" + sourceId +
                             "\" natural-position=\"a0\" captured-for=\"\" take-id=\"\" channel=\"0\" origin=\"\" gain=\"1\"/>";
  const std::string region =
      "<Region name=\"bassline\" muted=\"0\" opaque=\"1\" locked=\"0\" video-locked=\"0\" automatic=\"0\" "
      "whole-file=\"1\" import=\"1\" external=\"0\" sync-marked=\"0\" left-of-split=\"0\" right-of-split=\"0\" "
      "hidden=\"0\" position-locked=\"0\" valid-transients=\"0\" start=\"a0\" length=\"a" + length +
      "@a0\" sync-position=\"a0\" ancestral-start=\"a0\" ancestral-length=\"a0@a0\" stretch=\"1\" shift=\"1\" "
      "layering-index=\"0\" tags=\"\" contents=\"0\" envelope-active=\"0\" default-fade-in=\"0\" "
      "default-fade-out=\"0\" fade-in-active=\"0\" fade-out-active=\"0\" scale-amplitude=\"1\" id=\"" + regionId +
      "\" type=\"audio\" first-edit=\"nothing\" source-0=\"" + sourceId + "\" master-source-0=\"" + sourceId +
      "\" channels=\"1\"/>";
  // A fresh session has both lists empty ("<Sources/>"); one with children gets them appended.
  for (const auto& [tag, element] : {std::pair<std::string, std::string>{"Sources", source}, {"Regions", region}}) {
    if (const size_t empty = xml.find("<" + tag + "/>"); empty != std::string::npos) {
      xml.replace(empty, tag.size() + 3, "<" + tag + ">\n    " + element + "\n  </" + tag + ">");
    } else if (const size_t close = xml.find("</" + tag + ">"); close != std::string::npos) {
      xml.insert(close, "  " + element + "\n  ");
    } else {
      error = "no <" + tag + "> in " + file.string();
      return {};
    }
  }
  writeFile(file, xml);
  return regionId;
}

// ---- comparing renders ---------------------------------------------------------------------------

// The lag in -kMaxLag..kMaxLag at which a[i + lag] best matches b[i], by normalised cross-correlation
// over the samples both cover at every lag.
int bestLag(const std::vector<float>& a, const std::vector<float>& b) {
  const int n = static_cast<int>(std::min(a.size(), b.size()));
  int best = 0;
  double bestScore = -2.0;
  for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = kMaxLag; i < n - kMaxLag; ++i) {
      const double x = a[static_cast<size_t>(i + lag)], y = b[static_cast<size_t>(i)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    const double score = aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : -1.0;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

struct Difference {
  double maxAbs = 0.0;
  size_t at = 0;         // sample of the largest difference
  size_t differing = 0;  // samples not bit-identical
};

Difference compare(const std::vector<float>& a, const std::vector<float>& b) {
  Difference d;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double e = std::fabs(double(a[i]) - double(b[i]));
    if (a[i] != b[i]) ++d.differing;
    if (e > d.maxAbs) {
      d.maxAbs = e;
      d.at = i;
    }
  }
  return d;
}

// The first sample at which a and b differ by more than `beyond`; the shorter length when none does.
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b, double beyond) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(double(a[i]) - double(b[i])) > beyond) return i;
  return n;
}

double peakOf(const std::vector<float>& x) {
  double p = 0.0;
  for (float v : x) p = std::max(p, double(std::fabs(v)));
  return p;
}

// The text the plug-in stored as its LV2 state, as Ardour wrote it into the session: the literal
// after the plug-in's state key in the state file. Empty when there is none.
std::string savedStateText(const std::string& ttl) {
  const size_t key = ttl.find("<" + kPluginUri + "#state>");
  if (key == std::string::npos) return {};
  const size_t open = ttl.find("\"\"\"", key);
  if (open == std::string::npos) return {};
  const size_t close = ttl.find("\"\"\"", open + 3);
  return close == std::string::npos ? std::string{} : ttl.substr(open + 3, close - open - 3);
}

// The folder (under plugins/ID/) that the session file names for the state of the LV2 insert ID, as
// the state-dir attribute of the insert's <lv2> element. Empty when there is none.
std::string lv2StateDir(const std::string& xml, const std::string& id) {
  const size_t insert = xml.find("<Processor id=\"" + id + "\"");
  const size_t lv2 = insert == std::string::npos ? insert : xml.find("<lv2 ", insert);
  const size_t end = lv2 == std::string::npos ? lv2 : xml.find('>', lv2);
  if (end == std::string::npos) return {};
  const std::string tag = xml.substr(lv2, end - lv2);
  const std::string attribute = " state-dir=\"";
  const size_t at = tag.find(attribute);
  if (at == std::string::npos) return {};
  const size_t from = at + attribute.size();
  const size_t to = tag.find('"', from);
  return to == std::string::npos ? std::string{} : tag.substr(from, to - from);
}

// ---- the round trip ------------------------------------------------------------------------------

// One track of the session: a preset, and when Ardour hands it to the plug-in. Ardour writes a
// plug-in's control ports only when it runs it: a preset loaded before the insert joins the track
// reaches the plug-in with its first block and is set at once, one loaded on the running plug-in
// arrives with the next engine cycle, where its knobs glide and its switches fade. The engine runs a
// few cycles before the bounce, so that either is over.
struct Case {
  std::string presetFile;
  std::string when;  // "before" the insert is added to the track, or on the "running" plug-in
  // Whether the bounce after the preset load is fixed by what Ardour is told to do. A change of
  // oversampling is not: the plug-in builds its amplifier anew on another thread and swaps it in
  // under a fade once it is ready, at a moment the wall clock decides (a bounce right after the
  // load falls silent for a tenth of a second somewhere in it). After the reload the saved state
  // sets the oversampling before the plug-in is activated, and that bounce is compared.
  bool firstBounceFixed;
};

// Knobs that glide (Vintage Thump), switches that change under fades (Clean DI), the power amp
// driven hard (Growl), 4x oversampling (Power Amp Drive 4x). Four instances in one session also show
// a preset reaching the wrong one.
const std::vector<Case> kCases = {
    {"03-vintage-thump.q3preset", "running", true},
    {"01-clean-di.q3preset", "running", true},
    {"06-growl.q3preset", "before", true},
    {"07-power-amp-drive-4x.q3preset", "running", false},
};

struct Track {
  Case c;
  std::string name;  // "amp1", ...
  presetfiles::PresetFile preset;
  std::string uri;
  fs::path q3ampPreset;  // q3amp's render with the preset
  fs::path first;        // Ardour's bounce after the preset load
  fs::path second;       // Ardour's bounce of the reloaded session
  std::string stateText; // the plug-in's state as the saved session holds it
  fs::path q3ampState;   // q3amp's render with that state
};

// The facts of one track in a phase's report.
std::vector<std::vector<std::string>> factsFor(const Facts& facts, const std::string& kind, const std::string& track) {
  std::vector<std::vector<std::string>> out;
  for (const auto& f : facts)
    if (f.size() >= 2 && f[0] == kind && f[1] == track) out.emplace_back(f.begin() + 2, f.end());
  return out;
}

std::string slugOf(const std::string& presetFile) {
  const std::string noNumber = presetFile.substr(presetFile.find('-') + 1);
  return noNumber.substr(0, noNumber.rfind('.'));
}

class ArdourRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ardour_ = findOnPath("ardour7-lua");
    if (ardour_.empty()) return;
    work_ = Q3_ARDOUR_WORK;
    fs::remove_all(work_);
    fs::create_directories(work_);
    session_ = work_ / kSessionName;
    setupError_ = prepare();
    if (!setupError_.empty() || !create_.ok || !build_.ok || !reload_.ok) return;
    std::cout << "[ timing   ] create " << create_.seconds << " s, build " << build_.seconds << " s, reload "
              << reload_.seconds << " s; retries " << create_.retries << ", " << build_.retries << ", "
              << reload_.retries << "\n";
    std::cout << "[ timing   ] free-wheeling: build " << freeWheelingBuild_.seconds << " s";
    for (const Phase& e : exports_) std::cout << ", export " << e.seconds << " s";
    std::cout << "; retries " << freeWheelingBuild_.retries;
    for (const Phase& e : exports_) std::cout << ", " << e.retries;
    std::cout << "\n";
  }

  // Everything the checks look at; an error that leaves nothing to check, or empty.
  static std::string prepare() {
    bank_ = presetfiles::presetFiles(Q3_PRESETS_DIR);
    std::vector<float> line = q3amp::bassLine(kRate);
    if (line.size() < size_t{kSamples}) return "the bass line is shorter than " + std::to_string(kSamples) + " samples";
    line.resize(kSamples);
    input_ = work_ / "bassline.wav";
    if (!writeFloatWav(input_, line)) return "cannot write " + input_.string();

    for (size_t i = 0; i < kCases.size(); ++i) {
      Track t;
      t.c = kCases[i];
      t.name = "amp" + std::to_string(i + 1);
      auto it = std::find_if(bank_.begin(), bank_.end(), [&](const auto& p) { return p.file == t.c.presetFile; });
      if (it == bank_.end()) return "no preset file " + t.c.presetFile;
      t.preset = *it;
      t.uri = kPresetBase + slugOf(t.c.presetFile);
      t.q3ampPreset = work_ / ("q3amp-" + slugOf(t.c.presetFile) + ".wav");
      t.first = work_ / ("build-" + t.name + ".wav");
      t.second = work_ / ("reload-" + t.name + ".wav");
      t.q3ampState = work_ / ("q3amp-state-" + t.name + ".wav");
      tracks_.push_back(t);
      if (t.c.firstBounceFixed && !fs::exists(t.q3ampPreset))
        if (std::string e = q3ampRender({"--preset", t.preset.name}, t.q3ampPreset); !e.empty()) return e;
    }

    create_ = runPhase(ardour_, work_, "create", {lua("create.lua"), session_.string(), kSessionName}, {"created"},
                       session_, std::nullopt);
    if (!create_.ok) return {};
    std::string error;
    const std::string regionId = addBassLine(session_, input_, kSamples, error);
    if (regionId.empty()) return error;
    const fs::path created = work_ / "snapshot-created";
    fs::copy(session_, created, fs::copy_options::recursive);

    build_ = runPhase(ardour_, work_, "build", renderArgs("build", regionId, &Track::first), {"done", "build"},
                      session_, created);
    if (!build_.ok) return {};
    const fs::path built = work_ / "snapshot-built";
    fs::copy(session_, built, fs::copy_options::recursive);

    // Each plug-in's state as Ardour saved it, rendered by q3amp for the reloaded session's bounce.
    const std::string xml = readFile(built / (kSessionName + ".ardour"));
    for (Track& t : tracks_) {
      const auto insert = factsFor(build_.facts, "insert", t.name);
      if (insert.size() != 1) return t.name + ": no insert id reported";
      const std::string id = insert[0].at(0);
      const std::string stateDir = lv2StateDir(xml, id);
      if (stateDir.empty()) return t.name + ": the session names no state folder for insert " + id;
      const fs::path ttl = built / "plugins" / id / stateDir / "state.ttl";
      t.stateText = savedStateText(readFile(ttl));
      if (t.stateText.empty()) return t.name + ": no state text of the plug-in in " + ttl.string();
      const fs::path stateFile = work_ / ("state-" + t.name + ".q3state");
      writeFile(stateFile, t.stateText);
      if (std::string e = q3ampRender({"--state", stateFile.string()}, t.q3ampState); !e.empty()) return e;
    }

    reload_ = runPhase(ardour_, work_, "reload", renderArgs("reload", regionId, &Track::second), {"done", "reload"},
                       session_, built);
    if (!reload_.ok) return {};
    return prepareFreeWheeling(regionId, created);
  }

  // A session of its own (the export plays the whole master bus) with the automated track, saved,
  // then exported twice, each time from the saved session in a fresh process; and q3amp's renders
  // at either oversampling, to place the export against.
  static std::string prepareFreeWheeling(const std::string& regionId, const fs::path& created) {
    // Ardour reads export formats and presets from its per-user folder as well as its own.
    const fs::path presets = work_ / "home/config/ardour7/export";
    fs::create_directories(presets);
    for (const char* file : {"float-wav.format", "float-wav.preset"})
      fs::copy_file(fs::path(Q3_LUA_DIR) / "export" / file, presets / file, fs::copy_options::overwrite_existing);
    q3amp2x_ = work_ / "q3amp-2x.wav";
    q3amp4x_ = work_ / "q3amp-4x.wav";
    if (std::string e = q3ampRender({}, q3amp2x_); !e.empty()) return e;
    if (std::string e = q3ampRender({"--set", "Oversampling=4x"}, q3amp4x_); !e.empty()) return e;

    const fs::path session = work_ / "free-wheeling";
    freeWheelingBuild_ = runPhase(ardour_, work_, "free-wheeling-build",
                             {lua("export.lua"), "build", session.string(), kSessionName, kPluginUri, regionId,
                              std::to_string(kChangeAt)},
                             {"done", "build"}, session, created);
    if (!freeWheelingBuild_.ok) return {};
    const fs::path built = work_ / "snapshot-free-wheeling";
    fs::copy(session, built, fs::copy_options::recursive);
    for (size_t i = 0; i < exports_.size(); ++i) {
      const std::string name = "export" + std::to_string(i + 1);
      exportWavs_[i] = work_ / (name + ".wav");
      exports_[i] = runPhase(ardour_, work_, name,
                             {lua("export.lua"), "export", session.string(), kSessionName, std::to_string(kSamples),
                              kExportPresetId, exportWavs_[i].string()},
                             {"done", "export"}, session, built, kPhaseTimeout, kExportTries);
    }
    return {};
  }

  static std::string q3ampRender(const std::vector<std::string>& setting, const fs::path& out) {
    std::vector<std::string> argv = {Q3AMP_PATH, "render", input_.string(), out.string()};
    argv.insert(argv.end(), setting.begin(), setting.end());
    argv.insert(argv.end(), {"--plugin", Q3_PLUGIN_PATH, "--quiet"});
    const ChildRun r = runProcess(argv, currentEnvironment(), out.string() + ".log", kQ3ampTimeout);
    if (r.ok()) return {};
    std::string line;
    for (const auto& a : argv) line += " " + a;
    return "q3amp failed (" + r.why() + "):" + line + "\n" + r.err;
  }

  static std::string lua(const std::string& script) { return (fs::path(Q3_LUA_DIR) / script).string(); }

  static std::vector<std::string> renderArgs(const std::string& mode, const std::string& regionId,
                                             fs::path Track::*out) {
    std::vector<std::string> args = {lua("render.lua"), mode, session_.string(), kSessionName, kPluginUri, regionId,
                                     std::to_string(kSamples)};
    for (const Track& t : tracks_) args.insert(args.end(), {t.uri, t.c.when, (t.*out).string()});
    return args;
  }

  void SetUp() override {
    if (ardour_.empty()) GTEST_SKIP() << "ardour7-lua is not installed (Debian package ardour)";
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    ASSERT_TRUE(create_.ok) << create_.failure;
    ASSERT_TRUE(build_.ok) << build_.failure;
    ASSERT_TRUE(reload_.ok) << reload_.failure;
  }

  static std::string label(const Track& t) { return t.name + " (" + t.preset.name + ", " + t.c.when + ")"; }

  static inline std::string ardour_, setupError_;
  static inline fs::path work_, session_, input_;
  static inline std::vector<presetfiles::PresetFile> bank_;
  static inline std::vector<Track> tracks_;
  static inline Phase create_, build_, reload_;
  static inline Phase freeWheelingBuild_;                // the session with the automated track
  static inline std::array<Phase, 2> exports_;      // its free-wheeling exports
  static inline std::array<fs::path, 2> exportWavs_;
  static inline fs::path q3amp2x_, q3amp4x_;        // q3amp's renders at the defaults, 2x and 4x
};

}  // namespace

// Ardour lists the whole factory bank for the plug-in: each preset file under its URI (its file name
// without number and extension) and its name.
TEST_F(ArdourRoundTrip, ListsTheFactoryBank) {
  std::set<std::vector<std::string>> want, listed;
  for (const auto& p : bank_) want.insert({kPresetBase + slugOf(p.file), p.name});
  for (const auto& f : build_.facts)
    if (f.at(0) == "preset") listed.insert({f.begin() + 1, f.end()});
  EXPECT_EQ(listed, want);
}

// The preset record Ardour holds for each URI carries the file's name, and the plug-in's last preset
// is that one, both right after the load and in the reloaded session.
TEST_F(ArdourRoundTrip, PresetsAreFoundByUriAndRememberedAcrossTheReload) {
  for (const Track& t : tracks_) {
    SCOPED_TRACE(label(t));
    const std::vector<std::string> want = {t.uri, t.preset.name};
    const auto found = factsFor(build_.facts, "found", t.name);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], want);
    for (const Phase* phase : {&build_, &reload_}) {
      const auto last = factsFor(phase->facts, "last", t.name);
      ASSERT_EQ(last.size(), 1u);
      EXPECT_EQ(last[0], want) << (phase == &build_ ? "after the load" : "after the reload");
    }
  }
}

// Ports 0..19 are the parameters' control inputs, port = parameter id, and hold the preset's values
// after the load and after the reload (the preset files hold numbers exact in 32 bits, so a float
// port holds them exactly); the one other control input is the free-wheeling flag after the audio
// ports; port 20 is the one control output and reports the latency. The state the plug-in
// gave Ardour to save holds the same values, and the input level it learned while bouncing.
TEST_F(ArdourRoundTrip, ParametersAndSavedStateHoldThePreset) {
  for (const Track& t : tracks_) {
    ASSERT_EQ(t.preset.values.size(), 20u) << t.preset.file;
    for (const Phase* phase : {&build_, &reload_}) {
      SCOPED_TRACE(label(t) + (phase == &build_ ? " after the load" : " after the reload"));
      std::map<int, double> params;
      for (const auto& f : factsFor(phase->facts, "param", t.name)) params[std::stoi(f.at(0))] = std::stod(f.at(1));
      ASSERT_EQ(params.size(), 21u);
      EXPECT_TRUE(params.count(kFreeWheelingPort)) << "the free-wheeling flag";
      for (const auto& [id, value] : t.preset.values) {
        ASSERT_TRUE(params.count(id)) << "no control input " << id;
        EXPECT_EQ(params[id], value) << "parameter " << id;
      }
      const std::vector<std::vector<std::string>> outputs = {{"20", std::to_string(kLatency)}};
      EXPECT_EQ(factsFor(phase->facts, "output", t.name), outputs);
    }
    SCOPED_TRACE(label(t) + " saved state");
    const std::map<int, double> saved = presetfiles::keyedNumbers(t.stateText);
    for (const auto& [id, value] : t.preset.values) {
      ASSERT_TRUE(saved.count(id)) << "no line " << id << " in\n" << t.stateText;
      EXPECT_EQ(saved.at(id), value) << "parameter " << id;
    }
    ASSERT_TRUE(saved.count(999)) << "no learned input level in\n" << t.stateText;
    EXPECT_GT(saved.at(999), 0.0);
  }
}

// Each track plays the whole bass line from 0 without the fades Ardour gives a new region, and
// reports the plug-in's latency (the track adds none of its own).
TEST_F(ArdourRoundTrip, TracksPlayTheWholeLineAndReportThePluginLatency) {
  const std::vector<std::vector<std::string>> wholeLine = {{"0", std::to_string(kSamples), "0", "0"}};
  const std::vector<std::vector<std::string>> latency = {{std::to_string(kLatency)}};
  for (const Track& t : tracks_) {
    for (const Phase* phase : {&build_, &reload_}) {
      SCOPED_TRACE(label(t) + (phase == &build_ ? " after the load" : " after the reload"));
      EXPECT_EQ(factsFor(phase->facts, "region", t.name), wholeLine) << "start, length, fade in, fade out";
      EXPECT_EQ(factsFor(phase->facts, "latency", t.name), latency);
    }
  }
}

// Ardour's bounce lines up with q3amp's render of the same file and setting and equals it within
// kTolerance: after the preset load against `q3amp --preset`, after the reload against `q3amp
// --state` with the state Ardour saved (which holds the input level the first bounce taught the
// plug-in, so the reloaded session's bounce starts from it).
TEST_F(ArdourRoundTrip, BouncesEqualQ3ampRenders) {
  struct Pair {
    const char* what;
    fs::path Track::*ardour;
    fs::path Track::*q3amp;
  };
  const Pair pairs[] = {{"after the preset load", &Track::first, &Track::q3ampPreset},
                        {"after the reload", &Track::second, &Track::q3ampState}};
  for (const Pair& pair : pairs) {
    for (const Track& t : tracks_) {
      if (pair.ardour == &Track::first && !t.c.firstBounceFixed) continue;
      SCOPED_TRACE(label(t) + " " + pair.what);
      const Wav ardour = readFloatWav(t.*pair.ardour), q3 = readFloatWav(t.*pair.q3amp);
      ASSERT_TRUE(ardour.error.empty()) << ardour.error;
      ASSERT_TRUE(q3.error.empty()) << q3.error;
      ASSERT_EQ(q3.samples.size(), size_t{kSamples});
      ASSERT_EQ(ardour.samples.size(), size_t{kSamples}) << "Ardour's bounce is as long as the range";
      ASSERT_GT(peakOf(q3.samples), 0.1) << "q3amp's render is all but silent: nothing to compare";
      EXPECT_EQ(bestLag(ardour.samples, q3.samples), kExpectedLag) << "Ardour's bounce against q3amp's, samples";
      const Difference d = compare(ardour.samples, q3.samples);
      std::cout << "[ measured ] " << label(t) << " " << pair.what << ": max |Ardour - q3amp| " << d.maxAbs
                << " at sample " << d.at << ", " << d.differing << " of " << kSamples << " samples differ\n";
      EXPECT_LE(d.maxAbs, kTolerance) << "at sample " << d.at << ", Ardour " << ardour.samples[d.at] << ", q3amp "
                                      << q3.samples[d.at];
    }
  }
}

// The reloaded session's bounce differs from the first only while the first was learning the
// player's level: the first bounce starts from none and reaches the line's peak at its loudest
// sample, the saved state hands that level to the reloaded plug-in. A reload that lost the learned
// level would bounce the same as the first; one that changed anything else would differ after the
// peak too. The circuit's memory carries the early difference on for a while (measured: 2e-6
// 0.15 s after the peak, one float step at most from 0.4 s on); half a second later both agree
// within kTolerance.
TEST_F(ArdourRoundTrip, ReloadedBounceDiffersOnlyUntilTheLevelIsLearned) {
  const Wav input = readFloatWav(input_);
  ASSERT_TRUE(input.error.empty()) << input.error;
  const auto loudest = std::max_element(input.samples.begin(), input.samples.end(),
                                        [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  const auto peakAt = static_cast<size_t>(loudest - input.samples.begin());
  const size_t settled = peakAt + kRate / 2;
  ASSERT_LT(settled, size_t{kSamples});
  for (const Track& t : tracks_) {
    if (!t.c.firstBounceFixed) continue;
    SCOPED_TRACE(label(t));
    const Wav first = readFloatWav(t.first), second = readFloatWav(t.second);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_TRUE(second.error.empty()) << second.error;
    ASSERT_EQ(second.samples.size(), size_t{kSamples});
    ASSERT_EQ(first.samples.size(), size_t{kSamples});
    const auto head = [](const std::vector<float>& x, size_t n) { return std::vector<float>(x.begin(), x.begin() + n); };
    const auto from = [](const std::vector<float>& x, size_t n) { return std::vector<float>(x.begin() + n, x.end()); };
    const Difference learning = compare(head(second.samples, peakAt), head(first.samples, peakAt));
    const Difference after = compare(from(second.samples, settled), from(first.samples, settled));
    std::cout << "[ measured ] " << label(t) << ": reload vs first bounce: max difference " << learning.maxAbs
              << " before the line's peak (sample " << peakAt << "), " << after.maxAbs << " from sample " << settled
              << " on\n";
    EXPECT_GT(learning.maxAbs, 0.01) << "the reloaded plug-in did not start from the learned level";
    EXPECT_LE(after.maxAbs, kTolerance) << "at sample " << settled + after.at;
  }
}

// Ardour's session export runs the engine free-wheeling, and Ardour sets the plug-in's free-wheeling
// port from that: the plug-in renders offline, where a change of oversampling is built at the
// block it arrives in. Two exports of the session whose Oversampling is automated from 2x to 4x,
// each in a fresh Ardour process from the same saved session, are then the same bit for bit. In
// real time a worker builds the new amplifier and it lands whenever it is done: two bounces of the
// same track (Ardour's bounce does not free-wheel) switched 11042 and 19234 samples after it.
TEST_F(ArdourRoundTrip, FreeWheelingExportsAreIdenticalBitForBit) {
  ASSERT_TRUE(freeWheelingBuild_.ok) << freeWheelingBuild_.failure;
  for (const Phase& e : exports_) ASSERT_TRUE(e.ok) << e.failure;
  const Wav first = readFloatWav(exportWavs_[0], 2), second = readFloatWav(exportWavs_[1], 2);
  ASSERT_TRUE(first.error.empty()) << first.error;
  ASSERT_TRUE(second.error.empty()) << second.error;
  ASSERT_EQ(first.samples.size(), size_t{kSamples}) << "the export is as long as the range";
  ASSERT_EQ(second.samples.size(), size_t{kSamples}) << "the export is as long as the range";
  ASSERT_GT(peakOf(first.samples), 0.1) << "the export is all but silent: nothing to compare";
  const Difference d = compare(first.samples, second.samples);
  EXPECT_EQ(d.differing, 0u) << "first at sample " << firstDifference(first.samples, second.samples, 0.0)
                             << ", largest " << d.maxAbs << " at sample " << d.at;
}

// The export switches to 4x where the automation puts the change, within the engine cycle that
// holds it: up to there it is q3amp's 2x render of the line (measured: bit for bit up to sample
// 120000), there it parts from it, and half a second later it is q3amp's 4x render (kSettledAfterChange
// says why not at once). Ardour holds the automation as steps (a ramp would sweep the port through
// the values between), and the track feeds the master bus's first output alone, so the export's
// first channel is the plug-in's output as it is.
TEST_F(ArdourRoundTrip, FreeWheelingExportSwitchesOversamplingAtTheAutomatedSample) {
  ASSERT_TRUE(freeWheelingBuild_.ok) << freeWheelingBuild_.failure;
  ASSERT_TRUE(exports_[0].ok) << exports_[0].failure;
  std::vector<std::vector<std::string>> automation, events;
  for (const auto& f : freeWheelingBuild_.facts) {
    if (f.at(0) == "automation") automation.emplace_back(f.begin() + 1, f.end());
    if (f.at(0) == "event") events.emplace_back(f.begin() + 1, f.end());
  }
  const std::vector<std::vector<std::string>> steppedAndPlayed = {{"16", "0", "4"}};
  ASSERT_EQ(automation, steppedAndPlayed) << "port, interpolation (0 steps), state (4 play)";
  const std::vector<std::vector<std::string>> points = {{"0", "0"}, {std::to_string(kChangeAt), "1"}};
  ASSERT_EQ(events, points) << "sample, value";

  const Wav exported = readFloatWav(exportWavs_[0], 2), q2 = readFloatWav(q3amp2x_), q4 = readFloatWav(q3amp4x_);
  for (const Wav* w : {&exported, &q2, &q4}) ASSERT_TRUE(w->error.empty()) << w->error;
  for (const Wav* w : {&exported, &q2, &q4}) ASSERT_EQ(w->samples.size(), size_t{kSamples});
  EXPECT_EQ(exported.othersPeak, 0.0) << "the master bus's second output carries sound: the track feeds more than the first";

  const size_t parts = firstDifference(exported.samples, q2.samples, kTolerance);
  std::cout << "[ measured ] free-wheeling export against q3amp's 2x render: parts at sample " << parts
            << ", the change at " << kChangeAt << "\n";
  EXPECT_GE(parts, size_t{kChangeAt - kCycle}) << "the export is not the 2x render before the change";
  EXPECT_LT(parts, size_t{kChangeAt + kCycle}) << "the switch did not land in the cycle that holds the change";

  const size_t settled = kChangeAt + kSettledAfterChange;
  const auto from = [settled](const std::vector<float>& x) { return std::vector<float>(x.begin() + settled, x.end()); };
  const Difference between = compare(from(q2.samples), from(q4.samples));
  ASSERT_GT(between.maxAbs, 100 * kTolerance) << "2x and 4x render the line's end too alike to tell which one plays";
  const Difference to4x = compare(from(exported.samples), from(q4.samples));
  std::cout << "[ measured ] from sample " << settled << ": |export - q3amp 4x| " << to4x.maxAbs
            << ", |q3amp 2x - 4x| " << between.maxAbs << "\n";
  EXPECT_LE(to4x.maxAbs, kTolerance) << "at sample " << settled + to4x.at << ": the export does not play 4x";
}

// An Ardour 7 session saved with version 1.12 (tests/saved/1.12/ardour, see
// tests/support/saved_work.h): one track with the plug-in, Growl loaded before the insert, bounced
// and saved. Ardour loads it in a fresh process; the plug-in reports the 20 values it was saved
// with, and the track bounces to the recorded sound from the input level the session kept.
TEST(ArdourSavedWork, ASessionSavedWith1_12LoadsToItsSettingAndSound) {
  const std::string ardour = findOnPath("ardour7-lua");
  if (ardour.empty()) GTEST_SKIP() << "ardour7-lua is not installed (Debian package ardour)";
  const fs::path work = fs::path(Q3_ARDOUR_WORK).parent_path() / "saved-work";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path session = work / "session";
  const fs::path bounce = work / "bounce.wav";
  const Phase reload = runPhase(ardour, work, "reload",
                                {(fs::path(Q3_LUA_DIR) / "render.lua").string(), "reload", session.string(),
                                 kSessionName, kPluginUri, "0", std::to_string(savedwork::kFrames), "-", "running",
                                 bounce.string()},
                                {"done", "reload"}, session, fs::path(savedwork::dir()) / "ardour");
  ASSERT_TRUE(reload.ok) << reload.failure;
  std::array<double, savedwork::kParams> got{};
  got.fill(-12345.0);
  for (const auto& f : factsFor(reload.facts, "param", "amp1"))
    if (const int port = std::stoi(f.at(0)); port < savedwork::kParams) got[size_t(port)] = std::stod(f.at(1));
  savedwork::expectValues("ardour", got);
  const Wav w = readFloatWav(bounce);
  ASSERT_TRUE(w.error.empty()) << w.error;
  savedwork::expectRender("ardour", w.samples);
}

// The phases' retry: a crash (a signal), a hang (the timeout) or a run without its closing report is
// tried again, each retry logged, until kTries; a refusal (exit status 2) is not. A fake Ardour
// counts its tries in a file and behaves as the case says on each.
TEST(ArdourPhase, RetriesCrashesAndHangsButNotRefusals) {
  struct Row {
    const char* name;
    std::vector<const char*> tries;  // shell command per try; the last one repeats
    bool ok;
    int retries;
    const char* failure;  // words the reported reason holds, when it fails
  };
  const char* crash = "kill -SEGV $$";
  const char* hang = "exec sleep 30";
  const char* done = "printf 'Q3\\tdone\\n'";
  const Row rows[] = {
      {"done at once", {done}, true, 0, ""},
      {"crash, then done", {crash, done}, true, 1, ""},
      {"hang, crash, then done", {hang, crash, done}, true, 2, ""},
      {"always crashes", {crash}, false, 2, "killed by signal 11"},
      {"always hangs", {hang}, false, 2, "no end within the timeout"},
      {"exits 0 without its report", {"exit 0"}, false, 2, "without its 'done' report"},
      {"refused", {"printf 'Q3\\trefused\\tpreset\\n'; exit 2"}, false, 0, "exit status 2"},
  };
  const fs::path work = fs::path(Q3_ARDOUR_WORK).parent_path() / "phase-retry";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(work);
    fs::create_directories(work);
    std::string script = "n=$(cat count 2>/dev/null || echo 0); n=$((n + 1)); echo $n > count; case $n in";
    for (size_t i = 0; i < row.tries.size(); ++i) {
      script.append(" ").append(i + 1 == row.tries.size() ? "*" : std::to_string(i + 1));
      script.append(") ").append(row.tries[i]).append(";;");
    }
    script += " esac";
    const Phase p = runPhase("/bin/sh", work, "fake", {"-c", "cd \"$1\" && " + script, "sh", work.string()},
                             {"done"}, work / "session", std::nullopt, std::chrono::seconds(1));
    EXPECT_EQ(p.ok, row.ok) << p.failure;
    EXPECT_EQ(p.retries, row.retries);
    if (!row.ok) {
      EXPECT_NE(p.failure.find(row.failure), std::string::npos) << p.failure;
    }
  }
  fs::remove_all(work);
}
