-- Phases 2 and 3 of the Ardour round trip: the plug-in on mono tracks, bounced.
-- Usage: ardour7-lua render.lua MODE SESSION_DIR SESSION_NAME PLUGIN_URI REGION_ID SAMPLES {PRESET_URI WHEN OUT_WAV}
--   MODE "build":  for each triple one mono track "ampN": a copy of the whole-file region REGION_ID
--                  at 0 with its fades off and the plug-in inserted by URI, whose preset is loaded
--                  through Ardour's preset API either before the insert is added to the track (WHEN
--                  "before") or on the running plug-in (WHEN "running", as a user does); each track
--                  bounced into its OUT_WAV; the session saved.
--   MODE "reload": the tracks as the saved session holds them, bounced again; nothing saved.
-- Before a bounce the engine runs a few cycles (counted, not timed): a new track's fader and main
-- outs glide to their gain from silence, and the plug-in glides to a new preset's knobs and fades its
-- switches over, in the first cycle after the load, since Ardour hands control values to a plug-in
-- only when it runs it. The bounce of a track (through its main outs, which feed only the track's
-- single output: no panner, no master bus) then passes the plug-in's output through untouched.
-- What Ardour reports goes to stdout as tab-separated lines for the test to judge:
--   Q3 preset URI LABEL               each preset Ardour lists for the plug-in (build)
--   Q3 found  TRACK URI LABEL         the preset record Ardour has for PRESET_URI (build)
--   Q3 last   TRACK URI LABEL         the plug-in's last preset
--   Q3 param  TRACK PORT VALUE        each control input
--   Q3 output TRACK PORT VALUE        each control output (the latency)
--   Q3 region TRACK START LENGTH FADE_IN FADE_OUT   the track's region, in samples
--   Q3 latency TRACK SAMPLES          the track's signal latency
--   Q3 insert TRACK ID                the plug-in insert's id (its state's folder in the session)
--   Q3 bounced TRACK FILE             the bounce, copied to OUT_WAV
-- Exit status 2: what was asked cannot be done (no such plug-in, preset, region or track), so trying
-- again is pointless; 1: anything else (a Lua error, an engine that stopped running).
local mode, dir, name, uri, region_id, samples = arg[1], arg[2], arg[3], arg[4], arg[5], tonumber(arg[6])
local jobs = {}
for i = 7, #arg - 2, 3 do
  jobs[#jobs + 1] = { preset = arg[i], when = arg[i + 1], out = arg[i + 2] }
end
if not (mode == "build" or mode == "reload") or not samples or #jobs == 0 then
  print("usage: render.lua build|reload SESSION_DIR SESSION_NAME PLUGIN_URI REGION_ID SAMPLES {PRESET_URI before|running OUT_WAV}")
  os.exit(2)
end

local function report(...)
  local fields = { "Q3" }
  for _, v in ipairs({ ... }) do fields[#fields + 1] = tostring(v) end
  print(table.concat(fields, "\t"))
end

local function refuse(what)
  report("refused", what)
  close_session()
  os.exit(2)
end

local function fail(what)
  report("failed", what)
  close_session()
  os.exit(1)
end

-- The engine runs this many process cycles (4096 samples each): the gain stages of a new track
-- settle within one.
local function settle()
  if not ARDOUR.LuaAPI.wait_for_process_callback(4, 30000) then fail("the engine runs no cycles") end
end

-- Byte copy through a temporary name: the test never sees half a file.
local function copy(from, to)
  local src = assert(io.open(from, "rb"))
  local data = src:read("a")
  src:close()
  local dst = assert(io.open(to .. ".tmp", "wb"))
  dst:write(data)
  dst:close()
  assert(os.rename(to .. ".tmp", to))
end

local function load_preset(plugin, preset_uri, track_name)
  local record = plugin:preset_by_uri(preset_uri)
  if not record then refuse("preset " .. preset_uri) end
  report("found", track_name, record.uri, record.label)
  if not plugin:load_preset(record) then refuse("load of preset " .. preset_uri) end
end

AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_buffer_size(4096)
AudioEngine:set_sample_rate(48000)
if not load_session(dir, name) then
  report("failed", "load_session")
  os.exit(1)
end

local source_region
if mode == "build" then
  source_region = ARDOUR.RegionFactory.region_by_id(PBD.ID(region_id))
  if source_region:isnil() then refuse("region " .. region_id) end
else
  settle()
end

for n, job in ipairs(jobs) do
  local track_name = "amp" .. n
  local track, proc
  if mode == "build" then
    local list = Session:new_audio_track(1, 1, nil, 1, track_name, ARDOUR.PresentationInfo.max_order,
                                         ARDOUR.TrackMode.Normal, true)
    if list:size() ~= 1 then refuse("track " .. track_name) end
    track = list:front()
    if track:name() ~= track_name then refuse("track name " .. track:name()) end

    local region = ARDOUR.RegionFactory.clone_region(source_region, true, false)
    local audio = region:to_audioregion()
    -- A new region fades in and out over 64 samples; the bass line must reach the plug-in as it is.
    audio:set_fade_in_active(false)
    audio:set_fade_out_active(false)
    track:playlist():add_region(region, Temporal.timepos_t(0), 1, false)

    proc = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
    if proc:isnil() then refuse("plug-in " .. uri) end
    local plugin = proc:to_insert():plugin(0)
    if n == 1 then
      for record in plugin:get_info():get_presets(false):iter() do report("preset", record.uri, record.label) end
    end
    if job.when == "before" then load_preset(plugin, job.preset, track_name) end
    if track:add_processor_by_index(proc, 0, nil, true) ~= 0 then refuse("insert " .. uri) end
    settle()
    if job.when == "running" then
      load_preset(plugin, job.preset, track_name)
      settle()
    end
  else
    local route = Session:route_by_name(track_name)
    if route:isnil() then refuse("track " .. track_name) end
    track = route:to_track()
    proc = route:nth_plugin(0)
    if proc:isnil() then refuse("plug-in on " .. track_name) end
  end

  local bounce = track:bounce_range(0, samples, ARDOUR.InterThreadInfo(), track:main_outs(), true,
                                    mode .. "-" .. track_name, false)
  if bounce:isnil() then fail("bounce " .. track_name) end
  copy(bounce:source(0):to_filesource():path(), job.out)

  local plugin = proc:to_insert():plugin(0)
  local last = plugin:last_preset()
  report("last", track_name, last.uri, last.label)
  local i = 0
  while true do
    local port, refs = plugin:nth_parameter(i, true)
    if not refs[2] then break end
    local value = ARDOUR.LuaAPI.get_processor_param(proc, i, true)
    report(plugin:parameter_is_input(port) and "param" or "output", track_name, port, string.format("%.9g", value))
    i = i + 1
  end
  for region in track:playlist():region_list():iter() do
    local audio = region:to_audioregion()
    report("region", track_name, region:position():samples(), region:length():samples(),
           audio:fade_in_active() and 1 or 0, audio:fade_out_active() and 1 or 0)
  end
  report("latency", track_name, track:signal_latency())
  report("insert", track_name, proc:to_stateful():id():to_s())
  report("bounced", track_name, job.out)
end

if mode == "build" then Session:save_state("", false, false, false, false, false) end
close_session()
report("done", mode)
