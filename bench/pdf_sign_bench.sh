#!/usr/bin/env bash
# Signing, verifying and text search through the headless driver (start-up included), each
# beside the outside tool that does the same work on the same file, in one run:
#   signing    postprocess_pdf   beside `qpdf in.pdf out.pdf` (both load and rewrite the whole file)
#   verifying  pdf_signatures    beside `pdfsig -nocert` (both hash the signed ranges)
#   search     search_pdf_text   beside `pdftotext -raw` (both extract every page in content order)
# on a PDF with one 100 MB image stream, one of 38,130 small pages (about 100 MB) and, for the
# search, one of 2,000 pages of text. Time is the best of the runs, memory the peak resident
# size (/usr/bin/time -v) of that best run. Each ratio is printed with its target.
#   bench/pdf_sign_bench.sh [path/to/torvane-cmd] [runs]
set -euo pipefail
bench=$(dirname "$(realpath "$0")")
# shellcheck source=bench/pdf_bench_lib.sh
source "$bench/pdf_bench_lib.sh" "$@"

python3 - "$docs" "$bench" <<'PY'
import os, sys
docs = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from pdf_writer import stream, write_pdf

def pages_pdf(path, contents):
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: font}
    kids = []
    for i, content in enumerate(contents):
        page, data = 4 + 2 * i, 5 + 2 * i
        kids.append(b"%d 0 R" % page)
        objects[page] = (b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> "
                         b"/Contents %d 0 R >>" % data)
        objects[data] = stream(content)
    objects[2] = (b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d /MediaBox [0 0 595 842] >>"
                  % len(contents))
    write_pdf(path, objects)

# One page showing one 100 MB image.
side = 5774  # 5774² × 3 bytes ≈ 100 MB
image = os.urandom(side * side * 3)
write_pdf(f"{docs}/image.pdf", {
    1: b"<< /Type /Catalog /Pages 2 0 R >>",
    2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 5 0 R >> >> "
       b"/Contents 4 0 R >>",
    4: stream(b"q 595 0 0 842 0 0 cm /Im0 Do Q"),
    5: stream(image, b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                     b"/BitsPerComponent 8 " % (side, side)),
})

words = b"The quick brown fox jumps over the lazy dog while the signer keeps count of pages".split()
def text_page(i, lines):
    body = bytearray(b"BT /F1 9 Tf 11 TL 36 806 Td\n")
    for n in range(lines):
        line = b" ".join(words[(i + n + k) % len(words)] for k in range(12))
        body += b"(" + line + b" %d) '\n" % (i * lines + n)
    return bytes(body + b"ET")

pages_pdf(f"{docs}/pages.pdf", [text_page(i, 33) for i in range(38_130)])
pages_pdf(f"{docs}/text.pdf", [text_page(i, 60) for i in range(2_000)])
PY
"$cmd" identity_create '{"name":"Bench","organisation":"","email":""}' >/dev/null
for name in image pages text; do
  printf '%-9s %d bytes\n' "$name.pdf" "$(stat -c %s "$docs/$name.pdf")"
done


answered_ok() {
  grep -q '^{"ok"' "$work/reply" || { echo "$1 failed: $(head -c 300 "$work/reply")" >&2; exit 1; }
}

# what ours peer target
report() {
  local what=$1 ours=$2 peer=$3 time_target=$4 memory_target=$5
  awk -v what="$what" -v o="$ours" -v p="$peer" -v tt="$time_target" -v mt="$memory_target" 'BEGIN {
    split(o, a, " "); split(p, b, " ");
    printf "%-22s time %7.2f s vs %7.2f s  ratio %.2f (target <= %s)\n", what, a[1], b[1], a[1] / b[1], tt;
    if (mt != "")
      printf "%-22s peak %7.0f MB vs %7.0f MB ratio %.2f (target <= %s)\n", "", a[2] / 1024, b[2] / 1024, a[2] / b[2], mt;
  }'
}

for name in image pages; do
  in=$docs/$name.pdf
  out=$docs/$name-signed.pdf
  peer=$(measure qpdf "$in" "$docs/$name-qpdf.pdf")
  ours=$(measure "$cmd" postprocess_pdf "{\"options\":{\"pdf_path\":\"$in\",\"output_path\":\"$out\"}}")
  answered_ok postprocess_pdf
  report "sign $name.pdf" "$ours" "$peer" 1.2 1.5
  peer=$(measure pdfsig -nocert "$out")
  ours=$(measure "$cmd" pdf_signatures "{\"path\":\"$out\"}")
  answered_ok pdf_signatures
  grep -q '"intact":true' "$work/reply" || { echo "pdf_signatures did not find the signature intact" >&2; exit 1; }
  report "verify $name.pdf" "$ours" "$peer" 1.5 2
done

peer=$(measure pdftotext -raw "$docs/text.pdf" /dev/null)
ours=$(measure "$cmd" search_pdf_text "{\"path\":\"$docs/text.pdf\",\"opts\":[\"pages 1\",true,false,false]}")
answered_ok search_pdf_text
report "search text.pdf" "$ours" "$peer" 1.5 ""
