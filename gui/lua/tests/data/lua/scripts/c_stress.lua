-- Handlers of the lock stress test: counters on the main loop, in asynchronous
-- actions and in two script threads (one waiting on a channel, one sleeping and
-- sending to its own application).
ticks_seen = 0
async_seen_n = 0
self_seen = 0
rx_seen = 0
self_sent = 0
stop_threads = false

function on_tick(ctx)
  ticks_seen = ticks_seen + 1
  gre.set_value("tick_value", ctx.context_event_data.n or -1)
end

function on_async_tick(ctx)
  os.usleep(200)
  async_seen_n = async_seen_n + 1
end

function on_self(ctx)
  self_seen = self_seen + 1
end

function start_stress_threads(channel)
  threads_done = 0
  gre.thread_create(function()
    while true do
      local ev = gre.receive_event(channel)
      if ev == nil or ev.name == "stop" then break end
      rx_seen = rx_seen + 1
    end
    threads_done = threads_done + 1
  end)
  gre.thread_create(function()
    while not stop_threads do
      os.usleep(2000)
      gre.send_event("stress.self")
      self_sent = self_sent + 1
    end
    threads_done = threads_done + 1
  end)
end
