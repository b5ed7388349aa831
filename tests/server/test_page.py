"""The server's page in Debian's headless Chromium: fields filled as a user
fills them, an avatar dropped on it, and the preview's picture read back
and compared with the renderer's."""
import base64
import json
import os
import subprocess
import shutil
import tempfile
import time
import unittest

from support import JSON, MOMENT, Server, render

AVATAR = os.environ["MARVOLET_AVATAR"]
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

# The preview's picture as base64, or "" before there is one.
READ_PREVIEW = """
const done = arguments[arguments.length - 1];
const img = document.getElementById("preview");
if (!img.src.startsWith("blob:")) { done(""); return; }
fetch(img.src).then(r => r.arrayBuffer()).then(b => {
  let s = ""; for (const x of new Uint8Array(b)) s += String.fromCharCode(x); done(btoa(s));
}).catch(() => done(""));
"""

DROP = """
const bytes = Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
const file = new File([bytes], arguments[1] || "face.bmp", {type: arguments[2] || "image/bmp"});
const data = new DataTransfer();
data.items.add(file);
const zone = arguments[3] || document.getElementById("drop");
for (const type of ["dragenter", "dragover", "drop"])
  zone.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));
"""


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "needs chromium, chromedriver, selenium")
class Page(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.profile = tempfile.mkdtemp()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + self.profile):
            options.add_argument(flag)
        self.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.browser.set_script_timeout(20)

    def tearDown(self):
        self.browser.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.assertEqual(self.server.stop(), 0)

    def preview_becomes(self, expected, seconds=20):
        end = time.time() + seconds
        shown = ""
        while time.time() < end:
            shown = self.browser.execute_async_script(READ_PREVIEW)
            if shown and base64.b64decode(shown) == expected:
                return True
            time.sleep(0.1)
        return False

    def test_the_preview_is_the_renderers_card(self):
        b = self.browser
        b.get(f"http://127.0.0.1:{self.server.port}/")
        # The page draws the default card as it opens.
        end = time.time() + 20
        while time.time() < end and not b.execute_async_script(READ_PREVIEW):
            time.sleep(0.1)
        self.assertTrue(b.execute_async_script(READ_PREVIEW).startswith("iVBORw0KGgo"))
        b.execute_script("document.getElementById('time').value = arguments[0]", MOMENT)
        for field, text in [("nick", "网页用户"), ("sign", "从浏览器来"),
                            ("message", "第一行 first line\n第二行")]:
            element = b.find_element(By.ID, field)
            element.clear()
            element.send_keys(text)
        width = b.find_element(By.ID, "width")
        width.clear()
        width.send_keys("300")
        with open(AVATAR, "rb") as f:
            b.execute_script(DROP, base64.b64encode(f.read()).decode())
        self.assertEqual(b.find_element(By.ID, "facename").text, "face.bmp")
        expected = render("--time", MOMENT, "--nick", "网页用户", "--sign", "从浏览器来",
                          "--message", "第一行 first line\n第二行", "--width", "300",
                          "--avatar", AVATAR)
        self.assertTrue(self.preview_becomes(expected), "the preview never matched")
        self.assertEqual(b.find_element(By.ID, "status").text, "")

        # Fixed size draws at the size entered; a bad one is said on the page.
        b.find_element(By.ID, "adaptive").click()
        height = b.find_element(By.ID, "height")
        height.clear()
        height.send_keys("120")
        fixed = render("--time", MOMENT, "--nick", "网页用户", "--sign", "从浏览器来",
                       "--message", "第一行 first line\n第二行", "--width", "300", "--fixed",
                       "--height", "120", "--avatar", AVATAR)
        self.assertTrue(self.preview_becomes(fixed))
        b.execute_script("document.getElementById('height').value = '';"
                         "document.getElementById('card').dispatchEvent(new Event('input'))")
        end = time.time() + 10
        while time.time() < end and not b.find_element(By.ID, "status").text:
            time.sleep(0.1)
        self.assertIn("is not a valid integer value", b.find_element(By.ID, "status").text)


    def open_page(self, width=None):
        b = self.browser
        if width:
            b.set_window_size(width, 900)
        b.get(f"http://127.0.0.1:{self.server.port}/")
        end = time.time() + 20
        while time.time() < end and not b.execute_async_script(READ_PREVIEW):
            time.sleep(0.1)
        # Each request's body, as the page sends it, is kept for the test.
        b.execute_script("""
            window.sent = [];
            const send = window.fetch;
            window.fetch = async (url, options) => {
              if (options && options.body instanceof FormData) {
                const parts = {};
                for (const [name, value] of options.body.entries())
                  parts[name] = name === "card" ? JSON.parse(await value.text()) : value.size;
                window.sent.push(parts);
              }
              return send(url, options);
            };""")
        b.execute_script("document.getElementById('time').value = arguments[0]", MOMENT)
        return b

    def test_a_thread_is_edited_and_drawn(self):
        b = self.open_page()
        b.find_element(By.ID, "add").click()
        m = b.find_elements(By.CSS_SELECTOR, ".msg")[0]
        m.find_element(By.CSS_SELECTOR, ".nick").send_keys("Bob")
        text = m.find_element(By.CSS_SELECTOR, ".text")
        text.send_keys("see the bold word")
        b.execute_script("arguments[0].setSelectionRange(8, 12)", text)
        m.find_element(By.CSS_SELECTOR, "[data-entity=bold]").click()
        # An edit before the span moves it with its word.
        b.execute_script("arguments[0].setRangeText('> ', 0, 0, 'end');"
                         "arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", text)
        m.find_element(By.CSS_SELECTOR, ".reply option[value=card]").click()
        self.assertEqual(m.find_element(By.CSS_SELECTOR, ".chips span").text, "粗体：bold×")
        time.sleep(1)
        thread = b.execute_script("return window.sent")[-1]["card"]
        card, bob = thread["messages"]
        self.assertEqual(card["nick"], b.find_element(By.ID, "nick").get_attribute("value"))
        self.assertEqual(bob, {"id": "m1", "nick": "Bob", "message": "> see the bold word",
                               "avatar_tile": "initial",
                               "entities": [{"type": "bold", "offset": 10, "length": 4}],
                               "reply": {"nick": card["nick"], "message": card["message"]}})
        answer, expected = self.server.request("POST", "/cards", json.dumps(thread).encode(), JSON)
        self.assertEqual(answer.status, 200, expected)
        self.assertTrue(self.preview_becomes(expected), "the preview never matched the thread")
        # Removing the message gives the card back.
        m.find_element(By.CSS_SELECTOR, ".remove").click()
        self.assertTrue(self.preview_becomes(render("--time", MOMENT)))

    def test_a_picture_dropped_in_a_message_is_drawn_in_it(self):
        b = self.open_page()
        b.find_element(By.ID, "add").click()
        m = b.find_elements(By.CSS_SELECTOR, ".msg")[0]
        m.find_element(By.CSS_SELECTOR, ".nick").send_keys("Bob")
        m.find_element(By.CSS_SELECTOR, ".text").send_keys("under the picture")
        with open(AVATAR, "rb") as f:
            picture = base64.b64encode(f.read()).decode()
        b.execute_script(DROP, picture, "picture.bmp", "image/bmp",
                         m.find_element(By.CSS_SELECTOR, ".media"))
        time.sleep(1)
        thread = b.execute_script("return window.sent")[-1]["card"]
        bob = thread["messages"][1]
        self.assertEqual(base64.b64decode(bob["media_data"]), base64.b64decode(picture))
        answer, expected = self.server.request("POST", "/cards", json.dumps(thread).encode(), JSON)
        self.assertEqual(answer.status, 200, expected)
        self.assertTrue(self.preview_becomes(expected), "the preview never showed the picture")
        without = dict(thread, messages=[thread["messages"][0], dict(bob, media_data=None)])
        del without["messages"][1]["media_data"]
        answer, plain = self.server.request("POST", "/cards", json.dumps(without).encode(), JSON)
        self.assertNotEqual(plain, expected)
        self.assertTrue(m.find_element(By.CSS_SELECTOR, ".nomedia").is_displayed())

    def test_a_phone_photo_is_made_small_once(self):
        b = self.open_page()
        # A phone's photo as large as a body may be, made in the page: noise
        # does not compress.
        size = b.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const canvas = document.createElement("canvas");
            canvas.width = 2400; canvas.height = 1800;
            const g = canvas.getContext("2d"), pixels = g.createImageData(2400, 1800);
            const words = new Uint32Array(pixels.data.buffer);
            for (let i = 0; i < words.length; ++i) words[i] = (Math.random() * 0xffffff) | 0xff000000;
            g.putImageData(pixels, 0, 0);
            canvas.toBlob((blob) => {
              const data = new DataTransfer();
              data.items.add(new File([blob], "photo.png", {type: "image/png"}));
              const zone = document.getElementById("drop");
              for (const type of ["dragenter", "dragover", "drop"])
                zone.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true,
                                                        cancelable: true}));
              done(blob.size);
            }, "image/png");""")
        self.assertGreater(size, 12 << 20)
        end = time.time() + 20
        while time.time() < end and not b.execute_script(
                "return window.sent.some(p => p.avatar)"):
            time.sleep(0.1)
        b.find_element(By.ID, "nick").send_keys("x")
        time.sleep(1)
        sent = b.execute_script("return window.sent")
        with_avatar = [p for p in sent if "avatar" in p]
        self.assertGreaterEqual(len(with_avatar), 2)
        for parts in with_avatar:
            self.assertLess(parts["avatar"], 200 << 10)  # a tile's worth, as a part of its own
            self.assertNotIn("avatar_data", parts["card"])
        self.assertEqual(b.find_element(By.ID, "status").text, "")
        # Removed, the card has the default avatar again.
        b.find_element(By.ID, "noface").click()
        self.assertTrue(self.preview_becomes(
            render("--time", MOMENT, "--nick", b.find_element(By.ID, "nick").get_attribute("value"))))

    def test_a_download_is_the_picture_shown(self):
        b = self.open_page()
        b.execute_script("document.getElementById('time').value = ''")
        b.find_element(By.ID, "nick").send_keys("y")
        time.sleep(1)
        b.find_element(By.ID, "format").find_element(By.CSS_SELECTOR, "option[value=webp]").click()
        b.find_element(By.ID, "save2").click()
        time.sleep(1)
        sent = [parts["card"] for parts in b.execute_script("return window.sent")]
        download = [card for card in sent if card["scale"] == 2]
        self.assertEqual(len(download), 1)
        self.assertEqual(download[0]["format"], "webp")
        self.assertEqual({card["time"] for card in sent}, {download[0]["time"]})

    def test_it_fits_a_phone_and_says_a_missing_face(self):
        b = self.open_page(390)
        self.assertLessEqual(b.execute_script("return document.documentElement.scrollWidth"),
                             b.execute_script("return window.innerWidth"))
        font = b.find_element(By.ID, "font")
        font.clear()
        font.send_keys("No Such Face")
        end = time.time() + 10
        while time.time() < end and not b.find_element(By.ID, "fontnote").text:
            time.sleep(0.1)
        self.assertIn("No Such Face", b.find_element(By.ID, "fontnote").text)
        font.clear()
        font.send_keys("宋体")
        end = time.time() + 10
        while time.time() < end and b.find_element(By.ID, "fontnote").text:
            time.sleep(0.1)
        self.assertEqual(b.find_element(By.ID, "fontnote").text, "")


if __name__ == "__main__":
    unittest.main()
