-- (b) Signed setRegion requests, each changing its row: every wrk thread cycles through its own
-- file of bodies ($BODIES_DIR/bodies-<n>.txt). Answers other than status 0 are counted.
local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  table.insert(threads, thread)
  next_id = next_id + 1
end

function init(args)
  bodies = {}
  for line in io.lines(os.getenv("BODIES_DIR") .. "/bodies-" .. id .. ".txt") do
    bodies[#bodies + 1] = line
  end
  i = 0
  failures = 0
  headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
end

function request()
  i = i % #bodies + 1
  return wrk.format("POST", nil, headers, bodies[i])
end

function response(status, hdrs, body)
  if status ~= 200 or not string.find(body, '"status":0', 1, true) then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("failures") end
  io.write(string.format("failed answers: %d\n", total))
end
