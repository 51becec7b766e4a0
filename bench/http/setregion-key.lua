-- Signed setRegion requests as setregion.lua sends them, each with an Idempotency-Key of its own
-- ($KEY_PREFIX, the thread and a counter), so that every one is a new key that runs.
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
  prefix = os.getenv("KEY_PREFIX") .. "-" .. id .. "-"
  i = 0
  n = 0
  failures = 0
  headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
end

function request()
  i = i % #bodies + 1
  n = n + 1
  headers["Idempotency-Key"] = prefix .. n
  return wrk.format("POST", nil, headers, bodies[i])
end

function response(status, hdrs, body)
  if status ~= 200 or not string.find(body, '"status":0', 1, true) or hdrs["Idempotent-Replayed"] then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("failures") end
  io.write(string.format("failed answers: %d\n", total))
end
