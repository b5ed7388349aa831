-- wrk: POST the request bots send quote-api most: a PNG sticker on a
-- black bubble at scale 2, one message with a 64 x 64 data: photo, its text
-- fresh each request so that no answer comes from a cache. Arguments:
-- TAG PHOTO-BASE64-FILE
local count = 0
function setup(thread) count = count + 1; thread:set("id", count) end
function init(args)
  tag, n = args[1] or "x", 0
  local f = assert(io.open(args[2]))
  photo = f:read("*a"):gsub("%s", "")
  f:close()
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  local stamp = string.format("%s-%d-%06d", tag, id, n)
  local body = '{"type":"quote","format":"png","backgroundColor":"#000000","width":512,' ..
    '"height":768,"scale":2,"messages":[{"entities":[],"avatar":true,"from":{"id":1,' ..
    '"name":"Mo","photo":{"url":"data:image/png;base64,' .. photo .. '"}},' ..
    '"text":"A quote worth keeping ' .. stamp .. '","replyMessage":{}}]}'
  return wrk.format(nil, nil, nil, body)
end
function done(summary, latency)
  io.write(string.format("requests %d  errors %d  %.1f req/s  p50 %.2f ms  p99 %.2f ms\n", summary.requests,
    summary.errors.status + summary.errors.timeout + summary.errors.read + summary.errors.connect,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1e3, latency:percentile(99) / 1e3))
end
