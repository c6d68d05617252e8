-- Sends every feed event on to the test's channel with the payload the script got,
-- re-encoded in the event's own format, so that the test sees the feed as a script
-- of the application sees it.
local FORMATS = {
  overlayParameters = "4f1 cam2radar 4f1 offZabs 4f1 offZscaling 4f1 colYelThrs 4f1 colRedThrs 4f1 ovtkTTO "
    .. "4f1 ovtkDropMaxDist 4f1 ovtkDropMinAngle 2u1 hideTempErrThrs 1u1 ovtkTOFFD 1u1 ovtkPos 1u1 ovtkSize "
    .. "1u1 gaugeL 1u1 gaugeR 1u1 markerShape",
  sysStates = "4f1 ZRV_EgoVehSpeed 4f1 ZRV_EgoYawRate 4u1 cameraState 4u1 radarState 1s1 camTemp "
    .. "1s1 radarTemp 1u1 NUVIK_TESTMODE",
  updateCarData = "4f1 carDX 4f1 carDY 4f1 carVX 4f1 carTTO 4f1 carRTG 1u1 carIdx 1u1 carLane 1u1 carValid 1u1 OID",
}

local function echo()
  return gre.get_value("echo")
end

function echo_ready(mapargs)
  gre.send_event("ready", echo())
end

function echo_start(mapargs)
  gre.send_event("app_init", gre.get_value("channel"))
end

function echo_forward(mapargs)
  local name = mapargs.context_event
  local format = FORMATS[name]
  if format then
    gre.send_event_data(name, format, mapargs.context_event_data or {}, echo())
  else
    gre.send_event(name, echo())
  end
end
