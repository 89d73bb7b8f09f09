-- The free-wheeling render of the Ardour test: the plug-in on a mono track whose Oversampling is
-- automated from 2x to 4x, rendered by Ardour's session export, which runs the engine free-wheeling
-- (Ardour then sets the plug-in's lv2:freeWheeling port to 1). A bounce (Track:bounce_range) runs
-- the track on the calling thread without free-wheeling, and Ardour's Lua has no call that makes the
-- engine free-wheel by itself (AudioEngine:freewheeling() only reads the state): the export is the
-- one way in.
-- Usage: ardour7-lua export.lua MODE SESSION_DIR SESSION_NAME ...
--   build  PLUGIN_URI REGION_ID CHANGE_AT
--          one mono track "offline": a copy of the whole-file region REGION_ID at 0 without fades,
--          the plug-in inserted by URI at its defaults, its Oversampling automated in steps (2x from
--          0, 4x from sample CHANGE_AT) and played; the session saved.
--   export SAMPLES PRESET_ID OUT_WAV
--          samples 0..SAMPLES of the session exported through Ardour's simple export with the export
--          preset PRESET_ID (a float WAV at the session's rate, set up by the test), copied to OUT_WAV.
-- The track's one output feeds the master bus's first input only, at unity gain, and the export
-- writes the master bus's two outputs: the first carries the plug-in's output as it is.
-- What Ardour reports goes to stdout as tab-separated lines for the test to judge:
--   Q3 automation PORT STYLE STATE    the automated port, its interpolation (0 = steps) and state (4 = play)
--   Q3 event SAMPLE VALUE             each point of its automation
--   Q3 exported FILE                  the export, copied to OUT_WAV
-- Exit status 2: what was asked cannot be done (no such plug-in, region, track or export preset);
-- 1: anything else.
io.stdout:setvbuf("line")  -- Ardour's export crashes now and then: what was reported stays reported

local mode, dir, name = arg[1], arg[2], arg[3]
local oversampling = 16  -- the Oversampling parameter's port: its id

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

local function settle()
  if not ARDOUR.LuaAPI.wait_for_process_callback(4, 30000) then fail("the engine runs no cycles") end
end

local function copy(from, to)
  local src = assert(io.open(from, "rb"))
  local data = src:read("a")
  src:close()
  local dst = assert(io.open(to .. ".tmp", "wb"))
  dst:write(data)
  dst:close()
  assert(os.rename(to .. ".tmp", to))
end

if not ((mode == "build" and #arg == 6) or (mode == "export" and #arg == 6)) then
  print("usage: export.lua build SESSION_DIR SESSION_NAME PLUGIN_URI REGION_ID CHANGE_AT")
  print("       export.lua export SESSION_DIR SESSION_NAME SAMPLES PRESET_ID OUT_WAV")
  os.exit(2)
end

AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_buffer_size(4096)
AudioEngine:set_sample_rate(48000)
if not load_session(dir, name) then
  report("failed", "load_session")
  os.exit(1)
end

if mode == "build" then
  local uri, region_id, change_at = arg[4], arg[5], tonumber(arg[6])
  local source_region = ARDOUR.RegionFactory.region_by_id(PBD.ID(region_id))
  if source_region:isnil() then refuse("region " .. region_id) end
  local list = Session:new_audio_track(1, 1, nil, 1, "offline", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
  if list:size() ~= 1 then refuse("track offline") end
  local track = list:front()
  local region = ARDOUR.RegionFactory.clone_region(source_region, true, false)
  local audio = region:to_audioregion()
  audio:set_fade_in_active(false)
  audio:set_fade_out_active(false)
  track:playlist():add_region(region, Temporal.timepos_t(0), 1, false)

  local proc = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
  if proc:isnil() then refuse("plug-in " .. uri) end
  if track:add_processor_by_index(proc, 0, nil, true) ~= 0 then refuse("insert " .. uri) end

  -- Ardour interpolates a new list linearly, which would sweep the port through the ramp between
  -- the points; in steps the port reads 0 up to change_at and 1 from there, and Ardour splits the
  -- cycle at the point, so the plug-in sees the change at that very sample.
  local automation, points = ARDOUR.LuaAPI.plugin_automation(proc, oversampling)
  if automation:isnil() then refuse("automation of port " .. oversampling) end
  automation:set_interpolation(Evoral.InterpolationStyle.Discrete)
  points:add(Temporal.timepos_t(0), 0, false, false)
  points:add(Temporal.timepos_t(change_at), 1, false, false)
  local control = proc:to_automatable():automation_control(
      Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, oversampling), false)
  if control:isnil() then refuse("control of port " .. oversampling) end
  control:set_automation_state(ARDOUR.AutoState.Play)
  report("automation", oversampling, automation:interpolation(), control:automation_state())
  for event in points:events():iter() do report("event", event.when:samples(), string.format("%g", event.value)) end
  settle()
  Session:save_state("", false, false, false, false, false)
else
  local samples, preset, out = tonumber(arg[4]), arg[5], arg[6]
  settle()
  local export = Session:simple_export()
  export:set_folder(Session:path() .. "export")
  export:set_name("offline")
  export:set_range(0, samples)
  if not export:set_preset(preset) then refuse("export preset " .. preset) end
  if not export:check_outputs() then refuse("master bus outputs to export") end
  if not export:run_export() then fail("export") end
  copy(Session:path() .. "export/offline.wav", out)
  report("exported", out)
end

close_session()
report("done", mode)
