-- The overlay's geometry, free of the gre library so that it can be checked alone:
-- where a radar car lies on the 800x480 screen, its colour, the overtake warning
-- of one side, and the gap to the nearest car.
local M = {}

M.GREEN = 0xff00c000
M.YELLOW = 0xffffd000
M.RED = 0xffff0000

-- A car dx metres behind (the radar reports it negative) and dy to the side gives the
-- circle's centre and radius. Distances below one metre are held at one, so the
-- marker stays on the screen and bounded in size.
function M.marker(p, dx, dy)
  local d = math.max(math.abs(dx) + p.cam2radar, 1)
  local x = 400 + 400 * dy / d
  local y = 240 + p.offZabs + p.offZscaling * d + 1200 / d
  local r = math.min(math.max(400 / d, 6), 40)
  return x, y, r
end

-- The colour follows the closing speed.
function M.colour(p, vx)
  if vx >= p.colRedThrs then return M.RED end
  if vx >= p.colYelThrs then return M.YELLOW end
  return M.GREEN
end

-- A car close behind and far enough to the side is alongside: it no longer overtakes.
function M.alongside(p, car)
  local ax, ay = math.abs(car.dx), math.abs(car.dy)
  if ax >= p.ovtkDropMaxDist then return false end
  return math.deg(math.atan2(ay, ax)) > p.ovtkDropMinAngle
end

-- One side's cars (valid ones of its lane): the two smallest times to overtake with
-- their distances (0 when absent), and whether the smallest time of a car that is
-- not alongside is below the warning threshold.
function M.side(p, cars)
  local sorted = {}
  for _, c in ipairs(cars) do table.insert(sorted, c) end
  table.sort(sorted, function(a, b)
    if a.tto ~= b.tto then return a.tto < b.tto end
    return a.idx < b.idx
  end)
  local s = { tto1 = 0, tto2 = 0, drop1 = 0, drop2 = 0, warn = false }
  if sorted[1] then s.tto1, s.drop1 = sorted[1].tto, math.abs(sorted[1].dx) end
  if sorted[2] then s.tto2, s.drop2 = sorted[2].tto, math.abs(sorted[2].dx) end
  for _, c in ipairs(sorted) do
    if not M.alongside(p, c) then
      s.warn = c.tto < p.ovtkTTO
      break
    end
  end
  return s
end

-- The distance to the nearest valid car of cars[0] .. cars[3], or `none` when no car
-- is valid.
function M.gap(cars, none)
  local best = nil
  for i = 0, 3 do
    local c = cars[i]
    if c and c.valid ~= 0 then
      local d = math.abs(c.dx)
      if best == nil or d < best then best = d end
    end
  end
  if best == nil then return none end
  return best
end

return M
