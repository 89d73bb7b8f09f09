// Audio ports: one main input and one main output, each mono or stereo on the host's request.
#include <cstdio>
#include <cstring>

#include "plugin/q3plugin.h"

namespace {

uint32_t ap_count(const clap_plugin_t* plugin, bool) { return self(plugin) ? 1 : 0; }

bool ap_get(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
  Plugin* p = self(plugin);
  if (!p || index != 0 || !info) return false;
  const int channels = is_input ? p->inChannels.load() : p->outChannels.load();
  std::memset(info, 0, sizeof *info);
  info->id = 0;
  std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Input" : "Output");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = static_cast<uint32_t>(channels);
  info->port_type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

// Port 0, one or two channels, and a port type that is absent or names that channel count.
bool validRequest(const clap_audio_port_configuration_request_t& r) {
  if (r.port_index != 0) return false;
  if (r.channel_count != 1 && r.channel_count != 2) return false;
  if (!r.port_type) return true;
  return std::strcmp(r.port_type, r.channel_count == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO) == 0;
}

bool validList(const clap_audio_port_configuration_request_t* requests, uint32_t count) {
  if (count > 0 && !requests) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!validRequest(requests[i])) return false;
  return true;
}

bool cap_can(const clap_plugin_t* plugin, const clap_audio_port_configuration_request_t* requests,
             uint32_t count) {
  return self(plugin) && validList(requests, count);
}

// All or nothing: the whole list is checked before any count changes; a later request for the
// same side wins.
bool cap_apply(const clap_plugin_t* plugin, const clap_audio_port_configuration_request_t* requests,
               uint32_t count) {
  Plugin* p = self(plugin);
  if (!p || !validList(requests, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const int channels = static_cast<int>(requests[i].channel_count);
    (requests[i].is_input ? p->inChannels : p->outChannels).store(channels);
  }
  return true;
}

}  // namespace

const clap_plugin_audio_ports_t EXT_PORTS = {
    .count = ap_count,
    .get = ap_get,
};

const clap_plugin_configurable_audio_ports_t EXT_CAP = {
    .can_apply_configuration = cap_can,
    .apply_configuration = cap_apply,
};
