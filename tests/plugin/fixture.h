// Drives the built module through the test host, as a DAW would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "host/testhost.h"

// The built module, loaded once for the whole run.
inline testhost::Module& builtModule() {
  static std::unique_ptr<testhost::Module> m = [] {
    std::string error;
    auto loaded = testhost::Module::load(Q3_PLUGIN_PATH, error);
    if (!loaded) ADD_FAILURE() << error;
    return loaded;
  }();
  if (!m) throw std::runtime_error("module not loaded");
  return *m;
}

// One fresh instance of the plug-in with the extensions a host would look up.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst = testhost::Instance::create(builtModule(), host);
    ASSERT_TRUE(inst);
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ports = inst->ext<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
    cap = inst->ext<clap_plugin_configurable_audio_ports_t>(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
    state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    ASSERT_TRUE(params && ports && cap && state);
  }

  const clap_plugin_t* plugin() const { return inst->plugin(); }

  double value(clap_id id) const {
    double v = -12345.0;
    EXPECT_TRUE(params->get_value(plugin(), id, &v)) << "id " << id;
    return v;
  }

  // Sets values through a flush, the way a host changes parameters while not processing.
  void setValue(clap_id id, double v) {
    testhost::InputEvents in;
    in.paramValue(id, v);
    params->flush(plugin(), in.list(), nullptr);
  }

  std::string saved() {
    testhost::OStream out;
    EXPECT_TRUE(state->save(plugin(), out.stream()));
    return out.data;
  }

  bool load(const std::string& text) {
    testhost::IStream in(text);
    return state->load(plugin(), in.stream());
  }

  testhost::Host host;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_audio_ports_t* ports = nullptr;
  const clap_plugin_configurable_audio_ports_t* cap = nullptr;
  const clap_plugin_state_t* state = nullptr;
};
