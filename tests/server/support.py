"""Starts marvolet-render --serve on a free port for the server's tests."""
import http.client
import json
import os
import re
import signal
import subprocess
import time
import unittest

RENDER = os.environ.get("MARVOLET_RENDER", "marvolet-render")
MOMENT = "2026-12-16T09:30:00"


class Server:
    def __init__(self, *args, env=None):
        self.process = subprocess.Popen(
            [RENDER, "--serve", "127.0.0.1:0", *args],
            stderr=subprocess.PIPE, env=env, text=True)
        line = self.process.stderr.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.process.kill()
            raise RuntimeError("the server did not start: " + line + self.process.stderr.read())
        self.port = int(match.group(1))

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        c = self.connection()
        c.request(method, path, body=body, headers=headers or {})
        answer = c.getresponse()
        data = answer.read()
        c.close()
        return answer, data

    def stop(self, timeout=30):
        """SIGTERM, then the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        finally:
            self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.stop()


def render(*args):
    """The renderer's own picture for the same card, as bytes."""
    out = subprocess.run([RENDER, *args, "-o", "-"], capture_output=True, check=True)
    return out.stdout


def wait_for(predicate, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


JSON = {"Content-Type": "application/json"}


class ServerCase(unittest.TestCase):
    """Tests of one server started for the class with ARGS, which must exit 0."""
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        if cls.server.stop() != 0:
            raise AssertionError("the server did not exit 0")

    def post(self, record, headers=JSON):
        return self.server.request("POST", "/cards", json.dumps(record).encode(), headers)
