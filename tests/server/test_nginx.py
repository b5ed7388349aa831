"""The README's recipe: two servers behind nginx on this machine. Both
serve, and stopping one loses no request."""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from support import MOMENT, Server, render, wait_for

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
RECIPE = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "marvolet-nginx.conf")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(NGINX, "needs nginx")
class Nginx(unittest.TestCase):
    def setUp(self):
        self.servers = [Server("--jobs", "1"), Server("--jobs", "1")]
        self.port = free_port()
        self.folder = tempfile.mkdtemp()
        with open(RECIPE) as f:
            recipe = f.read()
        recipe = recipe.replace("127.0.0.1:8081", f"127.0.0.1:{self.servers[0].port}")
        recipe = recipe.replace("127.0.0.1:8082", f"127.0.0.1:{self.servers[1].port}")
        recipe = recipe.replace("127.0.0.1:8088", f"127.0.0.1:{self.port}")
        recipe = recipe.replace("/var/cache/nginx/marvolet", f"{self.folder}/cache")
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log;
events {{ worker_connections 256; }}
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
        self.assertTrue(wait_for(self.listening))

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False

    def tearDown(self):
        self.nginx.terminate()
        self.nginx.wait(10)
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def post(self, connection, nick):
        connection.request("POST", "/cards", json.dumps({"nick": nick, "time": MOMENT}),
                           {"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, answer.getheader("X-Upstream"), answer.read()

    def test_both_serve_and_stopping_one_loses_nothing(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        upstreams = set()
        for i in range(20):
            status, upstream, body = self.post(c, f"n{i}")
            self.assertEqual(status, 200)
            upstreams.add(upstream)
        self.assertEqual(body, render("--time", MOMENT, "--nick", "n19"))
        self.assertEqual(upstreams, {f"127.0.0.1:{s.port}" for s in self.servers})

        # Clients keep posting before, during and after one server stops.
        statuses, done = [], threading.Event()
        def client(k):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            i = 0
            while not done.is_set():
                statuses.append(self.post(conn, f"c{k}-{i}")[0])
                i += 1
        clients = [threading.Thread(target=client, args=(k,)) for k in range(4)]
        for t in clients:
            t.start()
        time.sleep(0.5)
        before = len(statuses)
        self.assertEqual(self.servers[0].stop(), 0)
        time.sleep(0.5)
        done.set()
        for t in clients:
            t.join(60)
        self.assertGreater(before, 20)
        self.assertGreater(len(statuses), before + 20)
        self.assertEqual(set(statuses), {200})


if __name__ == "__main__":
    unittest.main()
