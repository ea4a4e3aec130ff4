-- wrk script of the soak run: a steady rate (each connection waits a fixed time between its
-- requests) and a tally of the answers, so that a wrong answer is seen, not only counted as
-- "non-2xx".
--
-- Arguments after "--": PAUSE_MS BODY_FILE CREDENTIAL [close]
--   PAUSE_MS    time each connection waits before its next request
--   BODY_FILE   the one good answer body (the upstream's, and the cache's while it is down)
--   CREDENTIAL  the API_KEY header
--   close       ask for "Connection: close": a new connection for every request
-- At the end it prints "soak-count", "soak-status" and "soak-odd" lines for run.sh.

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    pause = tonumber(args[1])
    local file = assert(io.open(args[2], "rb"))
    expected = file:read("*a")
    file:close()
    wrk.headers["API_KEY"] = args[3]
    if args[4] == "close" then
        wrk.headers["Connection"] = "close"
    end
    good = 0
    other = 0
    statuses = {}
    odd = {}
end

function delay()
    return pause
end

function response(status, headers, body)
    local key = tostring(status)
    statuses[key] = (statuses[key] or 0) + 1
    if status == 200 and body == expected then
        good = good + 1
        return
    end
    other = other + 1
    -- The first few odd answers, for the record; the count keeps going.
    if #odd < 10 then
        local text = string.gsub(string.sub(body or "", 1, 100), "[%c]", "?")
        table.insert(odd, status .. " " .. #(body or "") .. " bytes: " .. text)
    end
end

function done(summary, latency, requests)
    local total_good, total_other, by_status, all_odd = 0, 0, {}, {}
    for _, thread in ipairs(threads) do
        total_good = total_good + thread:get("good")
        total_other = total_other + thread:get("other")
        for status, count in pairs(thread:get("statuses")) do
            by_status[status] = (by_status[status] or 0) + count
        end
        for _, line in ipairs(thread:get("odd")) do
            table.insert(all_odd, line)
        end
    end
    local errors = summary.errors
    io.write(string.format("soak-count requests=%d good=%d other=%d connect=%d read=%d " ..
                           "write=%d timeout=%d seconds=%.1f p50_ms=%.2f p99_ms=%.2f " ..
                           "max_ms=%.2f\n",
        summary.requests, total_good, total_other, errors.connect, errors.read, errors.write,
        errors.timeout, summary.duration / 1e6, latency:percentile(50) / 1e3,
        latency:percentile(99) / 1e3, latency.max / 1e3))
    for status, count in pairs(by_status) do
        io.write(string.format("soak-status %s %d\n", status, count))
    end
    for _, line in ipairs(all_odd) do
        io.write("soak-odd " .. line .. "\n")
    end
end
