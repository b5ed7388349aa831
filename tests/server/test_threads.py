"""Threads through POST /cards, and quote-api's own API on /generate.

The compatibility table holds quote-api 0.14.0's answers as it gives them;
with QUOTE_API_URL set (the peer running, ../shared/peers/quote-api) each
request is sent to it too and the two answers compared.
"""
import base64
import json
import os
import re
import signal
import http.server
import socket
import io
import struct
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

from PIL import Image

from support import JSON, MOMENT, RENDER, Server, ServerCase, render

AVATAR = os.environ.get("MARVOLET_AVATAR", "")


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    return struct.unpack(">II", data[16:24])


def face_png(width, height):
    """A small PNG of one colour, made by the renderer's own reader's peer, ImageMagick."""
    out = subprocess.run(["convert", "-size", f"{width}x{height}", "xc:#3080c0", "png:-"],
                         capture_output=True, check=True)
    return out.stdout


def tile(png):
    """The avatar tile's pixels of a card at 2x (quote-api's default scale)."""
    return Image.open(io.BytesIO(png)).convert("RGB").crop((10, 10, 104, 104)).tobytes()


def shape(value):
    """A JSON value's shape: its keys, and the kinds of its leaves."""
    if isinstance(value, dict):
        return {k: shape(v) for k, v in sorted(value.items())}
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    return type(value).__name__


class Threads(ServerCase):
    def test_a_thread_of_messages_is_one_picture(self):
        face = base64.b64encode(face_png(40, 80)).decode()
        thread = {"messages": [
            {"id": "1", "nick": "Alice", "message": "Did the release go out?", "avatar_data": face},
            {"id": "1", "nick": "Alice", "message": "bold and a link",
             "entities": [{"type": "bold", "offset": 0, "length": 4},
                          {"type": "text_link", "offset": 11, "length": 4,
                           "url": "https://example.org"}]},
            {"id": "2", "nick": "Bob", "avatar_tile": "initial", "message": "yes",
             "reply": {"nick": "Alice", "message": "Did the release go out?"}},
        ], "time": MOMENT}
        answer, data = self.post(thread)
        self.assertEqual(answer.status, 200, data)
        self.assertEqual(answer.getheader("Content-Type"), "image/png")
        width, height = png_size(data)
        self.assertEqual(answer.getheader("X-Card-Height"), str(height))
        self.assertGreater(height, 2 * 62)

    def test_one_message_is_the_card(self):
        answer, data = self.post({"messages": [{"nick": "XXXX", "message": "hello"}],
                                  "time": MOMENT})
        self.assertEqual(answer.status, 200, data)
        self.assertEqual(data, render("--nick", "XXXX", "--sign", "", "--message", "hello",
                                      "--time", MOMENT))

    def test_bad_threads_are_refused_with_their_messages(self):
        cases = [
            ({"messages": [{"message": "hi", "entities": [
                {"type": "bold", "offset": 1, "length": 5}]}]},
             "message 1, entity 1 (bold): it ends at 6, past the text's 2 UTF-16 code units"),
            ({"messages": [{"message": "hi", "entities": [
                {"type": "blink", "offset": 0, "length": 1}]}]},
             "message 1, entity 1: unknown type 'blink'"),
            ({"messages": []}, "'messages' is empty"),
            ({"messages": "hi"}, "the field 'messages' is not a list"),
            ({"messages": [{"message": "x", "avatar": "a.png"}]}, "names a file on the server"),
            ({"messages": [{"message": "x", "avatar_data": "!!"}]}, "is not base64"),
        ]
        for body, says in cases:
            with self.subTest(body=body):
                answer, data = self.post(body)
                self.assertEqual(answer.status, 400, data)
                self.assertIn(says, json.loads(data)["error"])

    def test_a_long_thread_is_refused_by_the_picture_bound(self):
        messages = [{"id": str(i % 2), "nick": "n", "message": "word " * 2000}
                    for i in range(1000)]
        start = time.monotonic()
        answer, data = self.post({"messages": messages})
        self.assertEqual(answer.status, 422, data)
        self.assertIn("larger than the limit", json.loads(data)["error"])
        # Refused as soon as its height passes the bound, before the rest is laid out.
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(self.server.request("GET", "/healthz")[0].status, 200)


# quote-api's answers, as it gives them: status, media type, the JSON's
# shape (and an error's word where it is one of its own), the picture's
# headers.
M = {"from": {"id": 1, "name": "Alice"}, "text": "hi", "avatar": True}
COMPAT = [
    ("/generate", b"", 400, "application/json", "messages_empty"),
    ("/generate", b"not json", 400, "text/plain", None),
    ("/generate", b"{}", 400, "application/json", "messages_empty"),
    ("/generate", json.dumps({"messages": []}).encode(), 400, "application/json", "messages_empty"),
    ("/generate", json.dumps({"messages": [None]}).encode(), 400, "application/json",
     "empty_messages"),
    ("/generate", json.dumps({"messages": [{"text": "hi"}]}).encode(), 500, "application/json",
     None),
    ("/generate", json.dumps({"messages": [M]}).encode(), 200, "application/json", None),
    ("/generate", json.dumps({"type": "quote", "messages": [M]}).encode(), 200,
     "application/json", None),
    ("/generate.png", json.dumps({"messages": [M]}).encode(), 200, "image/png", None),
    ("/generate.webp", json.dumps({"messages": [M]}).encode(), 200, "image/webp", None),
    ("/generate.webp", json.dumps({"type": "quote", "messages": [M]}).encode(), 200,
     "image/webp", None),
    ("/generate", json.dumps({"messages": [{"from": {"id": 1, "name": "A"}, "text": "hi",
                                            "entities": [{"type": "bold", "offset": 1,
                                                          "length": 9}]}]}).encode(),
     500, "application/json", None),
    ("/generate", json.dumps({"messages": [{"from": {"id": 1, "name": "A"}, "text": "hi",
                                            "entities": [{"type": "blink", "offset": 0,
                                                          "length": 1}]}]}).encode(),
     200, "application/json", None),
    ("/generate", json.dumps({"messages": [
        {"from": {"id": 2, "first_name": "Bo", "last_name": "B"}, "text": "yes",
         "replyMessage": {"name": "Alice", "text": "hi"}}]}).encode(),
     200, "application/json", None),
]

OK_SHAPE = {"ok": "bool", "result": {"height": "number", "image": "str", "width": "number"}}
ERROR_SHAPE = {"error": {"code": "number", "message": "str"}, "ok": "bool"}


def call(base, path, body):
    request = urllib.request.Request(base + path + "?botToken=000000:offline", data=body,
                                     method="POST", headers=JSON)
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def summary(status, headers, data):
    media = (headers.get("Content-Type") or "").split(";")[0]
    summary = {"status": status, "media": media}
    if media == "application/json":
        value = json.loads(data)
        summary["shape"] = shape(value)
        if not value.get("ok", True) and status == 400:
            summary["word"] = value["error"]["message"]
    for name in ("quote-type",):
        if headers.get(name):
            summary[name] = headers.get(name)
    for name in ("quote-width", "quote-height"):
        if headers.get(name):
            summary[name] = "number"
    return summary


class QuoteApi(ServerCase):
    def base(self):
        return f"http://127.0.0.1:{self.server.port}"

    def test_answers_as_quote_api_does(self):
        peer = os.environ.get("QUOTE_API_URL")
        for path, body, status, media, word in COMPAT:
            with self.subTest(path=path, body=body[:60]):
                got = summary(*call(self.base(), path, body))
                self.assertEqual(got["status"], status)
                self.assertEqual(got["media"], media)
                if media == "application/json":
                    expected = ERROR_SHAPE
                    if status == 200:
                        result = dict(OK_SHAPE["result"])
                        if b'"quote"' in body:
                            result["type"] = "str"
                        expected = {"ok": "bool", "result": result}
                    self.assertEqual(got["shape"], expected)
                if word:
                    self.assertEqual(got["word"], word)
                if media.startswith("image/"):
                    self.assertEqual(got["quote-type"], "quote" if b'"quote"' in body else "png")
                    self.assertEqual(got["quote-width"], "number")
                if peer:
                    self.assertEqual(got, summary(*call(peer, path, body)))

    def test_pictures_are_what_they_say(self):
        status, headers, data = call(self.base(), "/generate.png", json.dumps({"messages": [M]}).encode())
        self.assertEqual((int(headers["quote-width"]), int(headers["quote-height"])),
                         png_size(data))
        status, headers, data = call(self.base(), "/generate.webp", json.dumps({"messages": [M]}).encode())
        self.assertEqual(data[:4] + data[8:12], b"RIFFWEBP")
        # A sticker fits 512 x 512 with its outside transparent.
        status, headers, data = call(self.base(), "/generate", json.dumps(
            {"type": "quote", "format": "png", "messages": [M]}).encode())
        result = json.loads(data)["result"]
        image = base64.b64decode(result["image"])
        self.assertEqual(max(png_size(image)), 512)
        self.assertEqual(png_size(image), (result["width"], result["height"]))
        self.assertEqual(image[25], 6)  # RGBA

    def test_every_refusal_on_its_routes_has_quote_apis_shape(self):
        def refused(server, body, content_type, path="/generate"):
            request = urllib.request.Request(f"http://127.0.0.1:{server.port}{path}", data=body,
                                             method="POST", headers={"Content-Type": content_type})
            try:
                urllib.request.urlopen(request, timeout=30)
            except urllib.error.HTTPError as e:
                return e.code, e.headers.get("Content-Type"), json.loads(e.read())
            self.fail("answered 200")

        with Server("--max-body", "2048") as server:
            body = json.dumps({"messages": [M]}).encode()
            for got, status in ((refused(server, body, "text/plain"), 415),
                                (refused(server, b" " * 4096 + body, "application/json"), 413),
                                (refused(server, body, "text/plain", "/generate.png"), 415)):
                with self.subTest(status=status):
                    self.assertEqual(got[0], status)
                    self.assertTrue(got[1].startswith("application/json"))
                    self.assertEqual(shape(got[2]), ERROR_SHAPE)
                    self.assertEqual(got[2]["error"]["code"], status)
            # Our own routes keep their shape.
            self.assertEqual(refused(server, body, "text/plain", "/cards")[2].keys(), {"error"})

    def test_a_routes_format_is_its_pictures(self):
        # The body's format does not change what a route's name and label say.
        for path, fmt, media, magic in (("/generate.webp", "png", "image/webp", b"RIFF"),
                                        ("/generate.png", "webp", "image/png", b"\x89PNG")):
            with self.subTest(path=path):
                status, headers, data = call(self.base(), path, json.dumps(
                    {"type": "quote", "format": fmt, "messages": [M]}).encode())
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], media)
                self.assertEqual(data[:4], magic)

    def test_only_quote_apis_own_types_reach_the_type_header(self):
        for asked, word in (("quote", "quote"), ("image", "image"), ("stories", "stories"),
                            ("quote\r\nX-Forged: 1", "png"), ("quote\0tail", "png"),
                            ("x" * 300_000, "png"), ("", "png")):
            with self.subTest(asked=asked[:20]):
                status, headers, data = call(self.base(), "/generate.png", json.dumps(
                    {"type": asked, "messages": [M]}).encode())
                self.assertEqual(status, 200, data[:200])
                self.assertEqual(headers["quote-type"], word)
                self.assertIsNone(headers["X-Forged"])

    def test_a_photo_in_the_request_is_its_senders_tile(self):
        face = "data:image/png;base64," + base64.b64encode(face_png(47, 47)).decode()
        with_photo = dict(M, **{"from": {"id": 1, "name": "Alice", "photo": {"url": face}}})
        without = tile(call(self.base(), "/generate.png", json.dumps({"messages": [M]}).encode())[2])
        photo = tile(call(self.base(), "/generate.png",
                          json.dumps({"messages": [with_photo]}).encode())[2])
        self.assertNotEqual(without, photo)
        # An address elsewhere is not fetched: the sender keeps the initial's tile.
        elsewhere = dict(M, **{"from": {"id": 1, "name": "Alice",
                                        "photo": {"url": "http://127.0.0.1:9/face.png"}}})
        self.assertEqual(tile(call(self.base(), "/generate.png",
                                   json.dumps({"messages": [elsewhere]}).encode())[2]), without)


def luminance(rgb):
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = rgb[:3]
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


class QuoteApiMeanings(ServerCase):
    """What quote-api's fields mean, drawn in the card's look."""

    def sticker(self, **fields):
        body = dict({"type": "quote", "format": "png", "messages": [M]}, **fields)
        status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate",
                                     json.dumps(body).encode())
        self.assertEqual(status, 200, data[:200])
        result = json.loads(data)["result"]
        return Image.open(io.BytesIO(base64.b64decode(result["image"]))).convert("RGBA")

    def test_the_background_is_the_bubbles_and_its_text_reads_on_it(self):
        seen = set()
        for colour in ("#000000", "#FFFFFF", "#CCFFFF", "#FF9999", "#777777", "teal",
                       "#111/#444", "//#292232", ""):
            with self.subTest(colour=colour):
                picture = self.sticker(backgroundColor=colour,
                                       messages=[dict(M, text="WWWW MMMM WWWW")])
                self.assertEqual(max(picture.size), 512)
                # The bubble's colour where the text's line starts, left of it.
                width, height = picture.size
                body = picture.getpixel((width - 12, height // 2 - 20))
                self.assertEqual(body[3], 255)
                seen.add(body[:3])
                inks = [picture.getpixel((x, y)) for y in range(0, height // 2)
                        for x in range(width // 3, width - 20, 2)]
                self.assertGreaterEqual(max(contrast(p, body) for p in inks if p[3] == 255), 4.5)
        self.assertGreaterEqual(len(seen), 8)

    def test_the_same_request_is_the_same_sticker_with_no_moment_on_it(self):
        first = self.sticker().tobytes()
        time.sleep(1.1)
        self.assertEqual(self.sticker().tobytes(), first)

    def test_a_message_without_avatar_has_no_tile(self):
        shown = self.sticker(messages=[dict(M, text="a longer line of text here")])
        bare = self.sticker(messages=[dict(M, avatar=False, text="a longer line of text here")])
        # Sender 1's initial tile is of this colour; nothing else is.
        def tile_pixels(picture):
            return sum(1 for p in picture.getdata() if p[:3] == (0xE0, 0x8F, 0x3C))
        self.assertGreater(tile_pixels(shown), 1000)
        self.assertEqual(tile_pixels(bare), 0)

    def test_ext_in_the_body_answers_the_pictures_own_bytes(self):
        for ext, magic in (("png", b"\x89PNG"), ("webp", b"RIFF")):
            with self.subTest(ext=ext):
                status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate",
                                             json.dumps({"ext": ext, "messages": [M]}).encode())
                self.assertEqual(status, 200)
                self.assertEqual(data[:4], magic)
                self.assertEqual(headers["Content-Type"], f"image/{ext}")
                self.assertEqual(headers["quote-type"], "png")

    def test_image_and_stories_are_the_quote_on_a_wallpaper(self):
        def picture(**fields):
            status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate",
                                         json.dumps(dict({"messages": [M]}, **fields)).encode())
            self.assertEqual(status, 200, data[:200])
            return Image.open(io.BytesIO(base64.b64decode(json.loads(data)["result"]["image"])))
        plain = picture(scale=2)
        image = picture(type="image", scale=2)
        self.assertEqual(image.size, (plain.width + 190, plain.height + 150))
        stories = picture(type="stories").convert("RGBA")
        self.assertEqual(stories.size, (720, 1280))
        # Opaque everywhere: the wallpaper under the quote and its shadow.
        self.assertEqual(stories.getextrema()[3], (255, 255))

    def test_media_and_voice_are_drawn_and_file_ids_refused_by_name(self):
        picture = io.BytesIO()
        Image.new("RGB", (90, 60), (250, 200, 0)).save(picture, "PNG")
        url = "data:image/png;base64," + base64.b64encode(picture.getvalue()).decode()
        with_media = self.sticker(messages=[dict(M, media={"url": url})])
        yellow = sum(1 for p in with_media.getdata() if p[:3] == (250, 200, 0))
        self.assertGreater(yellow, 512 * 512 // 20)
        voice = self.sticker(messages=[dict(M, text="", voice={"waveform": [0, 31] * 20})])
        self.assertEqual(max(voice.size), 512)
        status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate",
                                     json.dumps({"messages": [dict(M, media=[{"file_id": "AgAD"}])]}).encode())
        self.assertEqual(status, 400)
        self.assertIn("file_id", json.loads(data)["error"]["message"])

    def test_media_past_the_decode_bounds_is_left_out_and_counted(self):
        bomb = "data:image/png;base64," + base64.b64encode(png_claiming(30000, 30000)).decode()
        started = time.monotonic()
        status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate",
                                     json.dumps({"messages": [dict(M, media={"url": bomb})]}).encode())
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(status, 200, data[:200])
        self.assertEqual(headers["X-Unread-Photos"], "1")

    def test_scales_past_four_are_drawn_not_capped(self):
        def size(scale):
            status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate.png",
                                         json.dumps({"scale": scale, "messages": [M]}).encode())
            self.assertEqual(status, 200)
            return png_size(data)
        two, ten = size(2), size(10)
        self.assertEqual(ten, (two[0] * 5, two[1] * 5))


def png_claiming(width, height):
    """A PNG whose header claims a size its few rows do not hold."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    rows = zlib.compress(b"\0" + b"\x80" * 64)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", rows) + chunk(b"IEND", b""))


class UnreadPhotos(ServerCase):
    def test_a_photo_that_cannot_be_read_is_its_senders_initial(self):
        base = f"http://127.0.0.1:{self.server.port}"
        good = "data:image/png;base64," + base64.b64encode(face_png(47, 47)).decode()
        initial = tile(call(base, "/generate.png", json.dumps({"messages": [M]}).encode())[2])
        bad = {"a bomb": "data:image/png;base64," + base64.b64encode(png_claiming(30000, 30000)).decode(),
               "not base64": "data:image/png;base64,@@@@",
               "not a picture": "data:text/plain;base64," + base64.b64encode(b"hello").decode()}
        for name, url in bad.items():
            for second in (None, good):  # alone (the card) and in a thread of two senders
                with self.subTest(photo=name, thread=bool(second)):
                    messages = [dict(M, **{"from": {"id": 1, "name": "Alice", "photo": {"url": url}}})]
                    if second:
                        messages.append(dict(M, **{"from": {"id": 2, "name": "Bo",
                                                            "photo": {"url": second}}}))
                    status, headers, data = call(base, "/generate.png",
                                                 json.dumps({"messages": messages}).encode())
                    self.assertEqual(status, 200, data[:300])
                    self.assertEqual(headers["X-Unread-Photos"], "1")
                    self.assertEqual(tile(data), initial)
        status, headers, data = call(base, "/generate.png", json.dumps(
            {"messages": [dict(M, **{"from": {"id": 1, "name": "Alice", "photo": {"url": good}}})]}).encode())
        self.assertIsNone(headers["X-Unread-Photos"])
        answer, metrics = self.server.request("GET", "/metrics")
        self.assertIn(b"marvolet_unread_photos_total 6\n", metrics)

    def test_one_descriptor_for_each_distinct_avatar(self):
        face = base64.b64encode(face_png(47, 47)).decode()
        pid = self.server.process.pid
        before = len(os.listdir(f"/proc/{pid}/fd"))
        same = [{"id": str(i % 2), "message": "x", "avatar_data": face} for i in range(1000)]
        answer, data = self.post({"messages": same})
        self.assertEqual(answer.status, 200, data[:200])
        many = [{"id": str(i), "message": "x", "avatar_data": base64.b64encode(
            face_png(40 + i % 8, 40 + i // 8)).decode()} for i in range(65)]
        answer, data = self.post({"messages": many})
        self.assertEqual(answer.status, 413, data[:200])
        self.assertIn("more than 64 different avatars", json.loads(data)["error"])
        self.assertLessEqual(len(os.listdir(f"/proc/{pid}/fd")), before + 1)

    def test_a_request_of_many_avatars_leaves_descriptors_for_others(self):
        # 400 descriptors, of which the server keeps 352 for its own and for
        # the 64 avatars one request may hold: the rest are connections.
        process = subprocess.Popen(["prlimit", "--nofile=400:400", RENDER, "--serve", "127.0.0.1:0",
                                    "--jobs", "1"], stderr=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r":(\d+)/", process.stderr.readline()).group(1))
            base = f"http://127.0.0.1:{port}"
            many = {"messages": [{"id": str(i), "message": "x", "avatar_data": base64.b64encode(
                face_png(40 + i % 8, 40 + i // 8)).decode()} for i in range(64)]}
            held = [socket.create_connection(("127.0.0.1", port)) for _ in range(40)]
            answers = []
            for _ in range(3):
                request = urllib.request.Request(base + "/cards", data=json.dumps(many).encode(),
                                                 headers=JSON)
                with urllib.request.urlopen(request, timeout=30) as answer:
                    answers.append(answer.status)
                with urllib.request.urlopen(base + "/healthz", timeout=5) as answer:
                    answers.append(answer.status)
            self.assertEqual(answers, [200] * 6)
            for s in held:
                s.close()
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(30), 0)
            process.stderr.close()

    def test_a_bad_avatar_is_named_by_the_requests_own_field(self):
        answer, data = self.post({"messages": [{"message": "hi", "avatar_data": "@@"}]})
        self.assertEqual(answer.status, 400)
        self.assertIn("a message's 'avatar_data' is not base64", json.loads(data)["error"])
        answer, data = self.post({"avatar_data": "@@"})
        self.assertIn("the field 'avatar_data' is not base64", json.loads(data)["error"])


class Photos(http.server.BaseHTTPRequestHandler):
    """Photos as a chat service's file host gives them, and the ways one goes wrong."""
    port = 0
    asked = []  # each request's path and its If-None-Match

    def do_GET(self):
        Photos.asked.append((self.path, self.headers.get("If-None-Match")))
        face = face_png(47, 47)
        if self.path.startswith("/tagged/"):
            if self.headers.get("If-None-Match") == '"v1"':
                self.answer(304, b"", [("ETag", '"v1"')])
            else:
                self.answer(200, face, [("ETag", '"v1"')])
            return
        if self.path.startswith("/slow/"):
            time.sleep(2)
            self.answer(200, face)
            return
        if self.path.split("?")[0] == "/face.png":
            self.answer(200, face)
        elif self.path == "/same":
            self.answer(302, b"", [("Location", f"http://127.0.0.1:{self.port}/face.png")])
        elif self.path == "/other":
            self.answer(302, b"", [("Location", f"http://localhost:{self.port}/face.png")])
        elif self.path == "/big.png":
            self.answer(200, face + b"\0" * (5 << 20))
        elif self.path == "/page":
            self.answer(200, b"<html>not found</html>", [("Content-Type", "text/html")])
        elif self.path == "/slow":
            time.sleep(7)
            self.answer(200, face)
        else:
            self.answer(404, b"")

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the fetcher stopped reading at its limit

    def log_message(self, *args):
        pass


class FetchedPhotos(ServerCase):
    @classmethod
    def setUpClass(cls):
        cls.photos = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Photos)
        Photos.port = cls.photos.server_address[1]
        threading.Thread(target=cls.photos.serve_forever, daemon=True).start()
        cls.ARGS = ("--fetch-avatars", f"127.0.0.1:{Photos.port}", "--jobs", "2")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.photos.shutdown()

    def picture(self, url):
        sender = {"id": 1, "name": "Alice"}
        if url:
            sender["photo"] = {"url": url}
        body = json.dumps({"messages": [dict(M, **{"from": sender})]}).encode()
        status, headers, data = call(f"http://127.0.0.1:{self.server.port}", "/generate.png", body)
        self.assertEqual(status, 200, data)
        return tile(data)

    def test_only_the_hosts_named_are_fetched_within_their_limits(self):
        base = f"http://127.0.0.1:{Photos.port}"
        initial = self.picture(None)
        fetched = self.picture(base + "/face.png")
        self.assertNotEqual(fetched, initial)
        self.assertEqual(self.picture(base + "/same"), fetched)
        for url in (f"http://localhost:{Photos.port}/face.png", base + "/other", base + "/big.png",
                    base + "/page", base + "/missing", f"ftp://127.0.0.1:{Photos.port}/face.png",
                    f"http://user@127.0.0.1:{Photos.port}/face.png"):
            with self.subTest(url=url):
                self.assertEqual(self.picture(url), initial)
        start = time.monotonic()
        self.assertEqual(self.picture(base + "/slow"), initial)
        self.assertLess(time.monotonic() - start, 6.5)

    def quote(self, urls):
        messages = [dict(M, **{"from": {"id": i, "name": "A", "photo": {"url": url}}})
                    for i, url in enumerate(urls)]
        return call(f"http://127.0.0.1:{self.server.port}", "/generate.png",
                    json.dumps({"messages": messages}).encode())

    def test_a_requests_addresses_are_fetched_together_once_each(self):
        base = f"http://127.0.0.1:{Photos.port}"
        Photos.asked.clear()
        # Eight slow photos of 2 s each, one of them named thrice: fetched at
        # once, so the request takes about 2 s, not 16.
        urls = [f"{base}/slow/{i}" for i in range(8)] + [f"{base}/slow/0"] * 2
        start = time.monotonic()
        status, headers, data = self.quote(urls)
        self.assertEqual(status, 200, data[:200])
        self.assertLess(time.monotonic() - start, 8)  # one after another: 16 s
        self.assertIsNone(headers["X-Unread-Photos"])
        self.assertEqual(sorted(p for p, _ in Photos.asked), sorted(f"/slow/{i}" for i in range(8)))
        # At most 16 addresses a request: the rest keep their initials.
        Photos.asked.clear()
        status, headers, data = self.quote([f"{base}/face.png?{i}" for i in range(20)])
        self.assertEqual(status, 200)
        self.assertEqual(len(Photos.asked), 16)
        self.assertEqual(headers["X-Unread-Photos"], "4")

    def test_cards_are_drawn_while_photos_are_fetched(self):
        base = f"http://127.0.0.1:{Photos.port}"
        slow = [threading.Thread(target=self.quote, args=([f"{base}/slow/x{i}"],))
                for i in range(6)]
        for t in slow:
            t.start()
        time.sleep(0.3)
        start = time.monotonic()
        answer, _ = self.post({"nick": "beside"})
        self.assertEqual(answer.status, 200)
        # Two drawing threads: were they fetching, the card would wait 2 s or more.
        self.assertLess(time.monotonic() - start, 1.5)
        for t in slow:
            t.join()

    def test_a_fetched_photo_is_kept_then_asked_again_by_its_tag(self):
        base = f"http://127.0.0.1:{Photos.port}"
        Photos.asked.clear()
        url = f"{base}/tagged/{time.time()}"
        first = tile(self.quote([url])[2])
        self.assertEqual(tile(self.quote([url])[2]), first)
        self.assertEqual(Photos.asked, [(url[len(base):], None)])  # the second from the cache


class PhotosOverIpv6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


class FetchedPhotosByIpv6(unittest.TestCase):
    def test_a_bracketed_ipv6_host_is_matched_as_urls_write_it(self):
        photos = PhotosOverIpv6(("::1", 0), Photos)
        Photos.port = photos.server_address[1]
        threading.Thread(target=photos.serve_forever, daemon=True).start()
        try:
            # The address as a URL writes it, and in another spelling of the same.
            for named in (f"[::1]:{Photos.port}", f"[0:0::1]:{Photos.port}", "::1"):
                with self.subTest(named=named), Server("--fetch-avatars", named) as server:
                    sender = {"id": 1, "name": "Alice",
                              "photo": {"url": f"http://[::1]:{Photos.port}/face.png"}}
                    body = json.dumps({"messages": [dict(M, **{"from": sender})]}).encode()
                    fetched = tile(call(f"http://127.0.0.1:{server.port}", "/generate.png", body)[2])
                    sender.pop("photo")
                    body = json.dumps({"messages": [dict(M, **{"from": sender})]}).encode()
                    initial = tile(call(f"http://127.0.0.1:{server.port}", "/generate.png", body)[2])
                    self.assertNotEqual(fetched, initial)
        finally:
            photos.shutdown()
            photos.server_close()

    def test_a_host_that_is_none_is_a_usage_error(self):
        for named in ("http://x/", "[::1", "a b"):
            with self.subTest(named=named):
                result = subprocess.run([RENDER, "--serve", "127.0.0.1:0", "--fetch-avatars", named],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertIn("--fetch-avatars", result.stderr)


if __name__ == "__main__":
    unittest.main()
