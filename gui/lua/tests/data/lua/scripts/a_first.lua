-- Loaded first by name; requires the helper module before the helper's own turn.
local helper = require("b_helper")
load_order = load_order or {}
table.insert(load_order, "a_first")
first_helper_value = helper.value

function on_sync(ctx, legacy)
  last_ctx = ctx
  last_legacy = legacy
  sync_calls = (sync_calls or 0) + 1
end

function on_fail(ctx)
  error("deliberate failure")
end

function on_async(ctx)
  os.usleep(1000)
  async_done = ctx.context_event
  gre.set_value("async_seen", 1)
end

function ctx_dump(ctx)
  last_ctx = ctx
end

-- Sets speed twice; a watcher counts its notifications.
function on_changes(ctx)
  gre.set_value("watched", 1)
  gre.set_value("watched", 2)
  notes_during_script = notes
end

-- Runs the Lua text held in the variable "chunk" (tests drive the library with it).
function run_chunk(ctx)
  local code = gre.get_value("chunk")
  local f, err = loadstring(code)
  if not f then
    chunk_result = "compile: " .. err
    return
  end
  local ok, res = pcall(f)
  chunk_result = ok and res or ("error: " .. tostring(res))
end

-- A greio peer in another process: greet it, and log what it answers.
function on_peer(ctx)
  gre.send_event("app_init", gre.get_value("peerch"))
end

function on_reply(ctx)
  local d = ctx.context_event_data
  gre.log(0, "reply speed=" .. d.speed .. " label=" .. d.label)
end
