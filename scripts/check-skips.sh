#!/usr/bin/env bash
# Fails when a test of a ctest run did not run (skipped or disabled) and is
# not in tests/allowed-skips.txt. Reads the JUnit files ctest wrote with
# --output-junit.
#
#   scripts/check-skips.sh RESULTS.xml...
set -euo pipefail
cd "$(dirname "$0")/.."

allowed_file=tests/allowed-skips.txt
[ $# -gt 0 ] || { echo "check-skips.sh: no result file named" >&2; exit 2; }
allowed=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$allowed_file" | awk '{print $1}')
unexpected=0
for results in "$@"; do
  [ -s "$results" ] || { echo "check-skips.sh: $results is missing or empty" >&2; exit 1; }
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    if grep -qxF -- "$name" <<<"$allowed"; then
      echo "allowed skip: $name ($(grep -F -- "$name" "$allowed_file" | head -n 1 | cut -d' ' -f2- | sed 's/^ *//'))"
    else
      echo "unexpected skip: $name (in $results)" >&2
      unexpected=1
    fi
  done < <(sed -n 's/.*<testcase name="\([^"]*\)".* status="\(notrun\|disabled\)".*/\1/p' "$results")
done
exit $unexpected
