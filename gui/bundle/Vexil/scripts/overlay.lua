-- The warning overlay: takes the program's feed (overlay parameters, system states,
-- the four radar cars of each burst and the 10 ms tick), places the car markers,
-- shows the overtake arrows and the state lines, and answers every update with
-- "overtake_wrn" on the program's channel.
local geo = require("geometry")

local params = {
  cam2radar = -0.0755, offZabs = 20, offZscaling = 0, colYelThrs = 10, colRedThrs = 20,
  ovtkTTO = 1, ovtkDropMaxDist = 10, ovtkDropMinAngle = 25, hideTempErrThrs = 65535, ovtkTOFFD = 10,
}
local cars = {}
for i = 0, 3 do cars[i] = { idx = i, dx = 0, dy = 0, vx = 0, tto = 0, lane = 0, valid = 0 } end
-- Whether a car changed since the last overlay update; the states last received.
local carsChanged = true
local lastStates = nil
-- Whether each side warns at the last update, and the ticks left for which its arrow
-- stays on after its warning ended.
local warning = { left = false, right = false }
local hold = { left = 0, right = 0 }
local flags = { left = 0, right = 0 }
local lastLines = nil

-- The meaning of each sensor state; the state lines prefix the sensor's name, the
-- alarm tiles show the meaning alone.
local RADAR = {
  [1] = "CAN interface 1 not in order",
  [2] = "no radar data",
  [3] = "radar data incomplete",
  [4] = "ego input problem",
  [5] = "over-temperature",
}
local CAMERA = {
  [1] = "no Ethernet link",
  [2] = "no control session, stream not stable",
  [3] = "camera model unknown",
  [5] = "video stream not stable",
  [6] = "over-temperature",
}
local RADAR_OVERTEMP, CAMERA_OVERTEMP = 5, 6
-- The gap bar's full scale, shown while no valid car is reported.
local GAP_FULL_SCALE = 100
local OVTK_FORMAT = "4f1 lTTO1 4f1 lTTO2 4f1 rTTO1 4f1 rTTO2 4f1 lDrop1 4f1 lDrop2 4f1 rDrop1 4f1 rDrop2 1u1 left 1u1 right"

local function channel()
  return gre.get_value("channel")
end

-- Drawing is paced: what the feed's events change on the screen is gathered and
-- applied at most at the application's frame rate (60 frames a second), so that a
-- radar burst every 10 ms costs no more frames than the display shows, and nothing
-- at all is set while nothing changes. update() and setAttrs() gather; the handlers
-- that end a group of events (the states, the overlay update, the 10 ms tick) call
-- schedule(), which applies what was gathered once a frame period has passed since
-- the last apply. The feed's tick comes every 10 ms, so nothing waits longer than
-- that beyond its frame period.
local FRAME_MS = 1000 / 60
local shown, shownAttrs = {}, {}     -- what is on the screen, or due at the next apply
local pending, pendingAttrs = {}, {} -- what the next apply sets
local lastApplied = nil

local function apply()
  lastApplied = gre.mstime(true)
  if next(pending) ~= nil then
    local values = pending
    pending = {}
    gre.set_data(values)
  end
  local attrs = pendingAttrs
  pendingAttrs = {}
  for name, a in pairs(attrs) do gre.set_control_attrs(name, a) end
end

local function schedule()
  if next(pending) == nil and next(pendingAttrs) == nil then return end
  if lastApplied == nil or gre.mstime(true) - lastApplied >= FRAME_MS then apply() end
end

-- Sets the variables (data keys) whose value changed.
local function update(values)
  for k, v in pairs(values) do
    if shown[k] ~= v then
      shown[k] = v
      pending[k] = v
    end
  end
end

-- Sets the attributes of a control that changed.
local function setAttrs(name, attrs)
  local s = shownAttrs[name]
  if s == nil then
    s = {}
    shownAttrs[name] = s
  end
  for k, v in pairs(attrs) do
    if s[k] ~= v then
      s[k] = v
      local p = pendingAttrs[name]
      if p == nil then
        p = {}
        pendingAttrs[name] = p
      end
      p[k] = v
    end
  end
end

local function log(text)
  gre.send_event_data("log", "1s0 text", { text = text }, channel())
end

function overlay_init(mapargs)
  gre.send_event("app_init", channel())
end

function overlay_parameters(mapargs)
  local d = mapargs.context_event_data
  -- The markers and the state lines follow the parameters from now on.
  carsChanged, lastStates = true, nil
  local values = {}
  for k, _ in pairs(params) do
    if d[k] ~= nil then
      params[k] = d[k]
      values[k] = d[k]
    end
  end
  -- The instrument slots: 0 shows the slot's instrument, any other value hides it.
  local left, right = d.gaugeL or 0, d.gaugeR or 0
  values.gaugeL, values.gaugeR = left, right
  values["instruments.speed.grd_hidden"] = left ~= 0 and 1 or 0
  values["instruments.gap.grd_hidden"] = right ~= 0 and 1 or 0
  update(values)
  schedule()
end

local function meaning(table, state)
  return table[state] or ("state " .. tostring(state))
end

-- A sensor's line; over-temperature is shown only from the threshold temperature on.
local function stateLine(name, table, state, overtemp, temp)
  if state == 0 then return nil end
  if state == overtemp and temp < params.hideTempErrThrs then return nil end
  return name .. ": " .. meaning(table, state)
end

-- A temperature as shown: "--" for the sensors' "no value" (-128).
local NO_TEMPERATURE = -128
local function degrees(t)
  if t == NO_TEMPERATURE then return "-- \194\176C" end
  return string.format("%d \194\176C", t)
end

-- The status strip: the temperatures, and one alarm per sensor showing its state's
-- meaning while the state is not 0 (alpha 0 otherwise).
local function statusStrip(radar, camera, radarTemp, camTemp)
  update({
    radarTempValue = radarTemp, radarTempText = degrees(radarTemp),
    camTempText = "Camera " .. degrees(camTemp),
    radarAlarmState = radar, radarAlarmText = radar ~= 0 and meaning(RADAR, radar) or "",
    radarAlarmAlpha = radar ~= 0 and 255 or 0,
    cameraAlarmState = camera, cameraAlarmText = camera ~= 0 and meaning(CAMERA, camera) or "",
    cameraAlarmAlpha = camera ~= 0 and 255 or 0,
  })
end

-- The program sends the states every 10 ms, mostly as they were: the same states
-- again are the same screen.
local STATE_FIELDS = { "ZRV_EgoVehSpeed", "ZRV_EgoYawRate", "cameraState", "radarState", "camTemp", "radarTemp",
                       "NUVIK_TESTMODE" }
local function sameStates(d)
  local same = lastStates ~= nil
  lastStates = lastStates or {}
  for _, k in ipairs(STATE_FIELDS) do
    if lastStates[k] ~= d[k] then
      lastStates[k] = d[k]
      same = false
    end
  end
  return same
end

function overlay_states(mapargs)
  local d = mapargs.context_event_data
  if sameStates(d) then return end
  local radar, camera = d.radarState or 0, d.cameraState or 0
  update({ egoSpeed = d.ZRV_EgoVehSpeed or 0, egoYawRate = d.ZRV_EgoYawRate or 0, cameraState = camera,
           radarState = radar, camTemp = d.camTemp or 0, radarTemp = d.radarTemp or 0,
           testMode = d.NUVIK_TESTMODE or 0 })
  statusStrip(radar, camera, d.radarTemp or 0, d.camTemp or 0)
  local lines = {}
  local r = stateLine("Radar", RADAR, radar, RADAR_OVERTEMP, d.radarTemp or 0)
  if r then table.insert(lines, r) end
  local c = stateLine("Camera", CAMERA, camera, CAMERA_OVERTEMP, d.camTemp or 0)
  if c then table.insert(lines, c) end
  if (d.NUVIK_TESTMODE or 0) ~= 0 then table.insert(lines, "TEST") end
  local joined = table.concat(lines, "|")
  if joined ~= lastLines then
    lastLines = joined
    update({ line0 = lines[1] or "", line1 = lines[2] or "", line2 = lines[3] or "" })
    log("radar state " .. radar .. ", camera state " .. camera .. ((d.NUVIK_TESTMODE or 0) ~= 0 and ", test" or ""))
  end
  schedule()
end

function overlay_car(mapargs)
  local d = mapargs.context_event_data
  local i = d.carIdx
  if i == nil or i < 0 or i > 3 then return end
  local c = cars[i]
  local dx, dy, vx, tto = d.carDX or 0, d.carDY or 0, d.carVX or 0, d.carTTO or 0
  local lane, valid = d.carLane or 0, d.carValid or 0
  if c.dx == dx and c.dy == dy and c.vx == vx and c.tto == tto and c.lane == lane and c.valid == valid then return end
  c.dx, c.dy, c.vx, c.tto, c.lane, c.valid = dx, dy, vx, tto, lane, valid
  carsChanged = true
  local p = "car" .. i .. "_"
  update({ [p .. "dx"] = c.dx, [p .. "dy"] = c.dy, [p .. "vx"] = c.vx, [p .. "tto"] = c.tto,
           [p .. "lane"] = c.lane, [p .. "valid"] = c.valid })
end

local function setFlag(side, warn)
  warning[side] = warn
  if warn then hold[side] = params.ovtkTOFFD end
  local on = (warn or hold[side] > 0) and 1 or 0
  if on ~= flags[side] then
    flags[side] = on
    update({ ["overlay.ovtk_" .. side .. ".grd_hidden"] = 1 - on })
    log("overtake " .. side .. (on == 1 and " on" or " off"))
  end
end

-- The overtake warnings of the cars as they were at the last update.
local lastSides = nil
local carsUpdate

function overlay_update(mapargs)
  if carsChanged or lastSides == nil then
    lastSides = carsUpdate()
    carsChanged = false
  end
  local l, r = lastSides[1], lastSides[2]
  setFlag("left", l.warn)
  setFlag("right", r.warn)
  gre.send_event_data("overtake_wrn", OVTK_FORMAT, {
    lTTO1 = l.tto1, lTTO2 = l.tto2, rTTO1 = r.tto1, rTTO2 = r.tto2,
    lDrop1 = l.drop1, lDrop2 = l.drop2, rDrop1 = r.drop1, rDrop2 = r.drop2,
    left = flags.left, right = flags.right }, channel())
  schedule()
end

-- The markers and the gap of the cars; the warnings of both sides.
carsUpdate = function()
  local left, right = {}, {}
  for i = 0, 3 do
    local c = cars[i]
    local name = "overlay.car" .. i
    if c.valid ~= 0 then
      local x, y, r = geo.marker(params, c.dx, c.dy)
      setAttrs(name, { x = math.floor(x - r + 0.5), y = math.floor(y - r + 0.5),
                       width = math.floor(2 * r + 0.5), height = math.floor(2 * r + 0.5), hidden = 0 })
      update({ ["car" .. i .. "_col"] = geo.colour(params, c.vx) })
      if c.lane == 1 then table.insert(left, c) elseif c.lane == 2 then table.insert(right, c) end
    else
      setAttrs(name, { hidden = 1 })
    end
  end
  update({ gap = geo.gap(cars, GAP_FULL_SCALE) })
  return { geo.side(params, left), geo.side(params, right) }
end

-- The arrows stay on for a number of ticks after their warning ended.
local SIDES = { "left", "right" }
function overlay_tick(mapargs)
  if hold.left == 0 and hold.right == 0 and next(pending) == nil and next(pendingAttrs) == nil then return end
  for _, side in ipairs(SIDES) do
    if not warning[side] and hold[side] > 0 then
      hold[side] = hold[side] - 1
      if hold[side] == 0 then setFlag(side, false) end
    end
  end
  schedule()
end
