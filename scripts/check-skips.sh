#!/usr/bin/env bash
# Fails when a test of a ctest run did not run (skipped or disabled) and is
# not in tests/allowed-skips.txt, whose lines are a ctest name and the reason
# it may skip. Reads the JUnit files ctest wrote with --output-junit.
#
#   scripts/check-skips.sh RESULTS.xml...
set -euo pipefail
cd "$(dirname "$0")/.."

allowed_file=tests/allowed-skips.txt
[ $# -gt 0 ] || { echo "check-skips.sh: no result file named" >&2; exit 2; }
# name<TAB>reason for every entry; an entry without a reason is refused.
allowed=$(awk '{ sub(/#.*/, "") } NF == 0 { next }
               NF == 1 { printf "check-skips.sh: %s in %s gives no reason\n", $1, FILENAME > "/dev/stderr"; bad = 1 }
               { name = $1; $1 = ""; sub(/^[ \t]+/, ""); print name "\t" $0 }
               END { exit bad }' "$allowed_file")
unexpected=0
for results in "$@"; do
  [ -s "$results" ] || { echo "check-skips.sh: $results is missing or empty" >&2; exit 1; }
  while IFS= read -r name; do
    reason=$(awk -F '\t' -v name="$name" '$1 == name { print $2; exit }' <<<"$allowed")
    if [ -n "$reason" ]; then
      echo "allowed skip: $name ($reason)"
    else
      echo "unexpected skip: $name (in $results)" >&2
      unexpected=1
    fi
  done < <(sed -n 's/.*<testcase name="\([^"]*\)".* status="\(notrun\|disabled\)".*/\1/p' "$results")
done
exit $unexpected
