#!/usr/bin/env bash
# Replies that grow with the file, through the headless driver (start-up included), each beside
# the outside tool that does the same work on the same file:
#   many matches  search_pdf_text "Hello" on 100,000 one-line pages  beside `pdftotext -raw`
#                 (every match answered)
#   long line     search_pdf_text "a" on one line of 50,000 "a"      beside `pdftotext -raw`
#                 (answered in full or refused at the reply's bound, never near 1 GiB)
#   byte ranges   pdf_signatures on 200,000 distinct /ByteRange texts beside `pdfsig -nocert`
#                 (every range reported, well under 10 s)
# Time is the best of the runs, memory the peak resident size (/usr/bin/time -v) of that run.
#   bench/pdf_replies_bench.sh [path/to/torvane-cmd] [runs]
set -euo pipefail
bench=$(dirname "$(realpath "$0")")
# shellcheck source=bench/pdf_bench_lib.sh
source "$bench/pdf_bench_lib.sh" "$@"

python3 - "$docs" "$bench" <<'PY'
import sys, zlib
docs = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from pdf_writer import stream, write_pdf

font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"

# 100,000 pages sharing one content stream that shows "Hello".
count = 100_000
objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: font, 4: stream(b"BT /F1 12 Tf 72 720 Td (Hello) Tj ET")}
for i in range(count):
    objects[5 + i] = b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>"
objects[2] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (5 + i) for i in range(count)) +
              b"] /Count %d /MediaBox [0 0 612 792] >>" % count)
write_pdf(f"{docs}/pages.pdf", objects)

# One line of 50,000 "a", Flate-coded, small enough to stay on the page.
line = b"BT /F1 0.01 Tf 10 400 Td (" + b"a" * 50_000 + b") Tj ET"
write_pdf(f"{docs}/line.pdf", {
    1: b"<< /Type /Catalog /Pages 2 0 R >>",
    2: b"<< /Type /Pages /Kids [4 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
    3: font,
    4: b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
    5: stream(zlib.compress(line), b"/Filter /FlateDecode "),
})

# 200,000 distinct byte ranges written in a comment.
ranges = b"".join(b"%% /ByteRange [0 %d %d 10]\n" % (i + 1, i + 2) for i in range(200_000))
write_pdf(f"{docs}/ranges.pdf", {
    1: b"<< /Type /Catalog /Pages 2 0 R >>",
    2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
    3: b"<< /Type /Page /Parent 2 0 R >>",
}, ranges)
PY
for name in pages line ranges; do
  printf '%-11s %d bytes\n' "$name.pdf" "$(stat -c %s "$docs/$name.pdf")"
done


# what ours peer time-target memory-target
report() {
  awk -v what="$1" -v o="$2" -v p="$3" -v tt="$4" -v mt="$5" 'BEGIN {
    split(o, a, " "); split(p, b, " ");
    printf "%-13s time %7.2f s vs %7.2f s  ratio %6.2f (%s)\n", what, a[1], b[1], a[1] / (b[1] > 0 ? b[1] : 0.01), tt;
    printf "%-13s peak %7.0f MB vs %7.0f MB ratio %6.2f (%s)\n", "", a[2] / 1024, b[2] / 1024, a[2] / b[2], mt;
  }'
}

search() {
  echo "{\"path\":\"$docs/$1\",\"opts\":[\"$2\",true,false,false]}"
}

peer=$(measure pdftotext -raw "$docs/pages.pdf" /dev/null)
ours=$(measure "$cmd" search_pdf_text "$(search pages.pdf Hello)")
matches=$(grep -o '"line_text"' "$work/reply" | wc -l)
[ "$matches" = 100000 ] || { echo "search_pdf_text answered $matches of 100000 matches: $(head -c 300 "$work/reply")" >&2; exit 1; }
report "many matches" "$ours" "$peer" "all 100000 answered" "target under 1 GiB"

peer=$(measure pdftotext -raw "$docs/line.pdf" /dev/null)
ours=$(measure -k "$cmd" search_pdf_text "$(search line.pdf a)")
grep -q -e '^{"ok"' -e "reply's limit" "$work/reply" || { echo "long line: $(head -c 300 "$work/reply")" >&2; exit 1; }
echo "long line     answer: $(head -c 120 "$work/reply")"
report "long line" "$ours" "$peer" "in full or the bound's error" "target under 1 GiB"

peer=$(measure -k pdfsig -nocert "$docs/ranges.pdf")
ours=$(measure "$cmd" pdf_signatures "{\"path\":\"$docs/ranges.pdf\"}")
reports=$(grep -o '"intact"' "$work/reply" | wc -l)
[ "$reports" = 200000 ] || { echo "pdf_signatures reported $reports of 200000 ranges: $(head -c 300 "$work/reply")" >&2; exit 1; }
report "byte ranges" "$ours" "$peer" "target under 10 s" "-"
