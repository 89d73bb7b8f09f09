// The built q3amp program run end to end on files the tests make: its audio against the plug-in
// driven directly through the test host, its curves against the model and against ngspice, its
// refusals (one line, an exit code, nothing left behind), SIGINT, and the progress bar on a
// terminal.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dk/isa.h"
#include "host/testhost.h"
#include "model/amp.h"
#include "model/response.h"
#include "model/ftz.h"
#include "tests/support/preset_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000.0;
constexpr int kLatency = 31;      // the plug-in's reported latency, samples
constexpr uint32_t kBlock = 256;  // the program's default block
constexpr double kPi = std::numbers::pi;

using Audio = std::vector<std::vector<float>>;  // [channel][frame]
using Sets = std::vector<std::pair<clap_id, double>>;

const std::string kProgram = Q3AMP_PATH;
const std::string kModule = Q3_PLUGIN_PATH;

// ---- running the program ------------------------------------------------------------------------

struct Result {
  int code = -1;  // exit status; 128 + n after signal n
  std::string out, err;
};

std::string describe(const Result& r) { return "exit " + std::to_string(r.code) + ", stderr: " + r.err; }

// The environment of the test with the given variables set (a value) or removed (nullopt).
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// A started q3amp (or the program given) with stdin on /dev/null and stdout and stderr on pipes,
// in the test's environment or the one given.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& program = kProgram,
                 const std::vector<std::string>* env = nullptr) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env ? *env : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), env ? envp.data() : environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Reads both pipes to their ends, then reaps the process.
  Result wait() {
    Result r;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sink[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
          sink[k]->append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          fds[k].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    pid_ = -1;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

Result run(const std::vector<std::string>& args) {
  Child c(args);
  EXPECT_TRUE(c.started()) << "cannot start " << kProgram;
  return c.wait();
}

Result runWith(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Child c(args, program, &env);
  EXPECT_TRUE(c.started()) << "cannot start " << program;
  return c.wait();
}

// Runs the program on a pseudo-terminal (its stdin, stdout and stderr) and returns all it wrote
// there, with the exit status. SIGINT stops it once stop(what it wrote so far) says so.
Result runOnTerminal(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& stop) {
  std::vector<std::string> all{kProgram};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 100;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  Result r;
  if (pid < 0) return r;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  bool stopped = false;
  char buf[4096];
  for (;;) {
    if (!stopped && stop(r.err)) {
      kill(pid, SIGINT);
      stopped = true;
    }
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 50) == 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.err.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the terminal's last user has closed it
    }
  }
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// ---- audio files --------------------------------------------------------------------------------

bool writeAudio(const std::string& path, const Audio& a, double rate = kRate,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = int(rate);
  info.channels = int(a.size());
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const size_t n = a.empty() ? 0 : a[0].size();
  std::vector<float> inter(n * a.size());
  for (size_t k = 0; k < n; ++k)
    for (size_t c = 0; c < a.size(); ++c) inter[k * a.size() + c] = a[c][k];
  const sf_count_t done = sf_writef_float(f, inter.data(), sf_count_t(n));
  return sf_close(f) == 0 && done == sf_count_t(n);
}

struct Sound {
  Audio ch;
  double rate = 0.0;
  int format = 0;
  bool ok = false;
  size_t frames() const { return ch.empty() ? 0 : ch[0].size(); }
};

Sound readAudio(const std::string& path) {
  Sound s;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return s;
  std::vector<float> inter(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  s.ch.assign(size_t(info.channels), std::vector<float>(size_t(info.frames)));
  for (size_t k = 0; k < size_t(info.frames); ++k)
    for (size_t c = 0; c < size_t(info.channels); ++c) s.ch[c][k] = inter[k * size_t(info.channels) + c];
  s.rate = info.samplerate;
  s.format = info.format;
  s.ok = got == info.frames;
  return s;
}

// A plucked note: decaying partials of f0 at the given peak level, sometimes hit hard enough to
// drive the amplifier.
std::vector<float> pluck(double f0, double seconds, double level, double phase) {
  std::vector<float> v(size_t(std::lround(seconds * kRate)));
  for (size_t k = 0; k < v.size(); ++k) {
    const double t = double(k) / kRate;
    double x = 0.0;
    for (int h = 1; h <= 5; ++h) x += std::sin(2.0 * kPi * f0 * h * t + phase * h) * std::exp(-t * (2.0 + h)) / h;
    v[k] = float(level * 0.6 * x * std::min(1.0, t / 0.002));
  }
  return v;
}

// Deterministic noise in [-1, 1).
std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = float(seed >> 8) / float(1u << 23) - 1.0f;
  }
  return v;
}

// Mono or stereo test input: a different note on each channel so a stereo render runs both
// channels' amplifiers.
Audio music(int channels, double seconds) {
  Audio a;
  const double notes[] = {41.2, 55.0, 73.4};
  for (int c = 0; c < channels; ++c) a.push_back(pluck(notes[c % 3], seconds, 0.9 - 0.2 * c, 0.7 * c));
  return a;
}

// ---- the plug-in driven directly --------------------------------------------------------------

struct RefOptions {
  Sets set;
  bool keepLatency = false;
  double tail = 0.0;  // seconds
};

// What a host that loads the module itself and bounces a file gets for in: the offline render mode
// when offered, the settings flushed before activation, blocks of 256, latency dropped and made up
// for with silence unless kept, the tail rendered.
Audio reference(const Audio& in, const RefOptions& o = {}) {
  std::string error;
  auto module = testhost::Module::load(kModule, error);
  EXPECT_TRUE(module) << error;
  if (!module) return {};
  testhost::Host host;
  auto inst = testhost::Instance::create(*module, host);
  EXPECT_TRUE(inst);
  if (!inst) return {};
  inst->setRenderMode(CLAP_RENDER_OFFLINE);
  const clap_plugin_t* p = inst->plugin();
  const uint32_t ch = uint32_t(in.size());
  if (auto* cap = inst->ext<clap_plugin_configurable_audio_ports_t>(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS)) {
    const char* type = ch == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    const clap_audio_port_configuration_request_t req[2] = {{true, 0, ch, type, nullptr},
                                                           {false, 0, ch, type, nullptr}};
    EXPECT_TRUE(cap->apply_configuration(p, req, 2));
  }
  auto* params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  testhost::InputEvents events;
  for (const auto& [id, v] : o.set) events.paramValue(id, v);
  testhost::OutputEvents out;
  params->flush(p, events.list(), out.list());
  EXPECT_TRUE(p->activate(p, kRate, 1, kBlock));
  EXPECT_TRUE(p->start_processing(p));

  const size_t n = in.at(0).size();
  const size_t total = n + (o.keepLatency ? 0 : kLatency) + size_t(std::lround(o.tail * kRate));
  testhost::AudioPort inPort(ch, kBlock), outPort(ch, kBlock);
  Audio result(ch);
  for (size_t at = 0; at < total; at += kBlock) {
    const uint32_t m = uint32_t(std::min<size_t>(kBlock, total - at));
    for (uint32_t c = 0; c < ch; ++c)
      for (uint32_t k = 0; k < m; ++k) inPort.f32[c][k] = at + k < n ? in[c][at + k] : 0.0f;
    clap_process_t proc{};
    proc.frames_count = m;
    proc.steady_time = int64_t(at);
    proc.audio_inputs = &inPort.buffer;
    proc.audio_outputs = &outPort.buffer;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    testhost::InputEvents none;
    proc.in_events = none.list();
    proc.out_events = out.list();
    EXPECT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
    for (uint32_t c = 0; c < ch; ++c) result[c].insert(result[c].end(), outPort.f32[c].begin(), outPort.f32[c].begin() + m);
  }
  p->stop_processing(p);
  p->deactivate(p);
  if (!o.keepLatency)
    for (auto& c : result) c.erase(c.begin(), c.begin() + kLatency);
  return result;
}

// The first sample where two renders differ, with both values; empty when equal.
std::string firstDifference(const Audio& got, const Audio& want, double tolerance = 0.0) {
  if (got.size() != want.size())
    return "channels " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t c = 0; c < got.size(); ++c) {
    if (got[c].size() != want[c].size())
      return "channel " + std::to_string(c) + " has " + std::to_string(got[c].size()) + " frames instead of " +
             std::to_string(want[c].size());
    for (size_t k = 0; k < got[c].size(); ++k)
      if (!(std::fabs(double(got[c][k]) - double(want[c][k])) <= tolerance)) {
        std::ostringstream s;
        s.precision(9);
        s << "channel " << c << " frame " << k << ": " << got[c][k] << " instead of " << want[c][k];
        return s.str();
      }
  }
  return {};
}

size_t loudest(const std::vector<float>& v) {
  size_t at = 0;
  for (size_t k = 1; k < v.size(); ++k)
    if (std::fabs(v[k]) > std::fabs(v[at])) at = k;
  return at;
}

// ---- the fixture: a fresh folder per test ---------------------------------------------------------

class Q3ampCli : public testing::Test {
 protected:
  void SetUp() override {
    if (kProgram.empty()) GTEST_SKIP() << "q3amp is not among this build's targets";
    ASSERT_EQ(access(kProgram.c_str(), X_OK), 0) << kProgram << " is not an executable";
    std::string t = (fs::temp_directory_path() / "q3amp_cli_XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.insert(e.path().lexically_relative(dir_).string());
    return names;
  }
  // Bytes in the folder's files other than in.wav: how far a render's output has come.
  uintmax_t written() const {
    uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      const uintmax_t size = fs::file_size(e.path(), ec);
      if (!ec && e.path().filename() != "in.wav") n += size;  // a file renamed or removed meanwhile counts 0
    }
    return n;
  }
  // Waits until a render has written at least `bytes`, at most a minute (a sanitizer build is slow).
  bool waitForOutput(uintmax_t bytes) const {
    const auto t0 = std::chrono::steady_clock::now();
    while (written() < bytes) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Renders in (written to IN as 32-bit float WAV) with the extra arguments; OUT read back.
  Sound render(const Audio& in, const std::vector<std::string>& extra, const std::string& outName = "out.wav") {
    EXPECT_TRUE(writeAudio(at("in.wav"), in));
    std::vector<std::string> args{"render", at("in.wav"), at(outName)};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = run(args);
    EXPECT_EQ(r.code, 0) << describe(r);
    Sound s = readAudio(at(outName));
    EXPECT_TRUE(s.ok) << outName << " cannot be read back";
    return s;
  }

  fs::path dir_;
};

// ---- render: the audio --------------------------------------------------------------------------

TEST_F(Q3ampCli, RenderEqualsTheHostDrivingThePluginItself) {
  struct Case {
    const char* what;
    int channels;
    std::vector<std::string> args;
    Sets set;
  };
  const Case cases[] = {
      {"mono, defaults", 1, {}, {}},
      {"stereo, defaults", 2, {}, {}},
      {"name in any case", 2, {"--set", "vOLUME=7.5", "--set", "bass=-3"}, {{0, 7.5}, {3, -3}}},
      {"ids", 1, {"--set", "1=4", "--set", "17=-6"}, {{1, 4}, {17, -6}}},
      {"labels, in any case", 2, {"--set", "Power amp=linear", "--set", "16=4X"}, {{14, 0}, {16, 1}}},
      {"labels of switches and taper", 1,
       {"--set", "EQ 1: On (foot switch)=Off", "--set", "pot taper (a pots)=Linear", "--set", "Middle=2.5"},
       {{8, 0}, {18, 2}, {2, 2.5}}},
      {"option for oversampling, a block size", 1, {"--oversampling", "4x", "--block", "256"}, {{16, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Audio in = music(c.channels, 0.3);
    const Sound out = render(in, c.args);
    EXPECT_EQ(out.rate, kRate);
    EXPECT_EQ(firstDifference(out.ch, reference(in, {c.set})), "");
  }
}

TEST_F(Q3ampCli, LatencyIsCompensatedUnlessKept) {
  // A click at sample 1000 of a quarter second.
  Audio in{std::vector<float>(12000, 0.0f)};
  in[0][1000] = 1.0f;
  struct Case {
    std::vector<std::string> args;
    size_t frames;
    size_t click;
    RefOptions ref;
  };
  const Case cases[] = {
      {{}, 12000, 1000, {}},
      {{"--keep-latency"}, 12000, 1031, {{}, true, 0.0}},
      {{"--tail", "0.5"}, 36000, 1000, {{}, false, 0.5}},
      {{"--keep-latency", "--tail", "0.25"}, 24000, 1031, {{}, true, 0.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Sound out = render(in, c.args);
    ASSERT_EQ(out.ch.size(), 1u);
    EXPECT_EQ(out.frames(), c.frames);
    EXPECT_EQ(loudest(out.ch[0]), c.click);
    EXPECT_EQ(firstDifference(out.ch, reference(in, c.ref)), "");
  }
}

TEST_F(Q3ampCli, FormatFollowsTheInputUnlessTheExtensionAsks) {
  struct Case {
    int inFormat;
    const char* out;
    int outMajor;
  };
  const Case cases[] = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", SF_FORMAT_WAV},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.flac", SF_FORMAT_FLAC},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.aiff", SF_FORMAT_AIFF},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out", SF_FORMAT_WAV},  // no extension: IN's format
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.mp3", SF_FORMAT_MPEG},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.ogg", SF_FORMAT_OGG},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.opus", SF_FORMAT_OGG},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.rf64", SF_FORMAT_RF64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const Audio in = music(2, 0.2);
    ASSERT_TRUE(writeAudio(at("in.wav"), in, kRate, c.inFormat));
    const Result r = run({"render", at("in.wav"), at(c.out)});
    ASSERT_EQ(r.code, 0) << describe(r);
    const Sound out = readAudio(at(c.out));
    EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.outMajor);
    const int major = c.outMajor;
    if (major == SF_FORMAT_MPEG || major == SF_FORMAT_OGG) {
      // A lossy file: the encoding the extension names, the input's length and a sound at all.
      const int want = std::string(c.out).ends_with(".mp3")    ? SF_FORMAT_MPEG_LAYER_III
                       : std::string(c.out).ends_with(".opus") ? SF_FORMAT_OPUS
                                                               : SF_FORMAT_VORBIS;
      EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, want);
      EXPECT_NEAR(double(out.frames()), double(in[0].size()), 2000.0);
      continue;
    }
    // The same samples up to the output's quantisation.
    const int sub = out.format & SF_FORMAT_SUBMASK;
    if (c.outMajor == SF_FORMAT_WAV) {
      EXPECT_EQ(sub, c.inFormat & SF_FORMAT_SUBMASK);
    }
    const double lsb = sub == SF_FORMAT_PCM_16 ? 1.0 / 32768 : sub == SF_FORMAT_PCM_24 ? 1.0 / 8388608 : 1e-7;
    EXPECT_EQ(firstDifference(out.ch, reference(readAudio(at("in.wav")).ch), 1.5 * lsb), "");
  }
}

TEST_F(Q3ampCli, ChannelPicksOneOfMany) {
  const Audio in = music(3, 0.2);
  ASSERT_TRUE(writeAudio(at("in.wav"), in));
  const Result r = run({"render", at("in.wav"), at("out.wav"), "--channel", "2"});
  ASSERT_EQ(r.code, 0) << describe(r);
  // Channels count from 1, as the user sees them in an editor.
  EXPECT_EQ(firstDifference(readAudio(at("out.wav")).ch, reference({in[1]})), "");
}

TEST_F(Q3ampCli, StateSavedLoadsIntoTheNextRenderAndShows) {
  const Audio in = music(1, 0.2);
  const Sound first = render(in, {"--set", "Volume=8", "--set", "Treble=-2", "--save-state", at("amp.state")});
  EXPECT_EQ(firstDifference(first.ch, reference(in, {{{0, 8}, {1, -2}}})), "");
  const Sound again = render(in, {"--state", at("amp.state")}, "again.wav");
  EXPECT_EQ(firstDifference(again.ch, first.ch), "");
  // A --set after the state wins over it.
  const Sound over = render(in, {"--state", at("amp.state"), "--set", "Volume=3"}, "over.wav");
  EXPECT_EQ(firstDifference(over.ch, reference(in, {{{0, 3}, {1, -2}}})), "");

  const Result show = run({"state", "show", at("amp.state")});
  ASSERT_EQ(show.code, 0) << describe(show);
  EXPECT_TRUE(std::regex_search(show.out, std::regex("Volume[^\n]*8")) && std::regex_search(show.out, std::regex("Treble[^\n]*-2")))
      << show.out;
}

// ---- render: the cabinet ------------------------------------------------------------------------

// y[k] = g sum_j h[j] x[k - j].
std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h, double g) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t j = 0; j < h.size(); ++j)
    if (h[j] != 0.0f)
      for (size_t k = j; k < x.size(); ++k) y[k] += g * double(h[j]) * double(x[k - j]);
  return y;
}

// |H(1 kHz)| of taps at the render's rate.
double magnitudeAt1k(const std::vector<float>& h) {
  std::complex<double> s = 0.0;
  for (size_t j = 0; j < h.size(); ++j) s += double(h[j]) * std::polar(1.0, -2.0 * kPi * 1000.0 * double(j) / kRate);
  return std::abs(s);
}

TEST_F(Q3ampCli, CabinetIsConvolvedAfterTheAmplifierAndNormalisedAt1k) {
  auto taps = [](std::vector<std::pair<size_t, float>> at) {
    std::vector<float> h(at.back().first + 1, 0.0f);
    for (auto [k, v] : at) h[k] = v;
    return h;
  };
  struct Case {
    const char* what;
    int channels;
    Audio ir;
    bool keepLatency;
    double tolerance;
  };
  const Case cases[] = {
      {"unit impulse", 2, {{1.0f}}, false, 1e-6},
      {"two taps, a quarter period apart at 1 kHz", 1, {taps({{0, 0.8f}, {12, 0.5f}})}, false, 1e-5},
      {"two taps, latency kept", 1, {taps({{0, 0.8f}, {12, 0.5f}})}, true, 1e-5},
      {"two taps on a stereo render", 2, {taps({{0, -0.3f}, {5, 0.9f}})}, false, 1e-5},
      // Each output channel through its own channel of the response, one factor for both.
      {"stereo response", 2, {taps({{0, 1.0f}, {24, 0.0f}}), taps({{0, 0.5f}, {24, 0.25f}})}, false, 1e-5},
  };
  const Audio in = music(2, 0.25);
  const size_t n = in[0].size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Audio input(in.begin(), in.begin() + c.channels);
    // The cabinet hears the amplifier's whole output, latency included; the latency is dropped
    // after it, so OUT's first samples carry what the amplifier put out before them.
    const Audio amp = reference(input, {{}, true, 0.01});
    ASSERT_TRUE(writeAudio(at("ir.wav"), c.ir));
    std::vector<std::string> args{"--ir", at("ir.wav")};
    if (c.keepLatency) args.push_back("--keep-latency");
    const Sound wet = render(input, args);
    const size_t shift = c.keepLatency ? 0 : kLatency;
    // Over the response's channels the render applies.
    const size_t applied = std::min(c.ir.size(), size_t(c.channels));
    double mean = 0.0;
    for (size_t k = 0; k < applied; ++k) mean += magnitudeAt1k(c.ir[k]) / double(applied);
    Audio want;
    for (size_t ch = 0; ch < amp.size(); ++ch) {
      const auto y = convolve(amp[ch], c.ir[std::min(ch, c.ir.size() - 1)], 1.0 / mean);
      want.emplace_back(y.begin() + long(shift), y.begin() + long(shift + n));
    }
    EXPECT_EQ(firstDifference(wet.ch, want, c.tolerance), "");
  }
}

// The amplitude of the 1 kHz component of y over the whole periods from sample `from` on (48
// samples a period at 48 kHz).
double levelAt1k(const std::vector<float>& y, size_t from) {
  const size_t n = (y.size() - from) / 48 * 48;
  std::complex<double> s = 0.0;
  for (size_t k = from; k < from + n; ++k) s += double(y[k]) * std::polar(1.0, -2.0 * kPi * double(k) / 48.0);
  return 2.0 * std::abs(s) / double(n);
}

TEST_F(Q3ampCli, CabinetKeepsTheLevelAt1kOfTheChannelsItFeeds) {
  // Responses of one impulse each: the cabinet is then a gain per channel, and the 1 kHz level of
  // the render with it is the level without it times that gain over the mean of the gains the
  // render applies. A mono render applies the response's first channel only, so its level stays
  // put whatever the second holds; a stereo render of 0.25 and 0.5 (mean 0.375) turns its left
  // channel down to 2/3 and its right up to 4/3.
  struct Case {
    const char* what;
    int channels;
    Audio ir;
    std::vector<double> gain;  // per output channel, of the 1 kHz level
  };
  const Case cases[] = {
      {"mono response, mono render", 1, {{0.25f}}, {1.0}},
      {"mono response, stereo render", 2, {{0.25f}}, {1.0, 1.0}},
      {"stereo response, mono render", 1, {{0.25f}, {0.5f}}, {1.0}},
      {"stereo response, stereo render", 2, {{0.25f}, {0.5f}}, {2.0 / 3.0, 4.0 / 3.0}},
  };
  // A quarter second of 1 kHz, louder on the left.
  Audio tone(2, std::vector<float>(12000));
  for (size_t k = 0; k < tone[0].size(); ++k) {
    const double x = std::sin(2.0 * kPi * double(k) / 48.0);
    tone[0][k] = float(0.3 * x);
    tone[1][k] = float(0.2 * x);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Audio input(tone.begin(), tone.begin() + c.channels);
    const Sound dry = render(input, {}, "dry.wav");
    ASSERT_TRUE(writeAudio(at("ir.wav"), c.ir));
    const Sound wet = render(input, {"--ir", at("ir.wav")}, "wet.wav");
    ASSERT_EQ(dry.ch.size(), size_t(c.channels));
    ASSERT_EQ(wet.ch.size(), size_t(c.channels));
    for (int ch = 0; ch < c.channels; ++ch) {
      SCOPED_TRACE(ch == 0 ? "left" : "right");
      // After the amplifier's coupling capacitors have settled (0.05 s).
      const double without = levelAt1k(dry.ch[ch], 2400), with = levelAt1k(wet.ch[ch], 2400);
      ASSERT_GT(without, 0.01);
      // Float taps and FFT rounding: a few parts in a million.
      EXPECT_NEAR(with / without, c.gain[ch], 1e-4);
    }
  }
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(Q3ampCli, RefusalsSayWhyInOneLineAndLeaveNothing) {
  const Audio in = music(1, 0.1);
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> prepare;  // makes the files, returns the arguments
    int code;
    const char* mentions;
  };
  auto renderArgs = [&](std::vector<std::string> extra, const std::string& out = "out.wav") {
    EXPECT_TRUE(writeAudio(at("in.wav"), in));
    std::vector<std::string> args{"render", at("in.wav"), at(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto text = [&](const std::string& name, const std::string& content) {
    std::ofstream(at(name), std::ios::binary) << content;
  };
  const Case cases[] = {
      {"missing input", [&] { return std::vector<std::string>{"render", at("absent.wav"), at("out.wav")}; }, 1,
       "absent.wav"},
      {"text as input",
       [&] {
         text("notes.txt", "not a sound\n");
         return std::vector<std::string>{"render", at("notes.txt"), at("out.wav")};
       },
       1, "notes.txt"},
      {"three channels without --channel",
       [&] {
         EXPECT_TRUE(writeAudio(at("in.wav"), music(3, 0.1)));
         return std::vector<std::string>{"render", at("in.wav"), at("out.wav")};
       },
       2, "--channel"},
      {"channel beyond the input", [&] { return renderArgs(std::vector<std::string>{"--channel", "2"}); }, 2, "channel"},
      {"unknown parameter", [&] { return renderArgs({"--set", "Volum=5"}); }, 2, "Volume"},
      {"value neither number nor label", [&] { return renderArgs({"--set", "Volume=loud"}); }, 2, "loud"},
      {"value out of range", [&] { return renderArgs({"--set", "Volume=11"}); }, 2, "Volume"},
      {"assignment without a value", [&] { return renderArgs({"--set", "Volume"}); }, 2, "Volume"},
      {"garbage state",
       [&] {
         text("amp.state", "garbage, not a state\n");
         return renderArgs({"--state", at("amp.state")});
       },
       2, "amp.state"},
      {"state whose keys the plug-in skips",
       [&] {
         text("amp.state", " 0=9\nvolume 1=3\n+3=2\n");
         return renderArgs({"--state", at("amp.state")});
       },
       2, "names no setting"},
      {"missing state", [&] { return renderArgs({"--state", at("none.state")}); }, 1, "none.state"},
      {"OUT is IN", [&] { return renderArgs({}, "in.wav"); }, 2, "in.wav"},
      {"OUT is IN by another spelling", [&] { return renderArgs({}, "./in.wav"); }, 2, "in.wav"},
      {"OUT is the cabinet",
       [&] {
         EXPECT_TRUE(writeAudio(at("ir.wav"), {{1.0f}}));
         return renderArgs({"--ir", at("ir.wav")}, "ir.wav");
       },
       2, "ir.wav"},
      {"empty cabinet",
       [&] {
         EXPECT_TRUE(writeAudio(at("ir.wav"), {{}}));
         return renderArgs({"--ir", at("ir.wav")});
       },
       1, "ir.wav"},
      {"cabinet over 20 s",
       [&] {
         EXPECT_TRUE(writeAudio(at("ir.wav"), {noise(21 * 8000, 3)}, 8000.0));
         return renderArgs({"--ir", at("ir.wav")});
       },
       1, "ir.wav"},
      {"missing cabinet", [&] { return renderArgs({"--ir", at("none.wav")}); }, 1, "none.wav"},
      {"OUT's folder missing", [&] { return renderArgs({}, "no/such/folder/out.wav"); }, 1, "out.wav"},
      {"OUT of a format q3amp cannot write", [&] { return renderArgs({}, "out.xyz"); }, 2, "cannot write .xyz files; OUT may end in wav flac ogg"},
      {"the demo into a format q3amp cannot write",
       [&] { return std::vector<std::string>{"demo", at("d.m4a"), "--quiet"}; }, 2, "cannot write .m4a"},
      {"plug-in not found", [&] { return renderArgs({"--plugin", at("none.clap")}); }, 1, "none.clap"},
      {"oversampling neither 2x nor 4x", [&] { return renderArgs({"--oversampling", "3x"}); }, 2, "oversampling"},
      {"unknown option", [&] { return renderArgs({"--frobnicate"}); }, 2, "frobnicate"},
      {"unknown preset", [&] { return renderArgs({"--preset", "Clean D"}); }, 2, "\"Clean DI\""},
      {"unknown preset in the demo", [&] { return std::vector<std::string>{"demo", at("d.wav"), "--preset", "Scoped"}; },
       2, "\"Scooped\""},
      {"unknown preset in the response",
       [&] { return std::vector<std::string>{"response", at("r.csv"), "--preset", "nothing like it"}; }, 2,
       "q3amp presets"},
      {"a preset and a state",
       [&] {
         text("amp.state", "0=5\n");
         return renderArgs({"--preset", "Growl", "--state", at("amp.state")});
       },
       2, "--preset"},
      {"state show of garbage",
       [&] {
         text("amp.state", "garbage, not a state\n");
         return std::vector<std::string>{"state", "show", at("amp.state")};
       },
       2, "amp.state"},
      {"state show of keys the plug-in skips",
       [&] {
         text("amp.state", " 0=9\n25=1\n1=nan\n");
         return std::vector<std::string>{"state", "show", at("amp.state")};
       },
       2, "names no setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
    const std::vector<std::string> args = c.prepare();
    const std::set<std::string> before = files();
    const Result r = run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind("q3amp: ", 0), 0u) << r.err;
    EXPECT_TRUE(!r.err.empty() && r.err.find('\n') == r.err.size() - 1) << "not one line: " << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(files(), before) << r.err;
  }
}

TEST_F(Q3ampCli, DamagedInputFailsWithLibsndfilesReasonAndLeavesNothing) {
  // A FLAC file whose frames are damaged in the middle: its header is sound, so it opens, and the
  // decoder gives up half-way. The render must not end there as if the file did.
  struct Case {
    const char* what;
    int channels;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"mono", 1, {}},
      {"stereo", 2, {}},
      {"one channel of a stereo file", 2, {"--channel", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
    const std::string in = at("in.flac");
    Audio sound = music(c.channels, 2.0);
    for (auto& ch : sound) {
      const std::vector<float> hiss = noise(ch.size(), 11);
      for (size_t k = 0; k < ch.size(); ++k) ch[k] += 0.05f * hiss[k];  // frames that do not compress to nothing
    }
    ASSERT_TRUE(writeAudio(in, sound, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    std::string bytes;
    {
      std::ifstream f(in, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 10000u);
    for (size_t k = bytes.size() / 2; k < bytes.size() / 2 + 64; ++k) bytes[k] = char(bytes[k] ^ 0x55);
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;

    // libsndfile itself opens the file, then reports an error before its last frame.
    SF_INFO info{};
    SNDFILE* f = sf_open(in.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> buf(1024 * size_t(info.channels));
    sf_count_t total = 0;
    for (sf_count_t got; (got = sf_readf_float(f, buf.data(), 1024)) > 0;) total += got;
    const int error = sf_error(f);
    const std::string reason = sf_strerror(f);
    sf_close(f);
    ASSERT_NE(error, SF_ERR_NO_ERROR);
    ASSERT_LT(total, info.frames);

    const std::set<std::string> before = files();
    std::vector<std::string> args{"render", in, at("out.flac")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    // One line: the file, then libsndfile's reason (less its decoration).
    const std::string prefix = "q3amp: cannot read " + in + ": ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    const std::string shown = r.err.substr(prefix.size(), r.err.size() - 1 - prefix.size());
    EXPECT_GE(shown.size(), 8u) << r.err;
    EXPECT_NE(reason.find(shown), std::string::npos) << r.err << " is not " << reason;
    EXPECT_EQ(files(), before) << r.err;
  }
}

TEST_F(Q3ampCli, InterruptedRenderStopsWith130AndLeavesNothing) {
  ASSERT_TRUE(writeAudio(at("in.wav"), {noise(size_t(60 * kRate), 9)}));
  const std::set<std::string> before = files();
  Child c({"render", at("in.wav"), at("out.wav"), "--block", "64"});
  ASSERT_TRUE(c.started());
  // Once a few seconds of the output are written: the render is running, and has run long enough
  // for a progress bar to have shown if it were going to.
  EXPECT_TRUE(waitForOutput(2 << 20)) << "no output was begun";
  c.signal(SIGINT);
  const Result r = c.wait();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.err.rfind("q3amp: ", 0), 0u) << r.err;
  EXPECT_EQ(files(), before) << r.err;
  EXPECT_EQ(r.err.find('%'), std::string::npos) << "a progress bar in a pipe: " << r.err;
}

TEST_F(Q3ampCli, SecondInterruptEndsAtOnceAndLeavesNothing) {
  // A 20 s stereo cabinet at 44.1 kHz for a render at 192 kHz: resampling it takes seconds, and
  // nothing polls the interrupt flag meanwhile. It starts right after the state's temporary file
  // appears.
  ASSERT_TRUE(writeAudio(at("in.wav"), {noise(19200, 4)}, 192000.0));
  Audio cabinet;
  for (uint32_t c = 0; c < 2; ++c) {
    std::vector<float> h = noise(20 * 44100, 20 + c);
    for (size_t k = 0; k < h.size(); ++k) h[k] *= float(std::exp(-double(k) / 44100.0));
    cabinet.push_back(std::move(h));
  }
  ASSERT_TRUE(writeAudio(at("ir.wav"), cabinet, 44100.0));
  const std::set<std::string> before = files();
  Child c({"render", at("in.wav"), at("out.wav"), "--ir", at("ir.wav"), "--save-state", at("amp.state")});
  ASSERT_TRUE(c.started());
  auto statePending = [&] {
    for (const std::string& name : files())
      if (name.starts_with(".amp.state.q3amp-")) return true;
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  while (!statePending() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(statePending()) << "the render did not get as far as the cabinet";
  // Two presses of Ctrl-C, as a hand makes them: signals of one kind sent at once would merge into one.
  c.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = std::chrono::steady_clock::now();
  c.signal(SIGINT);
  const Result r = c.wait();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
  EXPECT_EQ(r.code, 130) << r.err;  // ended by SIGINT (128 + 2) or exit 130
  EXPECT_LT(took, 1.0) << "the second Ctrl-C waited for the resampling";
  EXPECT_EQ(files(), before) << r.err;
}

// ---- the progress bar ---------------------------------------------------------------------------

// (Its absence in a pipe: the interrupted render's test.)
TEST_F(Q3ampCli, ProgressBarOnATerminalUnlessQuiet) {
  // A minute takes several seconds: the bar is due after a fraction of one. Each run is stopped
  // once the bar shows, or once 20 s of the output are written (well after it would have shown).
  ASSERT_TRUE(writeAudio(at("in.wav"), {noise(size_t(60 * kRate), 5)}));
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
    std::vector<std::string> args{"render", at("in.wav"), at("out.wav")};
    if (quiet) args.push_back("--quiet");
    const Result r = runOnTerminal(args, [&](const std::string& shown) {
      return shown.find("x real time") != std::string::npos || written() >= (4 << 20);
    });
    EXPECT_EQ(r.code, 130) << r.err;
    const bool bar = r.err.find('%') != std::string::npos && r.err.find("x real time") != std::string::npos;
    EXPECT_EQ(bar, !quiet) << r.err;
    EXPECT_FALSE(fs::exists(at("out.wav")));
  }
}

// ---- the other commands -------------------------------------------------------------------------

// Every number in text.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> v;
  static const std::regex number(R"([-+]?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    v.push_back(std::stod(it->str()));
  return v;
}

TEST_F(Q3ampCli, ParamsListsWhatThePluginReports) {
  std::string error;
  auto module = testhost::Module::load(kModule, error);
  ASSERT_TRUE(module) << error;
  testhost::Host host;
  auto inst = testhost::Instance::create(*module, host);
  ASSERT_TRUE(inst);
  auto* params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  ASSERT_TRUE(params);
  const uint32_t count = params->count(inst->plugin());
  ASSERT_EQ(count, 20u);

  const Result r = run({"params"});
  ASSERT_EQ(r.code, 0) << describe(r);
  std::vector<std::string> lines;
  std::istringstream s(r.out);
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) lines.push_back(line);
  ASSERT_EQ(lines.size(), count + 1) << r.out;
  // A heading names the columns.
  EXPECT_EQ(numbers(lines[0]), std::vector<double>{}) << lines[0];
  for (const char* column : {"id", "name", "min", "max", "default"})
    EXPECT_NE(lines[0].find(column), std::string::npos) << lines[0];
  // The rows are the last 20 lines, in id order.
  const size_t first = lines.size() - count;
  for (uint32_t i = 0; i < count; ++i) {
    clap_param_info_t info{};
    ASSERT_TRUE(params->get_info(inst->plugin(), i, &info));
    const std::string& line = lines[first + i];
    SCOPED_TRACE(line);
    const size_t name = line.find(info.name);
    ASSERT_NE(name, std::string::npos);
    // Id, then after the name: range and default, as numbers in that order.
    const std::vector<double> before = numbers(line.substr(0, name));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front(), double(info.id));
    const std::vector<double> after = numbers(line.substr(name + std::strlen(info.name)));
    ASSERT_GE(after.size(), 3u);
    EXPECT_DOUBLE_EQ(after[0], info.min_value);
    EXPECT_DOUBLE_EQ(after[1], info.max_value);
    EXPECT_DOUBLE_EQ(after[2], info.default_value);
    // Last, the default as the plug-in shows it.
    char text[256] = {};
    ASSERT_TRUE(params->value_to_text(inst->plugin(), info.id, info.default_value, text, sizeof text));
    EXPECT_TRUE(line.ends_with(std::string("  ") + text));
  }
}

// ---- presets ------------------------------------------------------------------------------------

using presetfiles::keyedNumbers;
using presetfiles::PresetFile;
using presetfiles::readText;

std::vector<PresetFile> presetFiles() { return presetfiles::presetFiles(Q3_PRESETS_DIR); }

TEST_F(Q3ampCli, PresetsListsEveryPresetWithItsLine) {
  const std::vector<PresetFile> want = presetFiles();
  ASSERT_FALSE(want.empty());
  const Result r = run({"presets"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].file);
    // "NAME  LINE": the name, a gap of spaces that lines the lines up, the line.
    const std::string& l = lines[i];
    ASSERT_GE(l.size(), want[i].name.size() + 2 + want[i].about.size()) << l;
    EXPECT_EQ(l.substr(0, want[i].name.size()), want[i].name) << l;
    EXPECT_EQ(l.substr(l.size() - want[i].about.size()), want[i].about) << l;
    const std::string gap = l.substr(want[i].name.size(), l.size() - want[i].name.size() - want[i].about.size());
    EXPECT_GE(gap.size(), 2u) << l;
    EXPECT_EQ(gap.find_first_not_of(' '), std::string::npos) << l;
  }
}

TEST_F(Q3ampCli, APresetLoadsBeforeTheSetsInRenderDemoAndResponse) {
  const Audio in = music(1, 0.1);
  for (const PresetFile& p : presetFiles()) {
    SCOPED_TRACE(p.file);
    render(in, {"--preset", p.name, "--save-state", at("p.state")});
    const std::map<int, double> saved = keyedNumbers(readText(at("p.state")));
    for (const auto& [id, v] : p.values) EXPECT_EQ(saved.at(id), v) << "id " << id;
  }
  // The name in any case; a --set after it wins over the preset's value, the rest stay the preset's.
  const PresetFile growl = [] {
    for (const PresetFile& p : presetFiles())
      if (p.name == "Growl") return p;
    return PresetFile{};
  }();
  ASSERT_FALSE(growl.values.empty());
  render(in, {"--preset", "GROWL", "--set", "Volume=3", "--save-state", at("g.state")});
  std::map<int, double> want = growl.values;
  want[0] = 3.0;
  for (const auto& [id, v] : want) EXPECT_EQ(keyedNumbers(readText(at("g.state"))).at(id), v) << "id " << id;

  // The demo plays the preset in place of its own setting, and names it.
  const Result demo = run({"demo", at("demo.wav"), "--preset", "Growl"});
  ASSERT_EQ(demo.code, 0) << describe(demo);
  EXPECT_NE(demo.out.find("preset     Growl\n"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("Instrument level (mV peak) " + std::to_string(int(growl.values.at(15))) + " mV"),
            std::string::npos)
      << demo.out;

  // The response of a preset is the response of its settings given one by one.
  const Result byPreset = run({"response", at("preset.csv"), "--preset", "Scooped"});
  ASSERT_EQ(byPreset.code, 0) << describe(byPreset);
  std::vector<std::string> sets{"response", at("sets.csv")};
  for (const PresetFile& p : presetFiles())
    if (p.name == "Scooped")
      for (const auto& [id, v] : p.values) {
        std::ostringstream a;
        a << id << "=" << v;
        sets.insert(sets.end(), {"--set", a.str()});
      }
  ASSERT_GT(sets.size(), 2u);
  const Result bySets = run(sets);
  ASSERT_EQ(bySets.code, 0) << describe(bySets);
  EXPECT_EQ(readText(at("preset.csv")), readText(at("sets.csv")));
  const Result flat = run({"response", at("flat.csv")});
  ASSERT_EQ(flat.code, 0) << describe(flat);
  EXPECT_NE(readText(at("preset.csv")), readText(at("flat.csv")));
}

// Stepping through the bank compares sounds, not levels: on the demo's bass line every factory
// preset plays at -20 dBFS RMS within 1.5 dB, its peak below -1 dBFS, measured on the file written.
TEST_F(Q3ampCli, FactoryPresetsAreMatchedInLoudness) {
  constexpr double kTargetRms = -20.0;
  const std::vector<PresetFile> bank = presetFiles();
  ASSERT_EQ(bank.size(), 12u);
  for (const PresetFile& p : bank) {
    SCOPED_TRACE(p.name);
    const Result r = run({"demo", at("p.wav"), "--quiet", "--preset", p.name});
    ASSERT_EQ(r.code, 0) << describe(r);
    const Sound d = readAudio(at("p.wav"));
    ASSERT_TRUE(d.ok);
    double peak = 0.0, squares = 0.0;
    for (float x : d.ch[0]) {
      peak = std::max(peak, double(std::fabs(x)));
      squares += double(x) * x;
    }
    const double rms = 10 * std::log10(squares / double(d.frames()));
    EXPECT_NEAR(rms, kTargetRms, 1.5);
    EXPECT_LT(20 * std::log10(peak), -1.0);
  }
}

TEST_F(Q3ampCli, PresetsComeFromBesideTheModuleItLoads) {
  // A copy of the module with a preset folder of its own, holding one preset of a name the
  // factory bank does not have.
  fs::create_directory(at("lib"));
  fs::copy_file(kModule, at("lib/corvane-q500iii.clap"));
  const Result none = run({"presets", "--plugin", at("lib/corvane-q500iii.clap")});
  EXPECT_EQ(none.code, 1) << describe(none);
  EXPECT_NE(none.err.find("corvane-q500iii-presets"), std::string::npos) << none.err;

  fs::create_directory(at("lib/corvane-q500iii-presets"));
  std::ofstream(at("lib/corvane-q500iii-presets/mine.q3preset")) << "name=Only Mine\nabout=a test's own\n0=2\n";
  const Result mine = run({"presets", "--plugin", at("lib/corvane-q500iii.clap")});
  ASSERT_EQ(mine.code, 0) << describe(mine);
  EXPECT_EQ(mine.out, "Only Mine  a test's own\n");
  render(music(1, 0.1), {"--plugin", at("lib/corvane-q500iii.clap"), "--preset", "only mine", "--save-state", at("m.state")});
  EXPECT_EQ(keyedNumbers(readText(at("m.state"))).at(0), 2.0);
}

TEST_F(Q3ampCli, DemoRendersABassLine) {
  const Result r = run({"demo", at("demo.wav")});
  ASSERT_EQ(r.code, 0) << describe(r);
  const Sound d = readAudio(at("demo.wav"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rate, kRate);
  EXPECT_GT(d.frames(), size_t(5 * kRate));
  float peak = 0.0f;
  for (const auto& c : d.ch)
    for (float x : c) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
  EXPECT_EQ(files(), std::set<std::string>{"demo.wav"});
}

// Every instruction-set path the processor can take renders the demo: the two wide ones bit for
// bit alike (one order of sums, fused multiply-adds in both), the baseline within rounding of them
// (its products rounded on their own), and not bit for bit, which shows the path was taken.
// 1e-6 of the peak is the goldens' own bound for a change of rounding.
TEST_F(Q3ampCli, EveryCircuitPathRendersTheSameSound) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "Q3_ISA=", 7) != 0) env.emplace_back(*e);
  std::map<std::string, std::vector<float>> got;
  for (dk::Isa k : {dk::Isa::Baseline, dk::Isa::Avx2, dk::Isa::Avx512}) {
    if (!dk::isaSupported(k)) continue;
    const std::string name = dk::isaName(k), file = at("demo-" + name + ".wav");
    std::vector<std::string> withIsa = env;
    withIsa.push_back("Q3_ISA=" + name);
    const Result r = runWith(kProgram, {"demo", file, "--quiet"}, withIsa);
    ASSERT_EQ(r.code, 0) << name << ": " << describe(r);
    const Sound d = readAudio(file);
    ASSERT_TRUE(d.ok) << name;
    for (const auto& c : d.ch) got[name].insert(got[name].end(), c.begin(), c.end());
  }
  if (got.count("avx2") && got.count("avx512")) {
    EXPECT_TRUE(got["avx2"] == got["avx512"]);
  }
  if (got.size() < 2) GTEST_SKIP() << "this processor has the baseline path only";
  const std::vector<float>& wide = got.count("avx512") ? got["avx512"] : got["avx2"];
  const std::vector<float>& base = got["baseline"];
  ASSERT_EQ(base.size(), wide.size());
  double peak = 0.0, worst = 0.0;
  for (std::size_t k = 0; k < wide.size(); ++k) {
    peak = std::max(peak, double(std::fabs(wide[k])));
    worst = std::max(worst, std::fabs(double(base[k]) - double(wide[k])));
  }
  EXPECT_LE(worst / peak, 1e-6) << "worst " << worst << " of peak " << peak;
  EXPECT_GT(worst, 0.0) << "the baseline path was not taken";
}

// The demo writes the format its name asks for, and says whether it clipped.
TEST_F(Q3ampCli, DemoWritesTheFormatItsNameAsksFor) {
  const Result r = run({"demo", at("d.flac"), "--quiet"});
  ASSERT_EQ(r.code, 0) << describe(r);
  const Sound d = readAudio(at("d.flac"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  EXPECT_NE(r.out.find("clipping   none"), std::string::npos) << r.out;
}

// A render ends with a line on what it wrote; what reached full scale is said, with how much to
// lower the output: counted in a fixed-point file, which cuts it off, and as a peak in a float
// file, which keeps it.
TEST_F(Q3ampCli, RenderSaysWhatItWroteAndWhetherItClipped) {
  struct Case {
    const char* what;
    int format;
    std::vector<std::string> sets;
    bool clips;
  };
  const Case cases[] = {
      {"quiet, 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, false},
      {"loud, 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {"--set", "Output level=24", "--set", "Volume=9"}, true},
      {"loud, float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {"--set", "Output level=24", "--set", "Volume=9"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeAudio(at("in.wav"), music(1, 1.0), kRate, c.format));
    std::vector<std::string> args{"render", at("in.wav"), at("out.wav"), "--quiet"};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << describe(r);
    const Sound out = readAudio(at("out.wav"));
    ASSERT_TRUE(out.ok);
    double peak = 0.0;
    int64_t atFullScale = 0;
    for (float x : out.ch[0]) {
      peak = std::max(peak, double(std::fabs(x)));
      atFullScale += std::fabs(x) >= 8388607.0f / 8388608.0f;
    }
    std::istringstream lines(r.out);
    std::string summary, note, more;
    std::getline(lines, summary);
    std::getline(lines, note);
    EXPECT_FALSE(std::getline(lines, more)) << r.out;
    // "wrote OUT: 1.0 s, mono, peak P dBFS, RMS R dBFS", P the file's own peak.
    EXPECT_EQ(summary.rfind("wrote " + at("out.wav") + ": 1.0 s, mono, peak ", 0), 0u) << summary;
    const std::vector<double> n = numbers(summary.substr(summary.find("peak")));
    ASSERT_EQ(n.size(), 2u) << summary;
    const bool floats = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    if (floats || !c.clips) {
      EXPECT_NEAR(n[0], 20 * std::log10(peak), 0.05) << summary;
    } else {
      EXPECT_GT(n[0], 0.0) << "the peak before the file cut it off: " << summary;
    }
    if (!c.clips) {
      EXPECT_EQ(note, "") << r.out;
      EXPECT_EQ(atFullScale, 0);
    } else if (floats) {
      EXPECT_GT(peak, 1.0);
      EXPECT_EQ(note.rfind("peak +", 0), 0u) << note;
      EXPECT_NE(note.find("kept in this float file"), std::string::npos) << note;
      EXPECT_NEAR(numbers(note).at(0), 20 * std::log10(peak), 0.05) << note;
    } else {
      ASSERT_GT(atFullScale, 0);
      EXPECT_EQ(note.rfind("CLIPPED: " + std::to_string(atFullScale) + " samples (", 0), 0u)
          << note << " (the file holds " << atFullScale << " samples at full scale)";
      EXPECT_NE(note.find("lower Output level (dB) by at least"), std::string::npos) << note;
    }
  }
}

// The parameter values of a setting given as --set arguments: defaults, then the changes.
struct ToneCase {
  const char* what;
  std::vector<std::string> args;
  Sets set;
};

const std::vector<ToneCase>& settings() {
  static const std::vector<ToneCase> all = {
      {"defaults", {}, {}},
      {"tone turned, EQ 2 off, linear taper",
       {"--set", "Treble=3.5", "--set", "bass=-2", "--set", "EQ 1: Level=4", "--set", "EQ 1: Q=8", "--set",
        "EQ 2: On (foot switch)=Off", "--set", "Pot taper (A pots)=Linear", "--set", "Volume=3"},
       {{1, 3.5}, {3, -2}, {4, 4}, {5, 8}, {13, 0}, {18, 2}, {0, 3}}},
  };
  return all;
}

// The plug-in's default values, as its parameter info reports them.
std::vector<double> pluginDefaults() {
  std::string error;
  auto module = testhost::Module::load(kModule, error);
  EXPECT_TRUE(module) << error;
  std::vector<double> v;
  if (!module) return v;
  testhost::Host host;
  auto inst = testhost::Instance::create(*module, host);
  auto* params = inst ? inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS) : nullptr;
  for (uint32_t i = 0; params && i < params->count(inst->plugin()); ++i) {
    clap_param_info_t info{};
    params->get_info(inst->plugin(), i, &info);
    v.push_back(info.default_value);
  }
  return v;
}

q3::Setting settingOf(const Sets& set) {
  std::vector<double> v = pluginDefaults();
  v.resize(20, 0.0);
  for (const auto& [id, x] : set) v[id] = x;
  return q3::settingFromParams(v.data());
}

struct Csv {
  std::string header;
  std::vector<std::array<double, 3>> rows;
};

Csv readCsv(const std::string& path) {
  Csv c;
  std::ifstream f(path);
  std::getline(f, c.header);
  for (std::string line; std::getline(f, line);) {
    std::array<double, 3> row{};
    if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &row[0], &row[1], &row[2]) == 3) c.rows.push_back(row);
  }
  return c;
}

TEST_F(Q3ampCli, ResponseCsvHoldsTheModelsCurves) {
  q3::Amp amp;
  {
    DenormalsOff ftz;
    amp.init(kRate, 2, q3::Parts{}, q3::Setting{});
  }
  for (const ToneCase& s : settings()) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> args{"response", at("r.csv")};
    args.insert(args.end(), s.args.begin(), s.args.end());
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << describe(r);
    const Csv csv = readCsv(at("r.csv"));
    EXPECT_EQ(csv.header, "frequency_hz,current_db,reference_db");
    ASSERT_EQ(csv.rows.size(), size_t(q3::kResponsePoints));
    const q3::Setting now = settingOf(s.set);
    std::vector<double> cur, ref;
    {
      DenormalsOff ftz;
      q3::responseCurve(amp.core, now, cur);
      q3::responseCurve(amp.core, q3::neutralSetting(now.taper), ref);
    }
    // The file carries six decimals.
    for (int k = 0; k < q3::kResponsePoints; ++k) {
      EXPECT_NEAR(csv.rows[k][0], 20.0 * std::pow(1000.0, k / 119.0), 5.1e-7) << k;
      EXPECT_NEAR(csv.rows[k][1], cur[k], 5.1e-7) << k;
      EXPECT_NEAR(csv.rows[k][2], ref[k], 5.1e-7) << k;
    }
  }
}

TEST_F(Q3ampCli, ResponsePngIsAPicture) {
  const Result r = run({"response", at("r.png"), "--set", "Bass=4"});
  ASSERT_EQ(r.code, 0) << describe(r);
  cairo_surface_t* png = cairo_image_surface_create_from_png(at("r.png").c_str());
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_GT(cairo_image_surface_get_width(png), 200);
  EXPECT_GT(cairo_image_surface_get_height(png), 100);
  cairo_surface_destroy(png);
}

// One AC analysis written by wrdata: frequency, then (re, im) per vector.
struct AcTable {
  std::vector<std::string> names;  // header, the frequency first
  std::vector<std::vector<double>> rows;
};

AcTable readWrdata(const std::string& path) {
  AcTable t;
  std::ifstream f(path);
  std::string line;
  if (std::getline(f, line)) {
    std::istringstream h(line);
    for (std::string w; h >> w;) t.names.push_back(w);
  }
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<double> row;
    for (double x; in >> x;) row.push_back(x);
    if (!row.empty()) t.rows.push_back(row);
  }
  return t;
}

// Value of the samples (x ascending) at x by linear interpolation.
double interpolate(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  const auto it = std::lower_bound(xs.begin(), xs.end(), x);
  if (it == xs.begin()) return ys.front();
  if (it == xs.end()) return ys.back();
  const size_t k = size_t(it - xs.begin());
  const double t = (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
  return ys[k - 1] + t * (ys[k] - ys[k - 1]);
}

TEST_F(Q3ampCli, SpiceDeckTimesThePowerAmpIsTheResponse) {
  if (std::system("command -v ngspice >/dev/null 2>&1") != 0) GTEST_SKIP() << "ngspice is not installed";
  for (const ToneCase& s : settings()) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> args{"spice", at("amp.cir")};
    args.insert(args.end(), s.args.begin(), s.args.end());
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << describe(r);
    std::ifstream deckFile(at("amp.cir"));
    const std::string deck((std::istreambuf_iterator<char>(deckFile)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(deck, std::regex(R"((^|\n)\.op\b)"))) << "no operating point";
    EXPECT_TRUE(std::regex_search(deck, std::regex(R"((^|\n)\.ac\s)"))) << "no AC sweep";

    // The sweep covers the plot's range.
    std::smatch sweep;
    ASSERT_TRUE(std::regex_search(deck, sweep, std::regex(R"(\n\.ac dec [0-9]+ ([0-9.eE+-]+) ([0-9.eE+-]+))")));
    EXPECT_LE(std::stod(sweep[1]), 20.0);
    EXPECT_GE(std::stod(sweep[2]), 20000.0);
    // ngspice in the folder, where the deck writes its results, on a copy swept densely enough to
    // interpolate the EQ's peaks to within a few thousandths of a dB.
    std::ofstream(at("dense.cir")) << std::regex_replace(deck, std::regex(R"(\n\.ac dec [0-9]+ )"), "\n.ac dec 400 ");
    const std::string cmd = "cd '" + dir_.string() + "' && ngspice -b -n dense.cir > ngspice.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string acFile;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".ac") acFile = e.path().string();
    ASSERT_FALSE(acFile.empty()) << "ngspice wrote no AC results";
    const AcTable ac = readWrdata(acFile);
    ASSERT_GE(ac.names.size(), 3u);
    ASSERT_GE(ac.rows.size(), 1000u);
    // The circuit's output (the power-amplifier input) is the first complex vector, y0.
    std::vector<double> logf, db;
    for (const auto& row : ac.rows) {
      ASSERT_GE(row.size(), 3u);
      const std::complex<double> h(row[1], row[2]);
      logf.push_back(std::log(row[0]));
      db.push_back(20.0 * std::log10(std::abs(h * q3::powerAmpResponse(q3::Parts{}, row[0]))));
    }
    EXPECT_LE(std::exp(logf.front()), 20.0 + 1e-6);
    EXPECT_GE(std::exp(logf.back()), 20000.0 - 1e-3);

    args = {"response", at("r.csv")};
    args.insert(args.end(), s.args.begin(), s.args.end());
    r = run(args);
    ASSERT_EQ(r.code, 0) << describe(r);
    const Csv csv = readCsv(at("r.csv"));
    ASSERT_EQ(csv.rows.size(), size_t(q3::kResponsePoints));
    const double at1k = interpolate(logf, db, std::log(1000.0));
    // The two agree to a few ten-thousandths of a dB; a hundredth leaves room for ngspice's tolerances.
    for (const auto& row : csv.rows)
      EXPECT_NEAR(interpolate(logf, db, std::log(row[0])) - at1k, row[1], 0.01) << row[0] << " Hz";
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
}

// ---- finding the plug-in, usage, presets of the user's own ------------------------------------

// Without --plugin, q3amp looks where CLAP hosts look, in order: ../lib/clap beside its own folder,
// the folders of CLAP_PATH, ~/.clap, /usr/lib/clap, /usr/local/lib/clap. A copy of the program in
// a scratch prefix proves it: nothing of the build tree is baked into it.
TEST_F(Q3ampCli, FindsThePluginWhereClapHostsLook) {
  const fs::path prefix = at("prefix");
  fs::create_directories(prefix / "bin");
  const std::string program = (prefix / "bin/q3amp").string();
  fs::copy_file(kProgram, program);
  const fs::path home = at("home");
  fs::create_directories(home);
  const std::string beside = (prefix / "lib/clap").string();
  const std::string pathA = at("clap-a"), pathB = at("clap-b");
  const std::string dotClap = (home / ".clap").string();
  struct Case {
    const char* what;
    std::vector<std::string> modules;  // folders holding a copy of the module
    bool clapPath;                     // CLAP_PATH=clap-a:clap-b
    std::string want;                  // the folder of the module played; empty: not found
  };
  const Case cases[] = {
      {"beside the installation, first", {beside, pathB, dotClap}, true, beside},
      {"the second folder of CLAP_PATH", {pathB, dotClap}, true, pathB},
      {"CLAP_PATH unset: ~/.clap", {pathB, dotClap}, false, dotClap},
      {"nowhere", {pathB}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& d : {beside, pathA, pathB, dotClap}) fs::remove_all(d);
    for (const std::string& d : c.modules) {
      fs::create_directories(d);
      fs::copy_file(kModule, d + "/corvane-q500iii.clap");
    }
    const auto env = environmentWith({{"HOME", home.string()},
                                      {"CLAP_PATH", c.clapPath ? std::optional(pathA + ":" + pathB) : std::nullopt}});
    const Result r = runWith(program, {"demo", at("demo.wav"), "--quiet"}, env);
    if (!c.want.empty()) {
      ASSERT_EQ(r.code, 0) << describe(r);
      EXPECT_NE(r.out.find("plug-in    " + c.want + "/corvane-q500iii.clap\n"), std::string::npos) << r.out;
      continue;
    }
    if (fs::exists("/usr/lib/clap/corvane-q500iii.clap") || fs::exists("/usr/local/lib/clap/corvane-q500iii.clap")) {
      std::cout << "[ skipped  ] " << c.what << ": the plug-in is installed system-wide on this machine\n";
      continue;
    }
    EXPECT_EQ(r.code, 1) << describe(r);
    for (const std::string& place : {beside, dotClap, std::string("/usr/lib/clap"), std::string("/usr/local/lib/clap")})
      EXPECT_NE(r.err.find(place), std::string::npos) << place << " not named: " << r.err;
    EXPECT_NE(r.err.find("--plugin"), std::string::npos) << r.err;
  }
}

TEST_F(Q3ampCli, AnswersUsageVersionAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool onStdout;
    std::string has;
  };
  const Case cases[] = {
      {{}, 2, false, "Subcommands:"},
      {{"help"}, 0, true, "Subcommands:"},
      {{"--help"}, 0, true, "save-preset"},
      {{"--version"}, 0, true, "q3amp 1.12\n"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    const std::string line = c.args.empty() ? "(nothing)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << line << ": " << describe(r);
    EXPECT_NE((c.onStdout ? r.out : r.err).find(c.has), std::string::npos) << line << ": " << r.out << r.err;
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << line;
  }
}

// save-preset writes the setting into the user's folder, which the listing, --preset (by name) and
// --preset (by path) then read; it keeps factory names and existing files safe.
TEST_F(Q3ampCli, SavesAPresetOfTheUsersOwn) {
  const auto env = environmentWith({{"XDG_DATA_HOME", at("data")}});
  const fs::path folder = at("data/corvane-q500iii/presets");
  const Result saved = runWith(kProgram,
                               {"save-preset", "Deep  Round!", "--about", "low and warm", "--preset", "Dub Sub",
                                "--set", "Treble=-2.5", "--set", "Instrument level=321"},
                               env);
  ASSERT_EQ(saved.code, 0) << describe(saved);
  const fs::path file = folder / "deep-round.q3preset";
  ASSERT_TRUE(fs::exists(file)) << saved.out;
  EXPECT_NE(saved.out.find(file.string()), std::string::npos) << saved.out;
  std::string name, about;
  const std::map<int, double> values = keyedNumbers(readText(file), &name, &about);
  EXPECT_EQ(name, "Deep  Round!");
  EXPECT_EQ(about, "low and warm");
  ASSERT_EQ(values.size(), 20u) << "the 20 parameters, without the learned input level";
  EXPECT_EQ(values.at(1), -2.5);
  EXPECT_EQ(values.at(15), 321.0);
  PresetFile dub;
  for (const PresetFile& p : presetFiles())
    if (p.name == "Dub Sub") dub = p;
  EXPECT_EQ(values.at(3), dub.values.at(3)) << "the preset it started from";

  const Result listed = runWith(kProgram, {"presets"}, env);
  ASSERT_EQ(listed.code, 0) << describe(listed);
  const size_t mine = listed.out.find("your presets, in " + folder.string() + ":\nDeep  Round!");
  EXPECT_NE(mine, std::string::npos) << listed.out;
  EXPECT_LT(listed.out.find("Dub Sub"), mine) << "the factory bank first";

  for (const std::string& how : {std::string("deep round"), file.string()}) {
    const Result r = runWith(kProgram, {"response", at("r.csv"), "--preset", how}, env);
    EXPECT_EQ(r.code, 0) << how << ": " << describe(r);
    const Result d = runWith(kProgram, {"demo", at("d.wav"), "--quiet", "--preset", how}, env);
    ASSERT_EQ(d.code, 0) << how << ": " << describe(d);
    EXPECT_NE(d.out.find("Treble -2.5"), std::string::npos) << how << ": " << d.out;
    EXPECT_NE(d.out.find("Instrument level (mV peak) 321 mV"), std::string::npos) << how << ": " << d.out;
  }

  struct Refusal {
    std::vector<std::string> args;
    std::string says;
  };
  const Refusal refusals[] = {
      {{"save-preset", "deep round!"}, "exists; --force replaces it"},
      {{"save-preset", "growl"}, "factory preset's name"},
      {{"save-preset", "--- ..."}, "needs a letter or a digit"},
      {{"save-preset", "two\nlines"}, "one line"},
  };
  for (const Refusal& x : refusals) {
    const Result r = runWith(kProgram, x.args, env);
    EXPECT_EQ(r.code, 2) << x.args[1] << ": " << describe(r);
    EXPECT_NE(r.err.find(x.says), std::string::npos) << x.args[1] << ": " << r.err;
  }
  EXPECT_EQ(keyedNumbers(readText(file)).at(1), -2.5) << "a refused save leaves the file as it was";
  const Result forced = runWith(kProgram, {"save-preset", "Deep Round", "--force", "--set", "Treble=4"}, env);
  ASSERT_EQ(forced.code, 0) << describe(forced);
  EXPECT_EQ(keyedNumbers(readText(file)).at(1), 4.0);
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++count;
  EXPECT_EQ(count, 1u) << "no temporary file left beside it";
}

}  // namespace
