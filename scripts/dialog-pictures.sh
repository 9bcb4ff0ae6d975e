#!/usr/bin/env bash
# Pictures of every dialog of the module as a user meets it, in a 240x320
# (Pocket PC portrait) virtual desktop on Xvfb: the module's own dialog
# procedures on a sample device (profiles "DEFAULT" and "Office", the test CA
# installed and trusted, the device's two inner methods registered, the chain
# of a server it does not know for the unknown-server dialog), opened through the module's
# entry points and worked as a user would: docs/dialogs/<id>-<name>.png, shown
# in the README between its gallery markers. The sample device lives in a Wine
# prefix of its own, made afresh each time. Layout defects of the templates
# (a control outside its dialog or the 240-pixel width, overlapping controls,
# text that does not fit) are printed, and make the script fail after writing
# the pictures.
#
#   scripts/dialog-pictures.sh [BUILD_DIR]      default build/win32-i686
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/win32-i686}
mkdir -p "$build"
build=$(cd "$build" && pwd)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake >/dev/null
fi
cmake --build "$build" --target nbk_dialog_gallery >/dev/null
command -v python3 >/dev/null || { echo "dialog-pictures: python3 is needed" >&2; exit 1; }

work=$(mktemp -d)
prefix="$build/wine-prefix-pictures"
trap 'rm -rf "$work" "$prefix"' EXIT
windows() { local path=$1; printf 'Z:%s' "${path//\//\\}"; }
scripts/freeradius/make-pki.sh "$work/pki" >/dev/null
rm -rf "$prefix"
status=0
tests/win32/run-under-wine.sh "$build/wine-prefix" --display "$build/bin/nbk_dialog_gallery.exe" --check \
    >"$work/check.txt" || status=$?
tr -d '\r' <"$work/check.txt" | grep '^defect:' >&2 || true
tests/win32/run-under-wine.sh "$prefix" --display "$build/bin/nbk_dialog_gallery.exe" --pictures "$(windows "$work")" \
    "$(windows "$work/pki/ca.der")" "$(windows "$work/pki/untrusted-server.der")" \
    "$(windows "$work/pki/untrusted-ca.der")" \
    >"$work/listing.txt" || status=$?
tr -d '\r' <"$work/listing.txt" >"$work/listing"
grep -q '^template ' "$work/listing" || { echo "dialog-pictures: no dialog was shown" >&2; exit 1; }

python3 - "$work" resources/resource.h docs/dialogs README.md <<'PYTHON'
import pathlib, re, struct, sys, zlib

work, header, out, readme = map(pathlib.Path, sys.argv[1:5])
names = {int(n): m.lower().replace("_", "-")
         for m, n in re.findall(r"#define IDD_(\w+) (\d+)", header.read_text())}

def bmp_to_png(source, target):
    data = source.read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24, "24-bit pictures only"
    row = (width * 3 + 3) & ~3
    raw = bytearray()
    for y in range(abs(height)):
        stored = height - 1 - y if height > 0 else y  # bottom-up unless the height is negative
        line = data[offset + stored * row:][:width * 3]
        pixels = bytearray(line)
        pixels[0::3], pixels[2::3] = line[2::3], line[0::3]  # BGR to RGB
        raw += b"\0" + pixels
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    target.write_bytes(png)

out.mkdir(parents=True, exist_ok=True)
for old in out.glob("*.png"):
    old.unlink()
cells = []
shown = []
for line in (work / "listing").read_text().splitlines():
    match = re.match(r"template (\d+) ?(.*)$", line)
    if match:
        shown.append((int(match.group(1)), match.group(2).strip()))
for number, caption in sorted(shown):
    name = names.get(number, "dialog")
    target = out / f"{number}-{name}.png"
    bmp_to_png(work / f"dialog-{number}.bmp", target)
    label = f"{number} {caption or name.replace('-', ' ')}"
    cells.append(f'<img src="{target.as_posix()}" width="240" alt="{label}"><br>{label}')

rows = ["| | | |", "|---|---|---|"]
for i in range(0, len(cells), 3):
    group = cells[i:i + 3] + [""] * (3 - len(cells[i:i + 3]))
    rows.append("| " + " | ".join(group) + " |")
begin, end = "<!-- dialog pictures: scripts/dialog-pictures.sh -->", "<!-- end of dialog pictures -->"
text = readme.read_text()
if begin not in text:
    sys.exit("dialog-pictures: the README has no gallery markers")
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
readme.write_text(head + begin + "\n" + "\n".join(rows) + "\n" + end + tail)
print(f"dialog-pictures: {len(cells)} pictures in {out}")
PYTHON
exit "$status"
