"""Avatar files in every pixel layout real files have, made with Debian's
tools (ImageMagick, cjpeg, cwebp, img2webp, heif-enc, tiffcp) from one
picture of flat quarters, and the colours of each file's whole decode.

    python3 avatar_matrix.py [FORMAT] DIR   writes the files (all formats, or one)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image

# The quarters: red, green, blue and grey; in the picture with alpha the
# right half is half transparent and the bottom right quarter fully.
QUARTERS = [(220, 0, 0), (0, 200, 0), (90, 90, 90), (0, 0, 230)]


def quarters(w, h, alpha=False):
    image = Image.new("RGBA" if alpha else "RGB", (w, h))
    px = image.load()
    for y in range(h):
        for x in range(w):
            right, bottom = x >= w // 2, y >= h // 2
            c = QUARTERS[right + 2 * bottom]
            if alpha:
                c = c + ((0 if bottom else 128) if right else 255,)
            px[x, y] = c
    return image


def run(*command, stdin=None, stdout=None):
    subprocess.run(command, check=True, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)


def ico_of(png_bytes, w, h, depth):
    """An icon of one picture stored as PNG."""
    return (struct.pack("<HHH", 0, 1, 1) +
            struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, depth, len(png_bytes), 22) +
            png_bytes)


def make(fmt, out):
    """Writes the files of one format into out; returns their names and
    whether the format is lossy."""
    os.makedirs(out, exist_ok=True)
    base = os.path.join(out, "_base")
    sizes = {"": (64, 64), "-1x1": (1, 1), "-wide": (2000, 4), "-tall": (4, 2000)}
    for suffix, (w, h) in sizes.items():
        quarters(w, h).save(f"{base}{suffix}.png")
        quarters(w, h).save(f"{base}{suffix}.ppm")
    quarters(64, 64, alpha=True).save(f"{base}-alpha.png")
    quarters(30, 2000).convert("L").save(f"{base}-grey-tall.pgm")
    made = []

    def im(name, *args, source=f"{base}.png"):
        run("convert", source, *args, os.path.join(out, name))
        made.append(name)

    if fmt == "jpeg":
        for name, args in [("rgb-baseline", []), ("rgb-progressive", ["-progressive"]),
                           ("rgb-arithmetic", ["-arithmetic"]), ("grey-baseline", ["-grayscale"]),
                           ("grey-progressive", ["-grayscale", "-progressive"]),
                           ("grey-arithmetic", ["-grayscale", "-arithmetic"]),
                           ("rgb-444", ["-sample", "1x1"])]:
            with open(os.path.join(out, name + ".jpg"), "wb") as f:
                run("cjpeg", "-quality", "90", *args, f"{base}.ppm", stdout=f)
            made.append(name + ".jpg")
        with open(os.path.join(out, "grey-tall.jpg"), "wb") as f:
            run("cjpeg", "-grayscale", f"{base}-grey-tall.pgm", stdout=f)
        made.append("grey-tall.jpg")
        im("cmyk.jpg", "-colorspace", "CMYK")
        for n, name in enumerate(["TopLeft", "TopRight", "BottomRight", "BottomLeft", "LeftTop",
                                  "RightTop", "RightBottom", "LeftBottom"], 1):
            im(f"orientation-{n}.jpg", "-orient", name)
        for suffix in ["-1x1", "-wide", "-tall"]:
            im(f"rgb{suffix}.jpg", source=f"{base}{suffix}.png")
    elif fmt == "webp":
        for name, args, source in [("lossy", ["-q", "80"], ""), ("lossless", ["-lossless"], ""),
                                   ("lossy-alpha", ["-q", "80"], "-alpha"),
                                   ("lossless-alpha", ["-lossless"], "-alpha"),
                                   ("1x1", ["-lossless"], "-1x1"), ("wide", ["-lossless"], "-wide"),
                                   ("tall", ["-lossless"], "-tall")]:
            run("cwebp", *args, f"{base}{source}.png", "-o", os.path.join(out, name + ".webp"))
            made.append(name + ".webp")
        run("img2webp", "-lossless", f"{base}.png", f"{base}-alpha.png", "-o",
            os.path.join(out, "animated.webp"))
        made.append("animated.webp")
    elif fmt == "gif":
        im("palette.gif")
        im("palette-transparent.gif", source=f"{base}-alpha.png")
        im("interlaced.gif", "-interlace", "GIF")
        im("grey.gif", "-colorspace", "Gray")
        run("convert", f"{base}.png", f"{base}-alpha.png", os.path.join(out, "animated.gif"))
        made.append("animated.gif")
        for suffix in ["-1x1", "-wide", "-tall"]:
            im(f"palette{suffix}.gif", source=f"{base}{suffix}.png")
    elif fmt == "tiff":
        im("rgb8.tif")
        im("rgba8.tif", source=f"{base}-alpha.png")
        im("rgb16.tif", "-depth", "16")
        im("rgba16.tif", "-depth", "16", source=f"{base}-alpha.png")
        im("grey8.tif", "-colorspace", "Gray")
        im("grey16.tif", "-colorspace", "Gray", "-depth", "16")
        im("grey1.tif", "-threshold", "50%", "-type", "Bilevel")
        im("g4.tif", "-threshold", "50%", "-type", "Bilevel", "-compress", "Group4")
        im("min-is-white.tif", "-threshold", "50%", "-type", "Bilevel", "-define",
           "tiff:photometric=min-is-white")
        im("packbits.tif", "-compress", "RLE")
        im("lzw.tif", "-compress", "LZW")
        im("palette8.tif", "-type", "Palette")
        im("palette4.tif", "-colors", "4", "-type", "Palette", "-depth", "4")
        im("float.tif", "-define", "quantum:format=floating-point", "-depth", "32")
        im("cmyk.tif", "-colorspace", "CMYK")
        run("convert", f"{base}.png", f"{base}-alpha.png", os.path.join(out, "_pages.tif"))
        run("tiffcp", os.path.join(out, "_pages.tif"), os.path.join(out, "two-pages.tif"))
        os.remove(os.path.join(out, "_pages.tif"))
        made.append("two-pages.tif")
        for suffix in ["-1x1", "-wide", "-tall"]:
            im(f"rgb8{suffix}.tif", "-compress", "None", source=f"{base}{suffix}.png")
    elif fmt == "ico":
        im("bmp-inside.ico", "-define", "icon:auto-resize=64,32,16")
        for name, mode, depth in [("grey-png", "L", 8), ("palette-png", "P", 8),
                                  ("rgba-png", "RGBA", 32)]:
            image = Image.open(f"{base}-alpha.png" if mode == "RGBA" else f"{base}.png")
            image = image.convert(mode)
            path = os.path.join(out, "_inside.png")
            image.save(path)
            with open(path, "rb") as f:
                png = f.read()
            with open(os.path.join(out, name + ".ico"), "wb") as f:
                f.write(ico_of(png, 64, 64, depth))
            made.append(name + ".ico")
        run("convert", f"{base}-alpha.png", "-depth", "16", os.path.join(out, "_inside.png"))
        with open(os.path.join(out, "_inside.png"), "rb") as f:
            png = f.read()
        with open(os.path.join(out, "rgba16-png.ico"), "wb") as f:
            f.write(ico_of(png, 64, 64, 32))
        made.append("rgba16-png.ico")
        os.remove(os.path.join(out, "_inside.png"))
    elif fmt in ("heif", "avif"):
        kind = ["--avif"] if fmt == "avif" else []
        ext = ".avif" if fmt == "avif" else ".heic"
        for name, source in [("rgb", ""), ("alpha", "-alpha"), ("wide", "-wide"),
                             ("tall", "-tall")]:
            run("heif-enc", *kind, "-q", "90", f"{base}{source}.png", "-o",
                os.path.join(out, name + ext))
            made.append(name + ext)
        # A camera's picture stored sideways, with its EXIF orientation.
        run("convert", f"{base}.png", "-orient", "RightTop", os.path.join(out, "_turned.jpg"))
        run("heif-enc", *kind, "-q", "90", os.path.join(out, "_turned.jpg"), "-o",
            os.path.join(out, "orientation-6" + ext))
        os.remove(os.path.join(out, "_turned.jpg"))
        made.append("orientation-6" + ext)
    elif fmt == "bmp":
        for name, args in [("palette8.bmp", ["-type", "Palette"]),
                           ("rgb24.bmp", ["-type", "TrueColor"]),
                           ("rle8.bmp", ["-type", "Palette", "-compress", "RLE"]),
                           ("bilevel.bmp", ["-threshold", "50%", "-type", "Bilevel"])]:
            run("convert", f"{base}.png", *args, "BMP3:" + os.path.join(out, name))
            made.append(name)
        run("convert", f"{base}-alpha.png", "BMP:" + os.path.join(out, "rgba32.bmp"))
        made.append("rgba32.bmp")
        for suffix in ["-1x1", "-wide", "-tall"]:
            run("convert", f"{base}{suffix}.png", "BMP3:" + os.path.join(out, f"rgb{suffix}.bmp"))
            made.append(f"rgb{suffix}.bmp")
    elif fmt == "png":
        for suffix in ["-1x1", "-wide", "-tall"]:
            shutil.copy(f"{base}{suffix}.png", os.path.join(out, f"rgb{suffix}.png"))
            made.append(f"rgb{suffix}.png")
        im("grey16-interlaced.png", "-colorspace", "Gray", "-depth", "16", "-interlace", "PNG")
        im("palette-transparent.png", source=f"{base}-alpha.png")
    for leftover in os.listdir(out):
        if leftover.startswith("_base"):
            os.remove(os.path.join(out, leftover))
    return made, fmt in ("jpeg", "webp", "heif", "avif")


FORMATS = ["jpeg", "webp", "gif", "tiff", "ico", "heif", "avif", "bmp", "png"]


def phone_heics(out):
    """24 MP HEICs as a phone's camera writes them, one with a 320 px
    thumbnail and one without; their names."""
    os.makedirs(out, exist_ok=True)
    base = os.path.join(out, "_phone.png")
    image = Image.new("RGB", (6000, 4000))
    for i, colour in enumerate(QUARTERS):
        image.paste(colour, (3000 * (i % 2), 2000 * (i // 2), 3000 * (i % 2 + 1), 2000 * (i // 2 + 1)))
    image.save(base)
    made = {}
    for name, args in (("phone-24mp-thumbnail.heic", ["-t", "320"]), ("phone-24mp.heic", [])):
        run("heif-enc", "-q", "60", *args, base, "-o", os.path.join(out, name))
        made[name] = os.path.join(out, name)
    os.remove(base)
    return made


def whole_colours(path):
    """Every colour of the file's first picture decoded whole and upright: over
    white, and with its alpha left out (as a BMP's alpha may be)."""
    source = path + "[0]"
    with tempfile.TemporaryDirectory() as scratch:
        if path.endswith((".heic", ".avif")):
            # libheif's own decode, alpha and all.
            source = os.path.join(scratch, "whole.png")
            run("heif-convert", path, source)
        colours = set()
        for flatten in (["-background", "white", "-alpha", "remove"], []):
            data = subprocess.run(
                ["convert", source, "-auto-orient", *flatten, "-alpha", "off", "-colorspace",
                 "sRGB", "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
            colours |= {data[i:i + 3] for i in range(0, len(data) - 2, 3)}
    return colours


if __name__ == "__main__":
    args = sys.argv[1:]
    target = args[-1]
    for fmt in ([args[0]] if len(args) > 1 else FORMATS):
        make(fmt, target)
