#!/usr/bin/env bash
# The trust checks under Wine with certificates made for this run: the test
# CA goes into the local machine's ROOT store first, from a process of its
# own, since a process's chain engine keeps the stores it saw first.
#
#   trust-wine-test.sh BIN_DIR WINE_PREFIX
set -euo pipefail

bin=${1:?usage: trust-wine-test.sh BIN_DIR WINE_PREFIX}
prefix=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

"$here/../../scripts/freeradius/make-pki.sh" "$work/pki" >/dev/null
"$here/run-under-wine.sh" "$prefix" "$bin/nbk_device_setup.exe" root-ca "$(windows_path "$work/pki/ca.der")"
"$here/run-under-wine.sh" "$prefix" "$bin/trust_test.exe" "$(windows_path "$work/pki")"
