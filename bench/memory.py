#!/usr/bin/env python3
"""The server's memory by drawing threads, one build beside another:

    bench/memory.py RENDER [OTHER_RENDER ...]

Each build is started at --jobs 1, 2, 4 and 8 and sent 2,000 fresh cards
over 8 connections; then its RSS (every page it maps, a font file mapped by
each thread counted each time), its PSS (what the kernel charges it, a
shared page divided among its sharers, /proc/PID/smaps_rollup) and the part
of that PSS which is its own memory rather than files (Pss_Anon) are read.
The builds are interleaved at each --jobs. Traffic goes to 127.0.0.1 only."""
import http.client
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import Server  # noqa: E402  (started and stopped as the hostile bench does)


def rollup(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        text = f.read()
    return {key: int(re.search(rf"^{key}:\s+(\d+)", text, re.M)[1]) / 1024
            for key in ("Rss", "Pss", "Pss_Anon")}


def cards(port, count, connections=8):
    def client(k):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for n in range(k, count, connections):
            record = {"nick": "张三", "message": f"周末一起去爬山吧！Let's meet at 8. {n}"}
            c.request("POST", "/cards", json.dumps(record), {"Content-Type": "application/json"})
            c.getresponse().read()
        c.close()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(connections)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return count / (time.time() - start)


def main():
    port = 18600
    print("| build | --jobs | RSS | PSS | PSS of its own memory (anonymous) | cards/s (8 connections, Python client) |")
    print("|---|---|---|---|---|---|")
    for jobs in (1, 2, 4, 8):
        for render in sys.argv[1:]:
            port += 1
            server = Server(render, port, "--jobs", str(jobs))
            rate = cards(port, 2000)
            m = rollup(server.process.pid)
            print(f"| {render} | {jobs} | {m['Rss']:.1f} MB | {m['Pss']:.1f} MB | "
                  f"{m['Pss_Anon']:.1f} MB | {rate:.0f} |")
            server.stop()


if __name__ == "__main__":
    main()
