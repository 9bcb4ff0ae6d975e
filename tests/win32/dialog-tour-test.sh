#!/usr/bin/env bash
# Every dialog opens through the module's entry points on the sample device
# and is captured, as scripts/dialog-pictures.sh makes the README's pictures;
# in a Wine prefix of its own, made afresh, so that the sample device's
# profiles and certificates meet no other test.
#
#   dialog-tour-test.sh BIN_DIR PREFIX
set -euo pipefail

bin=${1:?usage: dialog-tour-test.sh BIN_DIR PREFIX}
prefix=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work" "$prefix"' EXIT
windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

"$here/../../scripts/freeradius/make-pki.sh" "$work/pki" >/dev/null
rm -rf "$prefix"
"$here/run-under-wine.sh" "$prefix" --display "$bin/nbk_dialog_gallery.exe" --pictures "$(windows_path "$work")" \
    "$(windows_path "$work/pki/ca.der")" "$(windows_path "$work/pki/untrusted-server.der")" \
    "$(windows_path "$work/pki/untrusted-ca.der")" | tr -d '\r' >"$work/listing"
cat "$work/listing"
for id in 101 103 104 105 106 108 110 111 112 113 114 128; do
    grep -q "^template $id" "$work/listing" || { echo "dialog-tour: template $id was not shown"; exit 1; }
    [ -s "$work/dialog-$id.bmp" ] || { echo "dialog-tour: no picture of $id"; exit 1; }
done
grep -qx "template 110 Nimbrook Profile: Office" "$work/listing" || { echo "dialog-tour: the properties of 'Office' were not opened"; exit 1; }
echo "dialog-tour: ok"
