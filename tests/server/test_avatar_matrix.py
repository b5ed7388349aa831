"""Avatars of every format and pixel layout drawn at 1x, 2x and 3x by the
renderer's batch and by the server: each tile shows its file's colours and
no others (a stray colour is memory the decoder never wrote), and the server
answers /healthz after every file."""
import base64
import io
import json
import os
import subprocess
import tempfile
import unittest

from PIL import Image

import avatar_matrix
from support import MOMENT, RENDER, Server

SCALES = [1, 2, 3]
# Lossy formats decode a flat quarter to colours near its own; a stray one
# is far from every colour of the file.
LOSSY_TOLERANCE = 24
LOSSLESS_TOLERANCE = 2


def near(colour, colours, tolerance, buckets):
    if colour in colours:
        return True
    r, g, b = colour
    for dr in (-1, 0, 1):
        for dg in (-1, 0, 1):
            for db in (-1, 0, 1):
                for c in buckets.get(((r >> 5) + dr, (g >> 5) + dg, (b >> 5) + db), ()):
                    if max(abs(c[0] - r), abs(c[1] - g), abs(c[2] - b)) <= tolerance:
                        return True
    return False


def tile_interior(png, scale):
    """The pixels of the tile inside its rounded outline."""
    image = Image.open(io.BytesIO(png)).convert("RGB")
    box = (11 * scale, 11 * scale, 46 * scale, 46 * scale)
    return image.crop(box).getdata()


class Matrix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.files = []  # (path, tolerance)
        for fmt in avatar_matrix.FORMATS:
            made, lossy = avatar_matrix.make(fmt, os.path.join(cls.dir.name, fmt))
            tolerance = LOSSY_TOLERANCE if lossy else LOSSLESS_TOLERANCE
            cls.files += [(os.path.join(cls.dir.name, fmt, name), tolerance) for name in made]
        cls.colours = {}
        for path, _ in cls.files:
            colours = {tuple(c) for c in avatar_matrix.whole_colours(path)}
            buckets = {}
            for c in colours:
                buckets.setdefault((c[0] >> 5, c[1] >> 5, c[2] >> 5), []).append(c)
            cls.colours[path] = (colours, buckets)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def check_tile(self, path, tolerance, png, scale):
        colours, buckets = self.colours[path]
        stray = {c for c in tile_interior(png, scale) if not near(c, colours, tolerance, buckets)}
        self.assertFalse(stray, f"{os.path.basename(path)} at {scale}x: {len(stray)} colours "
                         f"not in the file, e.g. {sorted(stray)[:4]}")

    def test_the_renderers_batch_draws_every_file(self):
        self.assertGreater(len(self.files), 70)
        out = os.path.join(self.dir.name, "out")
        os.makedirs(out, exist_ok=True)
        records = []
        for i, (path, _) in enumerate(self.files):
            for scale in SCALES:
                records.append({"avatar": path, "scale": scale, "time": MOMENT,
                                "output": f"{i}-{scale}.png"})
            # The middle square, as threads take a portrait's, its size from the headers.
            records.append({"avatar": path, "avatar_fit": "cover", "time": MOMENT,
                            "output": f"{i}-cover.png"})
        batch = os.path.join(self.dir.name, "matrix.jsonl")
        with open(batch, "w") as f:
            f.write("".join(json.dumps(r) + "\n" for r in records))
        result = subprocess.run([RENDER, "--batch", batch, "--out-dir", out, "--quiet"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        for i, (path, tolerance) in enumerate(self.files):
            for scale in SCALES:
                with self.subTest(file=os.path.basename(path), scale=scale):
                    with open(os.path.join(out, f"{i}-{scale}.png"), "rb") as f:
                        self.check_tile(path, tolerance, f.read(), scale)
            with self.subTest(file=os.path.basename(path), fit="cover"):
                with open(os.path.join(out, f"{i}-cover.png"), "rb") as f:
                    self.check_tile(path, tolerance, f.read(), 1)

    def test_the_server_draws_every_file_and_stays_up(self):
        with Server() as server:
            for path, tolerance in self.files:
                with open(path, "rb") as f:
                    data = base64.b64encode(f.read()).decode()
                for scale in SCALES:
                    with self.subTest(file=os.path.basename(path), scale=scale):
                        answer, body = server.request(
                            "POST", "/cards",
                            json.dumps({"avatar_data": data, "scale": scale, "time": MOMENT}),
                            {"Content-Type": "application/json"})
                        self.assertEqual(answer.status, 200, body[:300])
                        self.check_tile(path, tolerance, body, scale)
                answer, body = server.request("GET", "/healthz")
                self.assertEqual((answer.status, body), (200, b"ok\n"), path)
            self.assertEqual(server.stop(), 0)


class PhonePhotos(unittest.TestCase):
    def test_a_phones_24_mp_heic_is_drawn_from_its_thumbnail(self):
        with tempfile.TemporaryDirectory() as out, Server() as server:
            made = avatar_matrix.phone_heics(out)
            answers = {}
            for name, path in made.items():
                with open(path, "rb") as f:
                    data = base64.b64encode(f.read()).decode()
                answers[name] = server.request("POST", "/cards", json.dumps(
                    {"avatar_data": data, "scale": 2, "time": MOMENT}),
                    {"Content-Type": "application/json"})
            answer, body = answers["phone-24mp-thumbnail.heic"]
            self.assertEqual(answer.status, 200, body[:300])
            pixels = list(tile_interior(body, 2))
            quarters = {c: 0 for c in avatar_matrix.QUARTERS}
            for p in pixels:
                for c in quarters:
                    if max(abs(a - b) for a, b in zip(p, c)) <= LOSSY_TOLERANCE:
                        quarters[c] += 1
            # Every quarter shows, and nothing but them (their edges' blend aside).
            self.assertTrue(all(quarters.values()), quarters)
            self.assertGreater(sum(quarters.values()), 0.9 * len(pixels))
            # Without a thumbnail the whole 24 MP would be decoded: past the bound, refused.
            answer, body = answers["phone-24mp.heic"]
            self.assertEqual(answer.status, 422)
            self.assertIn("6000 × 4000", json.loads(body)["error"])


if __name__ == "__main__":
    unittest.main()
