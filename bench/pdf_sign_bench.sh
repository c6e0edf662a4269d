#!/usr/bin/env bash
# Time to sign a 10 MB PDF with postprocess_pdf (through the headless driver, start-up
# included) beside `qpdf in.pdf out.pdf` on the same file: loading and rewriting the whole
# document is the part both do, the signature adds one hash pass and one signing.
#   bench/pdf_sign_bench.sh [path/to/torvane-cmd] [runs]
set -euo pipefail
cmd=$(realpath "${1:-build/torvane-cmd}")
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/app"
export HOME="$work/home" APPDATA="$work/app" TORVANE_NO_KEYRING=1

# 200 pages, each with a 50 KB content stream: about 10 MB with a classic xref table.
python3 - "$work/home/in.pdf" <<'PY'
import sys
pages = 200
line = b"BT /F1 9 Tf 36 800 Td (The quick brown fox jumps over the lazy dog.) Tj ET\n"
content = line * (50_000 // len(line))
objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
           2: b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(pages)) +
              b"] /Count %d /MediaBox [0 0 595 842] >>" % pages}
for i in range(pages):
    objects[3 + 2 * i] = b"<< /Type /Page /Parent 2 0 R /Contents %d 0 R >>" % (4 + 2 * i)
    objects[4 + 2 * i] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
out = bytearray(b"%PDF-1.7\n")
offsets = {}
for n in sorted(objects):
    offsets[n] = len(out)
    out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
size = max(objects) + 1
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % size
for n in range(1, size):
    out += b"%010d 00000 n \n" % offsets[n]
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
open(sys.argv[1], "wb").write(out)
PY
"$cmd" identity_create '{"name":"Bench","organisation":"","email":""}' >/dev/null
echo "input: $(stat -c %s "$work/home/in.pdf") bytes"

best() { sort -n | head -1; }
now() { date +%s.%N; }
for tool in qpdf torvane; do
  for _ in $(seq "$runs"); do
    start=$(now)
    if [ "$tool" = qpdf ]; then
      qpdf "$work/home/in.pdf" "$work/home/qpdf.pdf"
    else
      "$cmd" postprocess_pdf "{\"options\":{\"pdf_path\":\"$work/home/in.pdf\",\"output_path\":\"$work/home/signed.pdf\"}}" |
        grep -q '"ok"'
    fi
    echo "$(now) - $start" | bc
  done | best | xargs printf "%-8s best of $runs: %.3f s\n" "$tool"
done
