-- Phase 1 of the Ardour round trip: an empty session, 48 kHz on the dummy backend, saved.
-- Usage: ardour7-lua create.lua SESSION_DIR SESSION_NAME
-- The test then writes the bass line into it as a source with a whole-file region, which Ardour's
-- Lua has no call for.
local dir, name = arg[1], arg[2]
if not (dir and name) then
  print("usage: create.lua SESSION_DIR SESSION_NAME")
  os.exit(2)
end

AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_buffer_size(4096)
AudioEngine:set_sample_rate(48000)
if not create_session(dir, name, 48000) then
  print("Q3\tfailed\tcreate_session")
  os.exit(1)
end
Session:save_state("", false, false, false, false, false)
close_session()
print("Q3\tcreated")
