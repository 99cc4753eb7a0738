-- wrk script: posts one fixed JSON body (the file named by PRODUCE_BODY) to the agricultural
-- route and prints the latency figures run.py reads.
local file = assert(io.open(os.getenv("PRODUCE_BODY"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
wrk.headers["Content-Type"] = "application/json"
file:close()

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("median_us %d\n", latency:percentile(50)))
  io.write(string.format("p90_us %d\n", latency:percentile(90)))
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("duration_us %d\n", summary.duration))
  io.write(string.format("errors %d\n", e.connect + e.read + e.write + e.timeout + e.status))
end
