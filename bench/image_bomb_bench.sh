#!/usr/bin/env bash
# Peak memory and time of `read_image` and `optimize_image` on a 1 x 1 RGBA PNG whose pixel
# stream inflates to N x 16 MiB of zeros past the picture (N = 1, 8, 64: a 1 GiB stream in a
# 1 MB file), beside Pillow opening and loading the same file. Each run is its own process;
# its peak resident memory comes from wait4, which counts from the memory of the process that
# started it (a small Python of about 10 MB that builds nothing itself). Target: the peak stays
# flat as N grows (within a few MB of a plain 1 x 1 PNG's), as Pillow's does.
#
# Then a large progressive JPEG (6000 x 4000, 4:2:0 and 4:4:4): the peak over that of the
# 1 x 1 PNG, as a multiple of the declared picture (width x height x 4). A progressive stream
# is decoded from a buffer of all its coefficients (two bytes per sample, kept until the last
# scan) beside the RGB result, so about 1.5x (4:2:0) to 2.25x (4:4:4) is the floor of the
# library's decoder.
#   bench/image_bomb_bench.sh [path/to/torvane-cmd]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/docs" "$work/app"
export HOME="$work/home" APPDATA="$work/app" TORVANE_NO_KEYRING=1

/usr/bin/python3 - "$work/home/docs" <<'PY'
import struct, sys, zlib
docs = sys.argv[1]

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def bomb(copies):
    z = zlib.compressobj(9)
    stream = z.compress(b"\0" * 5)
    zeros = b"\0" * (16 << 20)
    for _ in range(copies):
        stream += z.compress(zeros)
    stream += z.flush()
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
    for at in range(0, len(stream), 1 << 16):
        png += chunk(b"IDAT", stream[at:at + (1 << 16)])
    return png + chunk(b"IEND", b"")

for copies in (0, 1, 8, 64):
    with open(f"{docs}/bomb{copies}.png", "wb") as f:
        f.write(bomb(copies))
PY

/usr/bin/python3 - "$cmd" "$work/home/docs" <<'PY'
import json, os, subprocess, sys, time
cmd, docs = sys.argv[1], sys.argv[2]

def measure(argv):
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{argv[:3]} failed: {status}")
    return usage.ru_maxrss / 1024, time.monotonic() - start

pillow = "from PIL import Image; import sys; im = Image.open(sys.argv[1]); im.load(); assert im.size == (1, 1)"
print(f"{'stream':>9} {'file':>8}  {'read_image MB':>14} {'optimize MB':>12} {'Pillow MB':>10} {'ratio':>6}   {'read s':>7} {'Pillow s':>8}")
base = {}
for copies in (0, 1, 8, 64):
    path = f"{docs}/bomb{copies}.png"
    read_mb, read_s = measure([cmd, "read_image", json.dumps({"path": path})])
    opt_mb, _ = measure([cmd, "optimize_image", json.dumps({"path": path, "maxWidth": 10, "maxHeight": 10, "quality": 75})])
    pil_mb, pil_s = measure(["/usr/bin/python3", "-c", pillow, path])
    if copies == 0:
        base = {"read": read_mb, "opt": opt_mb, "pil": pil_mb}
    print(f"{copies * 16:>6} MiB {os.path.getsize(path) / 1024:>6.0f} KB  {read_mb:>14.1f} {opt_mb:>12.1f} {pil_mb:>10.1f} "
          f"{read_mb / pil_mb:>6.2f}   {read_s:>7.3f} {pil_s:>8.3f}")

# A large progressive JPEG: noise over gradients, so the scans carry real coefficients.
make = """
import sys
from PIL import Image, ImageDraw
w, h, out, sub = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
im = Image.effect_noise((w, h), 40).convert("RGB")
grad = Image.linear_gradient("L").resize((w, h))
im = Image.merge("RGB", (im.getchannel(0), grad, Image.eval(grad, lambda v: 255 - v)))
im.save(out, "JPEG", quality=90, progressive=True, subsampling=sub)
"""
pillow_any = "from PIL import Image; import sys; im = Image.open(sys.argv[1]); im.load()"
w, h = 6000, 4000
declared = w * h * 4 / (1 << 20)
print(f"\nprogressive JPEG {w} x {h}, declared picture (w*h*4) {declared:.1f} MB; peaks over the 1 x 1 PNG's")
print(f"{'sampling':>9} {'file':>8}  {'read_image':>11} {'x decl':>7} {'optimize':>9} {'x decl':>7} {'Pillow':>7} {'x decl':>7}")
for name, sub in (("4:2:0", 2), ("4:4:4", 0)):
    path = f"{docs}/progressive{sub}.jpg"
    subprocess.run(["/usr/bin/python3", "-c", make, str(w), str(h), path, str(sub)], check=True)
    read_mb, _ = measure([cmd, "read_image", json.dumps({"path": path})])
    opt_mb, _ = measure([cmd, "optimize_image", json.dumps({"path": path, "maxWidth": 10, "maxHeight": 10, "quality": 75})])
    pil_mb, _ = measure(["/usr/bin/python3", "-c", pillow_any, path])
    r, o, p = read_mb - base["read"], opt_mb - base["opt"], pil_mb - base["pil"]
    print(f"{name:>9} {os.path.getsize(path) / (1 << 20):>6.1f} MB  {r:>8.1f} MB {r / declared:>7.2f} {o:>6.1f} MB "
          f"{o / declared:>7.2f} {p:>4.1f} MB {p / declared:>7.2f}")
PY
