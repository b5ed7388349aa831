-- wrk: POST quote-api's request for a thread of five messages from three
-- senders (bold, a link, code, one reply), its text fresh each request so
-- that no answer comes from a cache. Arguments: TAG [MESSAGES]
local count = 0
function setup(thread) count = count + 1; thread:set("id", count) end
function init(args)
  tag, n = args[1] or "x", 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  local stamp = string.format("%s-%d-%06d", tag, id, n)
  local body = '{"width":512,"height":768,"scale":1,"messages":[' ..
    '{"from":{"id":1,"name":"Alice"},"avatar":true,"text":"Did the release go out? ' .. stamp .. '",' ..
      '"entities":[{"type":"bold","offset":8,"length":7}]},' ..
    '{"from":{"id":1,"name":"Alice"},"avatar":true,"text":"The notes are at https://example.org/notes"},' ..
    '{"from":{"id":2,"name":"Bob"},"avatar":true,"text":"Yes: run make release then check",' ..
      '"entities":[{"type":"code","offset":9,"length":12},{"type":"url","offset":0,"length":3}],' ..
      '"replyMessage":{"name":"Alice","text":"Did the release go out?"}},' ..
    '{"from":{"id":3,"name":"Carol"},"avatar":true,"text":"周末一起去爬山吧！我们早上八点集合。"},' ..
    '{"from":{"id":2,"name":"Bob"},"avatar":true,"text":"See you there."}]}'
  return wrk.format(nil, nil, nil, body)
end
function done(summary, latency)
  io.write(string.format("requests %d  errors %d  %.1f req/s  p50 %.2f ms  p99 %.2f ms\n", summary.requests,
    summary.errors.status + summary.errors.timeout + summary.errors.read + summary.errors.connect,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1e3, latency:percentile(99) / 1e3))
end
