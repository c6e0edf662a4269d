#!/usr/bin/python3
"""Pictures for the image decoder tests, and Pillow's reading of them as the oracle.

  image_oracle.py make DIR        writes the pictures into DIR, one per line on stdout
  image_oracle.py read FILE RAW   prints "W H" and writes Pillow's RGBA pixels to RAW, or
                                  prints "refused" when Pillow cannot read the whole file
"""
import random
import struct
import subprocess
import sys

from PIL import Image, ImageFile

ImageFile.LOAD_TRUNCATED_IMAGES = False


def top_down(bmp: bytes) -> bytes:
    """The same bottom-up BMP with its rows stored top first and a negative height."""
    offset, = struct.unpack_from("<I", bmp, 10)
    width, height = struct.unpack_from("<ii", bmp, 18)
    bits, = struct.unpack_from("<H", bmp, 28)
    stride = (width * bits + 31) // 32 * 4
    rows = [bmp[offset + i * stride: offset + (i + 1) * stride] for i in range(height)]
    head = bytearray(bmp[:offset])
    struct.pack_into("<i", head, 22, -height)
    return bytes(head) + b"".join(reversed(rows)) + bmp[offset + height * stride:]


def make(folder: str) -> None:
    rng = random.Random(7)
    noise = Image.frombytes("RGB", (120, 90), bytes(rng.randrange(256) for _ in range(120 * 90 * 3)))
    names = []

    def save(name, image, **options):
        image.save(f"{folder}/{name}", **options)
        names.append(name)

    save("noise.png", noise)
    save("grey.png", noise.convert("L"))
    save("palette-keyed.png", noise.quantize(16), transparency=3)
    save("noise.jpg", noise, quality=90)
    save("noise.gif", noise)
    save("noise24.bmp", noise)
    save("noise8.bmp", noise.quantize(200))
    save("noise.webp", noise, lossless=True)
    subprocess.run(["convert", f"{folder}/noise.png", "-interlace", "PNG", f"png:{folder}/interlaced.png"], check=True)
    names.append("interlaced.png")
    subprocess.run(["convert", f"{folder}/noise8.bmp", "-compress", "RLE", f"bmp3:{folder}/rle8.bmp"], check=True)
    names.append("rle8.bmp")
    for name in ("noise24.bmp", "noise8.bmp"):
        with open(f"{folder}/{name}", "rb") as f:
            flipped = top_down(f.read())
        with open(f"{folder}/top-down-{name}", "wb") as f:
            f.write(flipped)
        names.append(f"top-down-{name}")
    for name in list(names):
        with open(f"{folder}/{name}", "rb") as f:
            whole = f.read()
        with open(f"{folder}/cut-{name}", "wb") as f:
            f.write(whole[: len(whole) * 6 // 10])
        names.append(f"cut-{name}")
    print("\n".join(names))


def read(path: str, raw: str) -> None:
    try:
        with Image.open(path) as image:
            image.load()
            rgba = image.convert("RGBA")
    except Exception:  # any refusal: truncated, damaged, unknown
        print("refused")
        return
    with open(raw, "wb") as f:
        f.write(rgba.tobytes())
    print(rgba.width, rgba.height)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        read(sys.argv[2], sys.argv[3])
