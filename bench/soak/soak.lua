-- The soak's route mix: every wrk thread cycles through its own file of signed requests
-- ($BODIES_DIR/bodies-<n>.txt, one "path<TAB>body" a line: setRegion, opClosureGame, opCard and
-- userInfo in turn, each settings change undoing the one before it a pass later). Answers other
-- than HTTP 200 with status 0 are counted as failed.
--
-- With TARGET_RPS set, each thread holds its share of that rate: a delay before each request,
-- corrected once a second from the rate the thread achieved (a fraction of a millisecond is
-- given as a whole one with that probability, since wrk's delays are whole milliseconds).
local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  table.insert(threads, thread)
  next_id = next_id + 1
end

function init(args)
  reqs = {}
  for line in io.lines(os.getenv("BODIES_DIR") .. "/bodies-" .. id .. ".txt") do
    local tab = string.find(line, "\t", 1, true)
    reqs[#reqs + 1] = wrk.format("POST", string.sub(line, 1, tab - 1),
      { ["Content-Type"] = "application/x-www-form-urlencoded" }, string.sub(line, tab + 1))
  end
  i = 0
  failures = 0
  answered = 0
  local total = tonumber(os.getenv("TARGET_RPS") or "0")
  target = total / tonumber(os.getenv("WRK_THREADS"))  -- this thread's share, per second
  pause = tonumber(os.getenv("START_DELAY_MS") or "0")  -- per request, per connection
  last_time = os.time()
  last_answered = 0
end

function request()
  i = i % #reqs + 1
  return reqs[i]
end

function delay()
  if target <= 0 then return 0 end
  local whole = math.floor(pause)
  if math.random() < pause - whole then whole = whole + 1 end
  return whole
end

function response(status, hdrs, body)
  answered = answered + 1
  if status ~= 200 or not string.find(body, '"status":0', 1, true) then
    failures = failures + 1
  end
  if target > 0 then
    local now = os.time()
    if now ~= last_time then
      local rate = (answered - last_answered) / (now - last_time)
      -- Too fast: wait longer; too slow: wait less (bounded steps against noise).
      local ratio = math.max(0.5, math.min(2.0, rate / target))
      pause = math.max(0, (pause + 0.05) * ratio - 0.05)
      last_time = now
      last_answered = answered
    end
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("failures") end
  io.write(string.format("failed answers: %d\n", total))
end
