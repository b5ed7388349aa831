-- wrk: POST a record whose message differs in every request, so that every
-- answer is a card drawn afresh. Arguments: TAG [SCALE]
local count = 0
function setup(thread) count = count + 1; thread:set("id", count) end
function init(args)
  tag, scale, n = args[1] or "x", args[2] or "1", 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  local text = string.format("周末一起去爬山吧！我们早上八点在公园门口集合，记得带水和午饭。Let's meet at 8 am. %s-%d-%06d", tag, id, n)
  return wrk.format(nil, nil, nil, '{"nick":"张三","scale":' .. scale .. ',"message":"' .. text .. '"}')
end
function done(summary, latency)
  io.write(string.format("requests %d  errors %d  %.1f req/s  p50 %.2f ms  p99 %.2f ms\n", summary.requests,
    summary.errors.status + summary.errors.timeout + summary.errors.read + summary.errors.connect,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1e3, latency:percentile(99) / 1e3))
end
