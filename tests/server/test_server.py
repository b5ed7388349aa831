"""The card server driven by a real HTTP client: its answers against the
renderer's files, its errors, caching, multipart, limits and a stop with
requests in flight."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from support import JSON, MOMENT, RENDER, Server, ServerCase, render, wait_for

AVATAR = os.environ["MARVOLET_AVATAR"]


class Cards(ServerCase):
    ARGS = ("--max-body", "65536")

    def test_a_posted_record_is_the_renderers_file(self):
        with open(AVATAR, "rb") as f:
            avatar = base64.b64encode(f.read()).decode()
        cases = [
            ({"nick": "张三", "message": "你好 world\n第二行", "time": MOMENT},
             ["--nick", "张三", "--message", "你好 world\n第二行"], "image/png"),
            ({"width": 200, "fixed": True, "height": "$50", "time": MOMENT, "format": "bmp"},
             ["--width", "200", "--fixed", "--height", "$50", "--format", "bmp"], "image/bmp"),
            ({"scale": 2, "time": MOMENT, "avatar_data": avatar},
             ["--scale", "2", "--avatar", AVATAR], "image/png"),
        ]
        for record, args, media in cases:
            with self.subTest(record=record.get("nick", record.get("width"))):
                answer, body = self.post(record)
                self.assertEqual(answer.status, 200, body)
                self.assertEqual(answer.getheader("Content-Type"), media)
                self.assertEqual(int(answer.getheader("Content-Length")), len(body))
                self.assertEqual(body, render("--time", MOMENT, *args))
                self.assertTrue(int(answer.getheader("X-Card-Width")) > 0)

    def test_accept_chooses_the_format_and_the_field_wins(self):
        for accept, record, magic in [
            ("image/webp;q=0.9, */*;q=0.1", {}, b"RIFF"),
            ("image/jpeg", {}, b"\xff\xd8\xff"),
            ("image/jpeg", {"format": "png"}, b"\x89PNG"),
            ("*/*", {}, b"\x89PNG"),
        ]:
            answer, body = self.post(record, {**JSON, "Accept": accept})
            self.assertEqual(answer.status, 200)
            self.assertTrue(body.startswith(magic), (accept, body[:8]))

    def test_errors_are_json_with_the_renderers_message(self):
        cases = [
            ("POST", "/cards", b"{", JSON, 400, "not a JSON object"),
            ("POST", "/cards", b'{"colour": "red"}', JSON, 400, "unknown field 'colour'"),
            ("POST", "/cards", b'{"nick": "a", "nick": "b"}', JSON, 400, "names the field 'nick' twice"),
            ("POST", "/cards", b'{"width": "4x"}', JSON, 400, "'4x' is not a valid integer value."),
            ("POST", "/cards", b'{"avatar": "/etc/passwd"}', JSON, 400, "names a file on the server"),
            ("POST", "/cards", b'{"output": "/tmp/x.png"}', JSON, 400, "names a file on the server"),
            ("POST", "/cards", b'{"avatar_data": "!!"}', JSON, 400, "not base64"),
            ("POST", "/cards", b'{"avatar_data": "aGVsbG8gd29ybGQ="}', JSON, 422,
             "Bitmap image is not valid"),
            ("POST", "/cards", b'{"avatar_data": ""}', JSON, 422,
             "Bitmap image is not valid. (the avatar sent is empty)"),
            ("POST", "/cards", b'{"fixed": true, "width": 100000, "height": 100000}', JSON, 422,
             "Cannot create a picture of 100000 × 100000 pixels"),
            ("POST", "/cards", b"nick=x", {"Content-Type": "text/plain"}, 415, "application/json"),
            ("POST", "/cards", b"x" * 70000, JSON, 413, "larger than 65536 bytes"),
            ("GET", "/cards", None, {}, 405, "Use POST"),
            ("GET", "/nothing", None, {}, 404, "No such page"),
        ]
        for method, path, body, headers, status, words in cases:
            with self.subTest(body=body[:40] if body else path):
                answer, data = self.server.request(method, path, body, headers)
                self.assertEqual(answer.status, status, data)
                self.assertEqual(answer.getheader("Content-Type"), "application/json")
                self.assertIn(words, json.loads(data)["error"])

    def test_a_link_preview_has_a_strong_etag_and_304(self):
        query = "/card.png?nick=%E5%BC%A0+%E4%B8%89&message=a%26b&time=" + MOMENT
        answer, body = self.server.request("GET", query)
        self.assertEqual(answer.status, 200)
        self.assertEqual(body, render("--time", MOMENT, "--nick", "张 三", "--message", "a&b"))
        tag = answer.getheader("ETag")
        self.assertRegex(tag, r'^"[0-9a-f]{32}"$')
        self.assertIn("immutable", answer.getheader("Cache-Control"))
        again, same = self.server.request("GET", query)
        self.assertEqual((again.getheader("ETag"), same), (tag, body))
        cached, empty = self.server.request("GET", query, headers={"If-None-Match": tag})
        self.assertEqual((cached.status, empty), (304, b""))
        # Without a fixed moment the picture changes with the clock.
        fresh, _ = self.server.request("GET", "/card.webp?nick=x")
        self.assertEqual(fresh.getheader("Content-Type"), "image/webp")
        self.assertIsNone(fresh.getheader("ETag"))
        self.assertEqual(fresh.getheader("Cache-Control"), "no-store")

    def test_multipart_carries_the_record_and_the_avatar_apart(self):
        with open(AVATAR, "rb") as f:
            avatar = f.read()
        boundary = "----marvolet-test"
        record = json.dumps({"nick": "multi", "time": MOMENT}).encode()
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"card\"\r\n"
                f"Content-Type: application/json\r\n\r\n").encode() + record + (
                f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"avatar\"; "
                f"filename=\"a.bmp\"\r\nContent-Type: image/bmp\r\n\r\n").encode() + avatar + (
                f"\r\n--{boundary}--\r\n").encode()
        answer, data = self.server.request(
            "POST", "/cards", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        self.assertEqual(answer.status, 200, data)
        self.assertEqual(data, render("--time", MOMENT, "--nick", "multi", "--avatar", AVATAR))

    def test_health_and_metrics(self):
        answer, body = self.server.request("GET", "/healthz")
        self.assertEqual((answer.status, body), (200, b"ok\n"))
        self.post({"time": MOMENT})
        answer, body = self.server.request("GET", "/metrics")
        text = body.decode()
        for name in ("marvolet_requests_total{status=\"200\"}", "marvolet_cards_total",
                     "marvolet_request_duration_seconds_bucket{le=\"+Inf\"}",
                     "marvolet_requests_in_flight"):
            self.assertIn(name, text)

    def test_the_page_holds_the_windows_fields(self):
        answer, body = self.server.request("GET", "/")
        self.assertEqual(answer.status, 200)
        page = body.decode()
        for field in ('id="nick"', 'id="sign"', 'id="message"', 'id="font"', 'id="width"',
                      'id="height"', 'id="adaptive"', 'id="avatar"', "宽高自适应"):
            self.assertIn(field, page)
        self.assertNotIn("<!--DEFAULTS-->", page)
        self.assertNotIn("http://", page.replace("http://www.w3.org", ""))


class Avatars(unittest.TestCase):
    def test_avatars_are_read_only_beneath_their_folder(self):
        folder = tempfile.mkdtemp()
        try:
            shutil.copy(AVATAR, os.path.join(folder, "face.bmp"))
            os.symlink("/etc/passwd", os.path.join(folder, "out.bmp"))
            with Server("--avatars", folder) as server:
                def post(name):
                    return server.request("POST", "/cards", json.dumps(
                        {"avatar": name, "time": MOMENT}).encode(), JSON)
                answer, body = post("face.bmp")
                self.assertEqual(answer.status, 200)
                self.assertEqual(body, render("--time", MOMENT, "--avatar", AVATAR))
                for name, status in [("../etc/passwd", 400), ("/etc/passwd", 400),
                                     ("out.bmp", 400), ("missing.bmp", 422),
                                     ("face.bmp\u0000x", 400)]:
                    answer, body = post(name)
                    self.assertEqual(answer.status, status, (name, body))
                    # Files are named as the request named them, never by the server's paths.
                    self.assertNotIn(folder, json.loads(body)["error"])
                answer, body = post("missing.bmp")
                self.assertIn('Cannot open file "missing.bmp"', json.loads(body)["error"])
                # A changed avatar is a new picture: its link's tag changes.
                query = "/card.png?avatar=face.bmp&time=" + MOMENT
                tag = server.request("GET", query)[0].getheader("ETag")
                # And so does a thread's whose message names it.
                messages = urllib.parse.quote(json.dumps(
                    [{"nick": "a", "message": "x", "avatar": "face.bmp"},
                     {"nick": "b", "message": "y", "avatar_tile": "initial"}]))
                thread = f"/card.png?messages={messages}&time={MOMENT}"
                thread_tag = server.request("GET", thread)[0].getheader("ETag")
                self.assertIsNotNone(thread_tag)
                os.utime(os.path.join(folder, "face.bmp"), (1, 1))
                self.assertNotEqual(server.request("GET", query)[0].getheader("ETag"), tag)
                self.assertNotEqual(server.request("GET", thread)[0].getheader("ETag"), thread_tag)
                self.assertEqual(server.stop(), 0)
        finally:
            shutil.rmtree(folder)


class Stopping(unittest.TestCase):
    def test_sigterm_finishes_the_requests_in_flight(self):
        server = Server("--jobs", "1")
        long_message = "一段很长的消息 a long message " * 3000
        results = []

        def client():
            answer, body = server.request("POST", "/cards", json.dumps(
                {"message": long_message, "time": MOMENT}).encode(), JSON)
            results.append((answer.status, body[:4]))

        threads = [threading.Thread(target=client) for _ in range(6)]
        for t in threads:
            t.start()
        # Once every client's request has come (in flight beside the one asking, or done),
        # stop the server under them: one is drawn at a time, the others wait their turn.
        # A connection not yet taken when the server stops listening would be reset.
        def in_flight():
            text = server.request("GET", "/metrics")[1].decode()
            return int(re.search(r"^marvolet_requests_in_flight (\d+)$", text, re.M)[1]) - 1
        self.assertTrue(wait_for(lambda: in_flight() + len(results) >= 6))
        server.process.send_signal(signal.SIGTERM)
        for t in threads:
            t.join(60)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(len(results), 6)
        self.assertTrue(all(r == (200, b"\x89PNG") for r in results), results)


class SocketActivation(unittest.TestCase):
    def test_a_socket_handed_over_as_systemd_hands_it_is_served(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        port = listener.getsockname()[1]
        # As systemd starts a socket-activated service: the socket on
        # descriptor 3, LISTEN_PID and LISTEN_FDS naming it.
        process = subprocess.Popen(
            ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" --serve 127.0.0.1:1', RENDER],
            pass_fds=[3], preexec_fn=lambda: os.dup2(listener.fileno(), 3),
            stderr=subprocess.DEVNULL)
        listener.close()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/healthz")
            self.assertEqual(c.getresponse().read(), b"ok\n")
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
