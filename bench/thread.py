#!/usr/bin/env python3
"""Threads beside quote-api, in one run:

    bench/thread.py RENDER [OLD_RENDER] [--peer http://127.0.0.1:3111]

quote-api (../shared/peers/quote-api, started with its start.sh) and this
server, both pinned to two cores (taskset, --jobs 2), are sent the same
quote-api request for a thread of five messages from three senders with
bold, a link, code and one reply, its text fresh each time: one client in
turn (median and p99), then 8 connections (wrk, bench/thread.lua), the two
interleaved. Then single cards at 8 connections beside OLD_RENDER (today's
build), a thread of 100 messages against one message, one of 10,000, and the
server's PSS idle and under load. Traffic goes to 127.0.0.1 only."""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import Server  # noqa: E402  (started and stopped as the hostile bench does)

HERE = os.path.dirname(os.path.abspath(__file__))
CORES = "0,1"


def thread_body(n, messages=5):
    stamp = f"seq-{n:06d}"
    five = [
        {"from": {"id": 1, "name": "Alice"}, "avatar": True, "text": f"Did the release go out? {stamp}",
         "entities": [{"type": "bold", "offset": 8, "length": 7}]},
        {"from": {"id": 1, "name": "Alice"}, "avatar": True,
         "text": "The notes are at https://example.org/notes"},
        {"from": {"id": 2, "name": "Bob"}, "avatar": True, "text": "Yes: run make release then check",
         "entities": [{"type": "code", "offset": 9, "length": 12}, {"type": "url", "offset": 0, "length": 3}],
         "replyMessage": {"name": "Alice", "text": "Did the release go out?"}},
        {"from": {"id": 3, "name": "Carol"}, "avatar": True, "text": "周末一起去爬山吧！我们早上八点集合。"},
        {"from": {"id": 2, "name": "Bob"}, "avatar": True, "text": "See you there."},
    ]
    chosen = [dict(five[i % 5]) for i in range(messages)]
    chosen[0] = five[0]
    return json.dumps({"width": 512, "height": 768, "scale": 1,
                       "messages": chosen}).encode()


def sequential(port, count, messages=5, path="/generate.png?botToken=000000:offline"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    times = []
    for n in range(count):
        body = thread_body(int(time.time() * 1000) % 1000000 * 100 + n, messages)
        start = time.perf_counter()
        c.request("POST", path, body, {"Content-Type": "application/json"})
        answer = c.getresponse()
        answer.read()
        times.append((time.perf_counter() - start) * 1000)
        if answer.status != 200:
            raise RuntimeError(f"status {answer.status}")
    c.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1 if len(times) > 1 else 0]


def wrk(url, script, tag, seconds=10):
    out = subprocess.run(["taskset", "-c", "2-7" if os.cpu_count() > 2 else "0-1", "wrk", "-t2",
                          "-c8", f"-d{seconds}s", "-s", script, url, "--", tag],
                         capture_output=True, text=True).stdout
    line = out.strip().splitlines()[-1]
    rate = float(re.search(r"([\d.]+) req/s", line)[1])
    return rate, line


def pss(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M)[1]) / 1024


def pss_under_load(pid, url, script, tag):
    peak = [0.0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], pss(pid))
            time.sleep(0.2)
    t = threading.Thread(target=sample)
    t.start()
    rate, _ = wrk(url, script, tag, 10)
    done.set()
    t.join()
    return peak[0], rate


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--peer")]
    peer = "http://127.0.0.1:3111"
    for a in sys.argv[1:]:
        if a.startswith("--peer="):
            peer = a.split("=", 1)[1]
    render, old = args[0], (args[1] if len(args) > 1 else None)
    peer_port = int(peer.rsplit(":", 1)[1])
    peer_pid = None
    try:
        peer_pid = int(open(os.path.expanduser(
            "~/.cache/marvolet-peers/quote-api/server.pid")).read())
        subprocess.run(["taskset", "-acp", CORES, str(peer_pid)], capture_output=True)
    except OSError:
        print("quote-api is not running: start ../shared/peers/quote-api/start.sh")
        return 1
    ours = Server(render, 18700, "--jobs", "2")
    subprocess.run(["taskset", "-acp", CORES, str(ours.process.pid)], capture_output=True)
    sequential(18700, 20)
    sequential(peer_port, 2)
    idle = pss(ours.process.pid)
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores here, both servers on cores {CORES}\n")
    print("| measure | quote-api | Marvolet | ratio |\n|---|---|---|---|")
    ours_seq, peer_seq = [], []
    for _ in range(3):
        ours_seq.append(sequential(18700, 100))
        peer_seq.append(sequential(peer_port, 10))
    om = statistics.median(m for m, _ in ours_seq)
    pm = statistics.median(m for m, _ in peer_seq)
    op = max(p for _, p in ours_seq)
    pp = max(p for _, p in peer_seq)
    print(f"| five-message thread, one client: median | {pm:.1f} ms | {om:.2f} ms | {pm / om:.0f}× |")
    print(f"| the same: p99 | {pp:.1f} ms | {op:.2f} ms | |")
    script = os.path.join(HERE, "thread.lua")
    rates = {"ours": [], "peer": []}
    for round_ in range(2):
        rates["ours"].append(wrk(f"http://127.0.0.1:18700/generate.png", script, f"o{round_}")[0])
        rates["peer"].append(wrk(f"{peer}/generate.png?botToken=000000:offline", script,
                                 f"p{round_}")[0])
    orate, prate = statistics.median(rates["ours"]), statistics.median(rates["peer"])
    print(f"| five-message thread, 8 connections | {prate:.1f}/s | {orate:.0f}/s | {orate / prate:.0f}× |")
    one = statistics.median(sequential(18700, 50, 1)[0] for _ in range(3))
    hundred = statistics.median(sequential(18700, 5, 100)[0] for _ in range(3))
    print(f"| a thread of 100 messages against one | | {hundred:.1f} ms against {one:.2f} ms | {hundred / one:.0f}× |")
    c = http.client.HTTPConnection("127.0.0.1", 18700, timeout=600)
    big = json.dumps({"messages": [{"id": str(i % 3), "nick": "n", "message": f"m {i}"} for i in range(10000)]})
    start = time.perf_counter()
    c.request("POST", "/cards", big, {"Content-Type": "application/json"})
    answer = c.getresponse()
    answer.read()
    print(f"| a thread of 10,000 messages | | {answer.status} in {(time.perf_counter() - start) * 1000:.0f} ms, PSS after {pss(ours.process.pid):.1f} MB | |")
    loaded, _ = pss_under_load(ours.process.pid, "http://127.0.0.1:18700/generate.png", script, "m")
    peer_idle = pss(peer_pid)
    peer_loaded, _ = pss_under_load(peer_pid, f"{peer}/generate.png?botToken=000000:offline", script, "q")
    print(f"| PSS idle, under 8 connections | {peer_idle:.0f}, {peer_loaded:.0f} MB | {idle:.1f}, {loaded:.1f} MB | |")
    ours.stop()
    if old:
        card = os.path.join(HERE, "fresh-card.lua")
        results = {}
        for name, build in (("today", old), ("this", render), ("today", old), ("this", render)):
            server = subprocess.Popen(["taskset", "-c", CORES, build, "--serve", "127.0.0.1:18701",
                                       "--jobs", "2"], stderr=subprocess.DEVNULL)
            time.sleep(1)
            results.setdefault(name, []).append(wrk("http://127.0.0.1:18701/cards", card, name)[0])
            server.terminate()
            server.wait()
        t, n = statistics.median(results["today"]), statistics.median(results["this"])
        print(f"| single cards, 8 connections: the last main, this tree | | {t:.0f}/s, {n:.0f}/s | {n / t:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
