#!/usr/bin/env python3
"""The card server under hostile clients, one build beside another:

    bench/hostile.py RENDER [OTHER_RENDER]

First threads: each attack on a fresh server (an entity at 2^62, entities
over long texts, a million empty messages, a long message, replies that
take seconds, a huge reply name), its answer, time and peak memory, and a
card asked beside it; then five-message threads at 2x on a fresh server
and on one that drew large pictures, interleaved. Then cards, for each
build: peak memory while three clients never read a 16383 x 16383
BMP (and while twelve never read the largest card the bound allows), the
time of a 200 KB font name and of a card beside it, the growth of 32
requests with 1 M-character fields, 1,000 connections trickling their heads
beside a normal client, and throughput at 8 connections (wrk, fresh cards),
the builds interleaved. Traffic goes to 127.0.0.1 only, bounded in count
and time."""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fresh-card.lua")


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{key}:\s+(\d+)", f.read(), re.M)[1]) // 1024


class Server:
    def __init__(self, render, port, *args):
        self.port = port
        self.process = subprocess.Popen([render, "--serve", f"127.0.0.1:{port}", *args],
                                        stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)

    def post(self, record, timeout=300):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        start = time.time()
        c.request("POST", "/cards", json.dumps(record), {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status, (time.time() - start) * 1000

    def rss(self):
        return status(self.process.pid, "VmRSS")

    def peak(self):
        return status(self.process.pid, "VmHWM")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:  # still drawing what it was sent
            self.process.kill()
            self.process.wait()


def unread(server, record, clients, seconds=6):
    body = json.dumps(record).encode()
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"POST /cards HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        socks.append(s)
    time.sleep(seconds)
    beside = server.post({"nick": "beside"})
    peak = server.peak()
    for s in socks:
        s.close()
    return peak, beside


def trickle(server, count=1000, seconds=14):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", server.port))
        socks.append(s)
    start, served, worst = time.time(), 0, 0.0
    while time.time() - start < seconds:
        for s in socks:
            try:
                s.send(b"G")
            except OSError:
                pass
        code, ms = server.post({"nick": "beside"}, timeout=10)
        served += code == 200
        worst = max(worst, ms)
        time.sleep(0.5)
    open_ = 0
    for s in socks:
        s.setblocking(False)
        try:
            open_ += s.recv(1) != b""
        except BlockingIOError:
            open_ += 1
        except OSError:
            pass
        s.close()
    return open_, served, worst


def trickle_many(render, port, addresses=66, each=250, seconds=45):
    """Heads trickled from many addresses, each under --max-per-address, re-opened
    when cut: the share of a fresh client's requests answered."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server(render, port)
    socks = {}

    def opened(key):
        s = socket.socket()
        s.setblocking(False)
        s.bind((f"127.0.2.{key[0] + 1}", 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return None
        return s

    for a in range(addresses):
        for i in range(each):
            socks[(a, i)] = opened((a, i))
    start, probes, answered, reopened = time.time(), 0, 0, 0
    while time.time() - start < seconds:
        for key, s in list(socks.items()):
            try:
                if s is None:
                    raise OSError
                s.send(b"G")
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                if s is not None:
                    s.close()
                socks[key] = opened(key)
                reopened += 1
        probes += 1
        code, _, _ = post_to(port, "/cards", json.dumps({"nick": "fresh"}), timeout=3)
        answered += code == 200
        time.sleep(0.5)
    for s in socks.values():
        if s is not None:
            s.close()
    server.stop()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return (f"{addresses * each:,} heads from {addresses} addresses for {seconds} s, "
            f"{reopened:,} re-opened: a fresh client answered {answered} of {probes}")


def wrk(port, seconds=8):
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "--latency", "-s", LUA,
                          f"http://127.0.0.1:{port}/cards", "--", "hostile", "1"],
                         capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)[1]
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)[1]
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)[1]
    return f"{float(rate):.0f} cards/s, p50 {p50}, p99 {p99}"


def post_to(port, path, body, timeout=120):
    """Status, milliseconds and the answer's first bytes, or None at the timeout."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    start = time.time()
    try:
        c.request("POST", path, body, {"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        return r.status, (time.time() - start) * 1000, data[:80]
    except (socket.timeout, OSError):
        return None, (time.time() - start) * 1000, b""


def attack(render, port, path, body, *args, timeout=120):
    """One attack on a fresh server: its answer and time, the server's peak
    memory, and a card asked beside it 0.3 s in."""
    server = Server(render, port, *args)
    idle = server.peak()
    result = {}
    t = threading.Thread(target=lambda: result.update(a=post_to(port, path, body, timeout)))
    t.start()
    time.sleep(0.3)
    beside = post_to(port, "/cards", json.dumps({"nick": "beside"}), timeout)
    t.join()
    peak = server.peak()
    server.stop()
    status, ms, _ = result["a"]
    return (f"{status or 'no answer'} in {ms:,.0f} ms, peak {peak} MB ({peak - idle:+} MB); "
            f"a card beside: {beside[0]} in {beside[1]:,.0f} ms")


def thread_attacks(render, port):
    sender = {"id": 1, "name": "A"}
    huge = {"type": "bold", "offset": 2 ** 62, "length": 2 ** 62}
    n = 65536
    text = "ab " * (n // 3) + "a" * (n % 3)
    cases = [
        ("an entity at 2^62 (/cards)", "/cards",
         {"messages": [{"message": "hi", "entities": [huge]}, {"message": "x"}]}),
        ("an entity at 2^62 (/generate)", "/generate",
         {"messages": [{"from": sender, "text": "hi", "entities": [huge]}]}),
        ("64 K characters, 10,000 nested bold entities", "/cards",
         {"messages": [{"message": text, "entities": [
             {"type": "bold", "offset": i, "length": n - 2 * i} for i in range(10000)]},
             {"message": "x"}]}),
        ("200 K characters, 100,000 bold entities", "/cards",
         {"messages": [{"message": "ab " * 66667, "entities": [
             {"type": "bold", "offset": 2 * i, "length": 2} for i in range(100000)]},
             {"message": "x"}]}),
        ("1,000,000 empty messages (4 MB)", "/cards", {"messages": [{}] * 1000000}),
        ("a 1.5 M-character message to /generate", "/generate",
         {"messages": [{"from": sender, "text": "word " * 300000}]}),
        ("200 messages with 65 K-character replies", "/cards",
         {"messages": [{"id": str(i % 2), "message": "hi",
                        "reply": {"nick": "r", "message": "word " * 13000}} for i in range(200)]}),
        ("an 8 MB reply name", "/cards",
         {"messages": [{"message": "x", "reply": {"nick": "n" * 8000000, "message": "y"}}]}),
    ]
    for name, path, body in cases:
        print(f"{name}: {attack(render, port, path, json.dumps(body).encode(), '--jobs', '2')}")


def wrk_thread(port, lua, seconds=5):
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "-s", lua,
                          f"http://127.0.0.1:{port}/generate.png", "--", "bench"],
                         capture_output=True, text=True).stdout
    return re.search(r"([\d.]+) req/s", out)[1]


def fresh_and_warm(builds, rounds=3):
    """Five-message threads at 2x, 8 connections, on two cores: a fresh
    server, then the same after four large pictures."""
    lua = os.path.join(os.path.dirname(os.path.abspath(__file__)), "thread.lua")
    scaled = "/tmp/marvolet-thread-2x.lua"
    with open(lua) as f, open(scaled, "w") as out:
        out.write(f.read().replace('"scale":1,', '"scale":2,'))
    for round_ in range(rounds):
        for n, render in enumerate(builds):
            port = 18500 + n
            process = subprocess.Popen(["taskset", "-c", "0,1", render, "--serve",
                                        f"127.0.0.1:{port}", "--jobs", "2"],
                                       stderr=subprocess.DEVNULL)
            time.sleep(0.7)
            fresh = wrk_thread(port, scaled)
            for _ in range(4):
                post_to(port, "/cards", json.dumps({"message": "large " * 30000, "width": 2000}))
            warm = wrk_thread(port, scaled)
            process.terminate()
            process.wait()
            print(f"round {round_ + 1}, {render}: fresh {fresh} threads/s, warm {warm}")


def main():
    builds = sys.argv[1:]
    for n, render in enumerate(builds):
        print(f"== threads, {render}")
        thread_attacks(render, 18350 + n)
    fresh_and_warm(builds)
    for n, render in enumerate(builds):
        print(f"== {render}")
        port = 18300 + n
        server = Server(render, port)
        print("idle:", server.rss(), "MB")
        peak, beside = unread(server, {"fixed": True, "width": 16383, "height": 16383,
                                       "format": "bmp"}, 3)
        print(f"3 unread 16383² BMPs: peak {peak} MB; a card beside: {beside[0]} in "
              f"{beside[1]:.1f} ms")
        server.stop()
        server = Server(render, port)
        peak, beside = unread(server, {"fixed": True, "width": 4096, "height": 4096,
                                       "format": "bmp"}, 12)
        print(f"12 unread 4096² BMPs: peak {peak} MB; a card beside: {beside[0]} in "
              f"{beside[1]:.1f} ms")
        result = {}
        t = threading.Thread(target=lambda: result.update(
            font=server.post({"font": "a " * 100000 + "z"}, timeout=300)))
        t.start()
        time.sleep(0.05)
        beside = server.post({"nick": "beside"}, timeout=300)
        t.join()
        print(f"200 KB font name: {result['font'][0]} in {result['font'][1]:.1f} ms; a card "
              f"beside: {beside[0]} in {beside[1]:.1f} ms")
        before, slow = server.rss(), 0
        for field in ["nick", "font"]:
            for i in range(16):
                try:
                    server.post({field: chr(0x4e00 + i) * 1000000}, timeout=20)
                except socket.timeout:
                    slow += 1
                    break  # a build this slow is left to finish; the next field is tried
        grown = server.rss() - before
        time.sleep(2)
        print(f"32 requests of 1 M-character fields: grew {grown} MB, "
              f"{server.rss() - before} MB after 2 s" +
              (f"; {slow} kinds cut short at 20 s a request" if slow else ""))
        if slow:  # what is still being drawn would slow what follows
            server.stop()
            server = Server(render, port)
        open_, served, worst = trickle(server)
        print(f"1,000 trickling heads: {open_} still open after 14 s; a normal client served "
              f"{served} times, slowest {worst:.1f} ms")
        server.stop()
        print(trickle_many(render, port))
    servers = [Server(render, 18400 + n) for n, render in enumerate(builds)]
    for round_ in range(3):
        for render, server in zip(builds, servers):
            print(f"round {round_ + 1}, {render}: {wrk(server.port)}")
    for server in servers:
        server.stop()


if __name__ == "__main__":
    main()
