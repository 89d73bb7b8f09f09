// Shared by the plug-in's fuzz targets: one activated instance of the linked shell per process, made
// through clap_entry as a host would, and a check that stops the run with a message.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/testhost.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace q3fuzz {

// A failed check is a finding: print it and abort, which libFuzzer reports as a crash with its input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
  std::abort();
}
inline void check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) fail(what, detail);
}

struct Shell {
  testhost::Host host;
  std::unique_ptr<testhost::Module> module;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_t* plugin() const { return inst->plugin(); }

  // 48 kHz, blocks of at most maxFrames; processing when process is set.
  Shell(uint32_t maxFrames, bool process) {
    std::string error;
    module = testhost::Module::adopt(&clap_entry, "linked shell", error);
    check(module != nullptr, "module", error);
    inst = testhost::Instance::create(*module, host);
    check(inst != nullptr, "instance");
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    check(params && state, "extensions");
    check(plugin()->activate(plugin(), 48000.0, 1, maxFrames), "activate");
    if (process) check(plugin()->start_processing(plugin()), "start_processing");
  }

  // Every parameter value is finite and within the range get_info publishes.
  void checkValues(const char* when) const {
    for (uint32_t id = 0; id < params->count(plugin()); ++id) {
      clap_param_info_t info{};
      double v = 0.0;
      check(params->get_info(plugin(), id, &info) && params->get_value(plugin(), id, &v), "get_value", when);
      check(std::isfinite(v) && v >= info.min_value && v <= info.max_value, "value out of range",
            std::string(when) + ": id " + std::to_string(id) + " = " + std::to_string(v));
    }
  }

  std::string save() const {
    testhost::OStream out;
    check(state->save(plugin(), out.stream()), "save");
    return out.data;
  }
};

}  // namespace q3fuzz
