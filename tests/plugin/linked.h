// An instance of the shell linked into the test executable, made through the same clap_entry as
// the module's, for what no CLAP call can show: the record's hand-over fields, the prototype
// cache, the response curves. Everything else is driven exactly as a host would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/testhost.h"
#include "plugin/q3plugin.h"

extern "C" const clap_plugin_entry_t clap_entry;

class LinkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module = testhost::Module::adopt(&clap_entry, "linked shell", error);
    ASSERT_TRUE(module) << error;
    inst = testhost::Instance::create(*module, host);
    ASSERT_TRUE(inst);
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    ASSERT_TRUE(params && state);
  }

  const clap_plugin_t* plugin() const { return inst->plugin(); }
  Plugin& record() const { return *static_cast<Plugin*>(inst->plugin()->plugin_data); }

  // A value change through flush, as a host sends it while not processing.
  void setValue(clap_id id, double v) {
    testhost::InputEvents in;
    in.paramValue(id, v);
    params->flush(plugin(), in.list(), nullptr);
  }
  bool load(const std::string& text) {
    testhost::IStream in(text);
    return state->load(plugin(), in.stream());
  }

  testhost::Host host;
  std::unique_ptr<testhost::Module> module;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
};

// Waits until done() holds, for at most a minute (a build under a sanitizer on a busy machine);
// false if it never did.
inline bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
