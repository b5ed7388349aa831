"""A fleet of four servers, each in a network namespace of its own on a
bridge made here, behind nginx with the README's configuration
(packaging/marvolet-nginx.conf). Under 8 connections of fresh cards for
60 s, one node is killed (kill -9, node and socket) and started again 5 s
later, every node is restarted in turn on its own socket, and one is
stalled (SIGSTOP) for 3 s. Counted by the client: every request answered,
none failed or wrong (each answer's size against its request's), p99; then
the nodes' /metrics summed against the client's count. Root and ip netns
are needed (skipped, exit 77, without them); traffic stays on the
namespaces' addresses, bounded in count and time."""
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import namespaces

HERE = os.path.dirname(os.path.abspath(__file__))
RENDER = os.path.abspath(os.environ.get("MARVOLET_RENDER", "marvolet-render"))
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
RECIPE = os.path.join(HERE, "..", "..", "packaging", "marvolet-nginx.conf")
NODES = 4
BRIDGE, NET = "mvlfleet0", "10.77.0"
SECONDS = float(os.environ.get("FLEET_SECONDS", "60"))
CONNECTIONS = 8
NGINX_PORT = 8188


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def skip(reason):
    print("skipped:", reason)
    sys.exit(77)


class Fleet:
    def __init__(self):
        self.folder = tempfile.mkdtemp()
        # nginx's workers (not root) keep the cache here.
        os.chmod(self.folder, 0o755)
        os.mkdir(os.path.join(self.folder, "cache"), 0o777)
        os.chmod(os.path.join(self.folder, "cache"), 0o777)
        self.nodes = {}
        namespaces.add_bridge(BRIDGE, NET)
        for i in range(1, NODES + 1):
            namespaces.add_host(BRIDGE, "mvlfleet", i, self.address(i))
            self.start(i)
        self.start_nginx()

    def address(self, i):
        return f"{NET}.{10 + i}"

    def start(self, i):
        node = subprocess.Popen(
            ["ip", "netns", "exec", f"mvlfleet{i}", sys.executable, os.path.join(HERE, "node.py"),
             RENDER, self.address(i), "8000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        assert node.stdout.readline().startswith("serving"), f"node {i} did not start"
        self.nodes[i] = node

    def command(self, i, word):
        node = self.nodes[i]
        node.stdin.write(word + "\n")
        node.stdin.flush()
        return node.stdout.readline()

    def kill(self, i):
        """The node and its socket gone at once, as a machine that dies."""
        os.killpg(self.nodes[i].pid, signal.SIGKILL)
        self.nodes[i].wait(10)

    def start_nginx(self):
        with open(RECIPE) as f:
            recipe = f.read()
        # The recipe's server lines, each with a node's address.
        lines = re.findall(r"^    server 127\.0\.0\.1:\d+( .*)$", recipe, re.M)
        servers = "".join(f"    server {self.address(i)}:8000{lines[0]}\n" for i in range(1, NODES + 1))
        recipe = re.sub(r"(upstream marvolet \{\n    least_conn;\n)(    server .*\n)+",
                        lambda m: m.group(1) + servers, recipe)
        recipe = recipe.replace("127.0.0.1:8088", f"127.0.0.1:{NGINX_PORT}")
        recipe = recipe.replace("/var/cache/nginx/marvolet", f"{self.folder}/cache")
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {self.folder}/body;
    proxy_temp_path {self.folder}/proxy;
    fastcgi_temp_path {self.folder}/fastcgi;
    uwsgi_temp_path {self.folder}/uwsgi;
    scgi_temp_path {self.folder}/scgi;
{recipe}
}}
""")
        self.nginx = subprocess.Popen([NGINX, "-p", self.folder, "-c", conf, "-g", "daemon off;"])
        for _ in range(100):
            try:
                http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=1).connect()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nginx did not start")

    def metric(self, name):
        total = 0
        for i in range(1, NODES + 1):
            c = http.client.HTTPConnection(self.address(i), 8000, timeout=10)
            c.request("GET", "/metrics")
            text = c.getresponse().read().decode()
            total += sum(float(v) for v in re.findall(rf"^{name}(?:{{[^}}]*}})? (\S+)$", text, re.M))
        return total

    def close(self):
        if hasattr(self, "nginx"):
            self.nginx.terminate()
            self.nginx.wait(10)
        for i, node in self.nodes.items():
            if node.poll() is None:
                node.stdin.close()
                try:
                    node.wait(30)
                except subprocess.TimeoutExpired:
                    os.killpg(node.pid, signal.SIGKILL)
        namespaces.remove(BRIDGE, "mvlfleet", NODES)
        shutil.rmtree(self.folder, ignore_errors=True)


def message(length, serial):
    # Its width is its length's: digits of one width, always six of them.
    return "W" * length + " " + f"{serial % 1000000:06d}"


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


class Client:
    """Connections posting fresh cards, each answer checked against the
    size its message's length gives."""

    def __init__(self, widths):
        self.widths = widths
        self.lock = threading.Lock()
        self.latencies, self.failures, self.retried = [], [], 0
        self.running = True
        self.threads = [threading.Thread(target=self.run, args=(k,)) for k in range(CONNECTIONS)]

    def run(self, k):
        c = http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=60)
        i = 0
        while self.running:
            i += 1
            length = 1 + (k * 7 + i) % len(self.widths)
            body = json.dumps({"nick": "fleet", "time": "2026-12-18T09:00:00",
                               "message": message(length, k * 100000 + i)})
            start = time.monotonic()
            try:
                c.request("POST", "/cards", body, {"Content-Type": "application/json"})
                answer = c.getresponse()
                data = answer.read()
                took = time.monotonic() - start
                fault = None
                if answer.status != 200:
                    fault = f"status {answer.status}"
                elif png_size(data)[0] != self.widths[length - 1]:
                    fault = f"width {png_size(data)[0]}, not {self.widths[length - 1]}"
                with self.lock:
                    self.latencies.append(took)
                    if fault:
                        self.failures.append(fault)
            except (OSError, http.client.HTTPException) as e:
                with self.lock:
                    self.failures.append(repr(e))
                c = http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=60)

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join(90)

    def count(self):
        with self.lock:
            return len(self.latencies), len(self.failures)


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else 0


def main():
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if not os.path.exists(NGINX):
        skip("needs nginx")
    if not namespaces.probe("mvlfleetprobe"):
        skip("ip netns is not available")
    fleet = Fleet()
    failed = False
    try:
        # The width each message length gives, from one node directly.
        widths = []
        direct = http.client.HTTPConnection(fleet.address(1), 8000, timeout=30)
        for length in range(1, 21):
            direct.request("POST", "/cards", json.dumps(
                {"nick": "fleet", "time": "2026-12-18T09:00:00", "message": message(length, 0)}),
                {"Content-Type": "application/json"})
            widths.append(png_size(direct.getresponse().read())[0])
        direct.close()

        client = Client(widths)
        client.start()
        phases = []

        def phase(name, action, settle):
            before = client.count()
            t = time.monotonic()
            action()
            time.sleep(settle)
            after = client.count()
            with client.lock:
                lat = client.latencies[before[0]:after[0]]
            phases.append((name, after[0] - before[0], after[1] - before[1], p99(lat),
                           time.monotonic() - t))

        unit = SECONDS / 60
        time.sleep(3 * unit)
        phase("kill -9 of a node, started again 5 s later",
              lambda: (fleet.kill(2), time.sleep(5), fleet.start(2)), 10 * unit)
        phase("rolling restart of every node",
              lambda: [fleet.command(i, "restart") for i in range(1, NODES + 1)], 5 * unit)
        phase("a node stalled (SIGSTOP) for 3 s",
              lambda: (fleet.command(3, "stop"), time.sleep(3), fleet.command(3, "cont")),
              10 * unit)
        client.stop()
        # Steady, between two quiet moments: the nodes' counts against the client's.
        cards_before = fleet.metric("marvolet_cards_total")
        steady = Client(widths)
        steady.start()
        time.sleep(max(5, 20 * unit))
        steady.stop()
        drawn = fleet.metric("marvolet_cards_total") - cards_before
        answered = steady.count()[0]
        client.failures += steady.failures

        total, failures = client.count()
        print(f"{total} requests, {failures} failed, p99 {p99(client.latencies) * 1000:.1f} ms")
        for name, n, f, q, took in phases:
            print(f"  {name}: {n} requests, {f} failed, p99 {q * 1000:.1f} ms, {took:.1f} s")
        print(f"  steady: the nodes drew {drawn:.0f} cards for the client's {answered} answers")
        if client.failures:
            print("failures:", client.failures[:10])
        failed = bool(client.failures) or total < 100 or drawn != answered

        # A card by its link is drawn once for the fleet.
        cards = fleet.metric("marvolet_cards_total")
        statuses = set()
        for _ in range(20):
            c = http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=30)
            c.request("GET", "/card.png?nick=popular&time=2026-12-18T09:00:00")
            answer = c.getresponse()
            answer.read()
            statuses.add((answer.status, answer.getheader("X-Cache")))
        link_draws = fleet.metric("marvolet_cards_total") - cards
        print(f"  a popular link asked 20 times: drawn {link_draws:.0f} time(s), {sorted(statuses)}")
        failed = failed or link_draws != 1
        if failed:
            with open(os.path.join(fleet.folder, "error.log")) as f:
                print(f.read()[-2000:])
    finally:
        fleet.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
