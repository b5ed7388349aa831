"""The server's page in Debian's headless Chromium: fields filled as a user
fills them, an avatar dropped on it, and the preview's picture read back
and compared with the renderer's."""
import base64
import os
import shutil
import tempfile
import time
import unittest

from support import MOMENT, Server, render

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
const file = new File([bytes], "face.bmp", {type: "image/bmp"});
const data = new DataTransfer();
data.items.add(file);
const zone = document.getElementById("drop");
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


if __name__ == "__main__":
    unittest.main()
