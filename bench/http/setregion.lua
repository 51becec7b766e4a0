-- (b) Signed setRegion requests, each changing its row: every wrk thread cycles through its own
-- file of bodies ($BODIES_DIR/bodies-<n>.txt). Answers other than status 0 are counted. With
-- $KEY_PREFIX set, each request carries an Idempotency-Key of its own (the prefix, the thread and a
-- counter), so that every one is a new key that runs; a replayed answer counts as a failure.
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
  n = 0
  failures = 0
  local key_prefix = os.getenv("KEY_PREFIX")
  if key_prefix ~= nil and key_prefix ~= "" then prefix = key_prefix .. "-" .. id .. "-" end
  headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
end

function request()
  i = i % #bodies + 1
  if prefix then
    n = n + 1
    headers["Idempotency-Key"] = prefix .. n
  end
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
