"""The server against requests a stranger may send: each is bounded and
answered, and the server goes on serving everyone else."""
import json
import signal
import socket
import subprocess
import unittest

from support import MOMENT, RENDER, Server

JSON = {"Content-Type": "application/json"}


def raw(port, data, timeout=10):
    """Sends bytes as they are; the whole answer until the server closes or
    the time is up."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    answer = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    except socket.timeout:
        pass
    s.close()
    return answer


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-pixels", "1048576", "--memory", "33554432")

    @classmethod
    def tearDownClass(cls):
        if cls.server.stop() != 0:
            raise AssertionError("the server did not exit 0")

    def post(self, record):
        return self.server.request("POST", "/cards", json.dumps(record).encode(), JSON)

    def test_a_card_past_the_servers_picture_bound_is_422_with_the_limit(self):
        for record in [{"fixed": True, "width": 16383, "height": 16383, "format": "bmp"},
                       {"fixed": True, "width": 1025, "height": 1024}]:
            with self.subTest(record=record):
                answer, body = self.post(record)
                self.assertEqual(answer.status, 422, body)
                self.assertIn("larger than the limit of 1048576 pixels", json.loads(body)["error"])
        answer, body = self.server.request(
            "GET", "/card.bmp?fixed=true&width=16383&height=16383&time=" + MOMENT)
        self.assertEqual(answer.status, 422, body)
        answer, _ = self.post({"fixed": True, "width": 1024, "height": 1024})
        self.assertEqual(answer.status, 200)

    def test_long_header_fields_are_refused_with_their_bound(self):
        for name in ["nick", "sign", "font"]:
            with self.subTest(field=name):
                answer, body = self.post({name: "a " * 100000 + "z"})
                self.assertEqual(answer.status, 400, body)
                self.assertEqual(json.loads(body)["error"],
                                 f"the field '{name}' is longer than 4096 characters")
        answer, _ = self.post({"nick": "n" * 4096, "width": 100})
        self.assertEqual(answer.status, 422)  # its one line is wider than the bound allows
        answer, _ = self.post({"nick": "n" * 4096, "fixed": True, "width": 400, "height": 100})
        self.assertEqual(answer.status, 200)


class MissingFaces(unittest.TestCase):
    def test_a_missing_face_is_reported_once_and_cut(self):
        server = Server()
        try:
            for end in ["y", "z", "y"]:
                answer, _ = server.request("POST", "/cards",
                                           json.dumps({"font": "a " * 2000 + end}), JSON)
                self.assertEqual(answer.status, 200)
        finally:
            server.process.send_signal(signal.SIGTERM)
            report = server.process.stderr.read()
            self.assertEqual(server.stop(), 0)
        # Names longer than any face's are known by their start: one report,
        # of a readable length.
        lines = [line for line in report.splitlines() if "no installed font" in line]
        self.assertEqual(len(lines), 1, report[:500])
        self.assertLess(len(lines[0]), 200)


class Options(unittest.TestCase):
    def test_the_drawing_threads_are_the_cores_the_process_is_given(self):
        process = subprocess.Popen(["taskset", "-c", "0", RENDER, "--serve", "127.0.0.1:0"],
                                   stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("with 1 drawing threads", process.stderr.readline())
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(30), 0)
            process.stderr.close()

    def test_memory_must_hold_the_largest_card(self):
        result = subprocess.run([RENDER, "--serve", "0", "--max-pixels", "1048576", "--memory",
                                 "1048576"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--memory must be at least 9 times --max-pixels", result.stderr)


if __name__ == "__main__":
    unittest.main()
