// Presets: the preset-discovery factory, whose one provider lists the preset files of two folders,
// the factory bank beside the module and the user's own folder (which no installer touches), and
// the "clap.preset-load" extension, which loads one of them through the state's own parser. A
// preset file is a state text with two more lines the state loader skips: "name=" and "about=". Everything here runs on the main thread (or, for the factory, on whichever
// thread the host indexes from): it may allocate and touch the disk, never the audio thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "plugin/q3plugin.h"
#include "plugin/state.h"

namespace {

constexpr const char* FOLDER_NAME = "corvane-q500iii-presets";
constexpr const char* EXTENSION = ".q3preset";
// The user's presets, inside the XDG data folder.
constexpr const char* USER_FOLDER = "corvane-q500iii/presets";

// The two preset folders, set once by clap_entry.init, before any factory call, and only read
// afterwards: the factory bank as the module's path names it, and the user's folder.
std::string g_factory;
std::string g_user;

// ---- files ----------------------------------------------------------------------------------------

// A failure with the OS error behind it (0 when none applies) and a one-line message.
struct Fault {
  int osError = 0;
  std::string message;
};

// The resolved path of p, empty (with errno kept) when it does not exist.
std::string realPath(const char* p) {
  char* r = realpath(p, nullptr);
  if (!r) return {};
  std::string out = r;
  std::free(r);
  return out;
}

// The preset folder (factory or user, resolved) that the resolved path where is or lies in; empty
// when it is in neither.
std::string folderOf(const std::string& where) {
  if (where.empty()) return {};
  for (const std::string* known : {&g_factory, &g_user}) {
    const std::string k = known->empty() ? std::string() : realPath(known->c_str());
    if (!k.empty() && (where == k || where.compare(0, k.size() + 1, k + "/") == 0)) return k;
  }
  return {};
}

// The preset file that location and key name, resolved, inside the preset folder. A host hands both
// back unchanged from the indexing, but nothing it hands in may reach outside the folder: not a
// key with a slash or "..", not a symbolic link that leads elsewhere, not another folder.
bool resolve(const char* location, const char* key, std::string& file, Fault& f) {
  if (!location || !*location) {
    f = {0, "no preset location given"};
    return false;
  }
  const std::string where = realPath(location);
  if (where.empty()) {
    f = {errno, std::string("cannot read ") + location + ": " + std::strerror(errno)};
    return false;
  }
  // The folder the location lies in: the factory bank or the user's folder, whichever exists.
  const std::string folder = folderOf(where);
  if (folder.empty()) {
    f = {0, std::string(location) + " is outside the preset folders " +
                (g_factory.empty() ? std::string("(unknown)") : g_factory) + " and " +
                (g_user.empty() ? std::string("(unknown)") : g_user)};
    return false;
  }
  const bool isFolder = where == folder;
  std::string target = where;
  if (key && *key) {
    const std::string k = key;
    if (!isFolder || k == "." || k == ".." || k.find('/') != std::string::npos || k.size() > NAME_MAX) {
      f = {0, "\"" + k + "\" names no preset of " + location};
      return false;
    }
    target = realPath((folder + "/" + k).c_str());
    if (target.empty()) {
      f = {errno, "cannot read " + folder + "/" + k + ": " + std::strerror(errno)};
      return false;
    }
    if (target.compare(0, folder.size() + 1, folder + "/") != 0) {
      f = {0, "\"" + k + "\" leads outside the preset folder " + folder};
      return false;
    }
  }
  struct stat st{};
  if (stat(target.c_str(), &st) != 0) {
    f = {errno, "cannot read " + target + ": " + std::strerror(errno)};
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    f = {S_ISDIR(st.st_mode) ? EISDIR : 0, target + " is not a preset file"};
    return false;
  }
  file = target;
  return true;
}

// Reads a preset file whole (no more than a state holds) and parses it with the state's parser; a
// preset must carry its name and settings, and every setting must be a number.
bool readPreset(const std::string& path, StateText& preset, Fault& f) {
  // O_NONBLOCK: a FIFO placed in the folder must not hang the host's main thread.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f = {errno, "cannot read " + path + ": " + std::strerror(errno)};
    return false;
  }
  std::string text;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char chunk[4096];
  while (ok && text.size() <= MAX_STATE_BYTES) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  const int err = errno;
  close(fd);
  if (!ok) {
    f = {err, "cannot read " + path + ": " + std::strerror(err)};
    return false;
  }
  if (text.size() > MAX_STATE_BYTES || text.find('\0') != std::string::npos) {
    f = {0, path + " is not a preset of this plug-in"};
    return false;
  }
  parseState(text, preset);
  if (preset.name.empty() || preset.keyed == 0) {
    f = {0, path + " is not a preset of this plug-in: it needs a name= line and its settings"};
    return false;
  }
  if (preset.badLine) {
    f = {0, path + " line " + std::to_string(preset.badLine) + ": the value is not a number"};
    return false;
  }
  return true;
}

// The preset files of the folder, by file name.
bool listFolder(const std::string& folder, std::vector<std::string>& names, Fault& f) {
  DIR* d = opendir(folder.c_str());
  if (!d) {
    f = {errno, "cannot read " + folder + ": " + std::strerror(errno)};
    return false;
  }
  const size_t extLen = std::strlen(EXTENSION);
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > extLen && n[0] != '.' && n.compare(n.size() - extLen, extLen, EXTENSION) == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

// ---- discovery ------------------------------------------------------------------------------------

const clap_preset_discovery_provider_descriptor_t PROVIDER_DESC = {
    .clap_version = {1, 2, 10},
    .id = "de.kestrafon.corvane-q500iii.factory-presets",
    .name = "Corvane Q500-III presets",
    .vendor = "kestrafon",
};

struct Provider {
  clap_preset_discovery_provider_t clap{};
  const clap_preset_discovery_indexer_t* indexer = nullptr;
};

Provider* providerOf(const clap_preset_discovery_provider_t* p) {
  return p ? static_cast<Provider*>(p->provider_data) : nullptr;
}

bool pv_init(const clap_preset_discovery_provider_t* provider) {
  Provider* pv = providerOf(provider);
  if (!pv || !pv->indexer || !pv->indexer->declare_filetype || !pv->indexer->declare_location) return false;
  const clap_preset_discovery_filetype_t type = {
      .name = "Q500-III preset",
      .description = "A setting of the Corvane Q500-III with its name and what it is for",
      .file_extension = EXTENSION + 1,
  };
  const clap_preset_discovery_location_t factory = {
      .flags = CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT,
      .name = "Factory presets",
      .kind = CLAP_PRESET_DISCOVERY_LOCATION_FILE,
      .location = g_factory.c_str(),
  };
  // Declared even before the folder exists: the user's first saved preset then appears at the
  // host's next rescan, with nothing to configure.
  const clap_preset_discovery_location_t user = {
      .flags = CLAP_PRESET_DISCOVERY_IS_USER_CONTENT,
      .name = "User presets",
      .kind = CLAP_PRESET_DISCOVERY_LOCATION_FILE,
      .location = g_user.c_str(),
  };
  if (g_factory.empty() || !pv->indexer->declare_filetype(pv->indexer, &type) ||
      !pv->indexer->declare_location(pv->indexer, &factory))
    return false;
  return g_user.empty() || pv->indexer->declare_location(pv->indexer, &user);
}

void pv_destroy(const clap_preset_discovery_provider_t* provider) { delete providerOf(provider); }

// One preset's metadata; false when the receiver wants no more.
bool describe(const clap_preset_discovery_metadata_receiver_t* r, const StateText& preset, const char* key) {
  if (!r->begin_preset || !r->begin_preset(r, preset.name.c_str(), key)) return false;
  const clap_universal_plugin_id_t id = {.abi = "clap", .id = DESC.id};
  if (r->add_plugin_id) r->add_plugin_id(r, &id);
  if (r->set_description && !preset.about.empty()) r->set_description(r, preset.about.c_str());
  return true;
}

void report(const clap_preset_discovery_metadata_receiver_t* r, const Fault& f) {
  if (r->on_error) r->on_error(r, f.osError, f.message.c_str());
}

// location is one of the two preset folders (every preset file in it, each under its file name as
// load key) or one preset file in either (no load key).
bool pv_metadata(const clap_preset_discovery_provider_t* provider, uint32_t kind, const char* location,
                 const clap_preset_discovery_metadata_receiver_t* r) {
  if (!providerOf(provider) || !r) return false;
  Fault f;
  if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE) {
    report(r, {0, "the presets of this plug-in live in files"});
    return false;
  }
  std::string file;
  const std::string where = location ? realPath(location) : std::string();
  // The user's folder before its first preset is an empty location, not a fault.
  if (location && where.empty() && !g_user.empty() && std::strcmp(location, g_user.c_str()) == 0) return true;
  if (!where.empty() && folderOf(where) == where) {
    std::vector<std::string> names;
    if (!listFolder(where, names, f)) {
      report(r, f);
      return false;
    }
    for (const std::string& n : names) {
      StateText preset;
      if (!resolve(location, n.c_str(), file, f) || !readPreset(file, preset, f))
        report(r, f);
      else if (!describe(r, preset, n.c_str()))
        break;
    }
    return true;
  }
  StateText preset;
  if (!resolve(location, nullptr, file, f) || !readPreset(file, preset, f)) {
    report(r, f);
    return false;
  }
  describe(r, preset, nullptr);
  return true;
}

const void* pv_ext(const clap_preset_discovery_provider_t*, const char*) { return nullptr; }

uint32_t pf_count(const clap_preset_discovery_factory_t*) { return 1; }

const clap_preset_discovery_provider_descriptor_t* pf_desc(const clap_preset_discovery_factory_t*, uint32_t index) {
  return index == 0 ? &PROVIDER_DESC : nullptr;
}

const clap_preset_discovery_provider_t* pf_create(const clap_preset_discovery_factory_t*,
                                                   const clap_preset_discovery_indexer_t* indexer, const char* id) {
  if (!indexer || !id || std::strcmp(id, PROVIDER_DESC.id) != 0) return nullptr;
  Provider* pv = new (std::nothrow) Provider;
  if (!pv) return nullptr;
  pv->indexer = indexer;
  pv->clap = {
      .desc = &PROVIDER_DESC,
      .provider_data = pv,
      .init = pv_init,
      .destroy = pv_destroy,
      .get_metadata = pv_metadata,
      .get_extension = pv_ext,
  };
  return &pv->clap;
}

// ---- preset load ----------------------------------------------------------------------------------

const clap_host_preset_load_t* hostPresetLoad(const Plugin* p) {
  const auto* ext = hostExt<clap_host_preset_load_t>(p, CLAP_EXT_PRESET_LOAD);
  return ext ? ext : hostExt<clap_host_preset_load_t>(p, CLAP_EXT_PRESET_LOAD_COMPAT);
}

// Loads the preset as a state load does, after checking it whole: a damaged preset changes nothing.
bool pl_from_location(const clap_plugin_t* plugin, uint32_t kind, const char* location, const char* key) {
  Plugin* p = self(plugin);
  if (!p) return false;
  const clap_host_preset_load_t* hp = hostPresetLoad(p);
  Fault f;
  std::string file;
  StateText preset;
  bool ok = false;
  if (!onMainThread(p))
    f = {0, "a preset loads on the main thread only"};
  else if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE)
    f = {0, "the presets of this plug-in live in files"};
  else
    ok = resolve(location, key, file, f) && readPreset(file, preset, f);
  if (!ok) {
    if (hp && hp->on_error) hp->on_error(p->host, kind, location, key, f.osError, f.message.c_str());
    return false;
  }
  applyState(p, preset, true);
  // The host learns the new values and that the project changed, as after an edit in the editor.
  if (const auto* hparams = hostExt<clap_host_params_t>(p, CLAP_EXT_PARAMS); hparams && hparams->rescan)
    hparams->rescan(p->host, CLAP_PARAM_RESCAN_VALUES);
  if (const auto* hstate = hostExt<clap_host_state_t>(p, CLAP_EXT_STATE); hstate && hstate->mark_dirty)
    hstate->mark_dirty(p->host);
  if (hp && hp->loaded) hp->loaded(p->host, kind, location, key);
  return true;
}

}  // namespace

void setPresetFolder(const char* modulePath) {
  g_factory.clear();
  g_user.clear();
  if (modulePath && *modulePath) {
    const std::string m = modulePath;
    const size_t slash = m.find_last_of('/');
    g_factory = (slash == std::string::npos ? std::string(".") : m.substr(0, slash)) + "/" + FOLDER_NAME;
  }
  g_user = userPresetFolder();
}

std::string userPresetFolder() {
  // The XDG data folder: $XDG_DATA_HOME when it is an absolute path (a relative one is to be
  // ignored), else ~/.local/share.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + USER_FOLDER;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/" + USER_FOLDER;
  return {};
}

const clap_preset_discovery_factory_t PRESET_FACTORY = {
    .count = pf_count,
    .get_descriptor = pf_desc,
    .create = pf_create,
};

const clap_plugin_preset_load_t EXT_PRESET_LOAD = {
    .from_location = pl_from_location,
};
