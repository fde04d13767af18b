# Shared by the packaging tests: a scratch folder removed at the end, and
# checks that report what differed and fail the test at its end.
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorly-packaging-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}

# expect_status WHAT EXPECTED COMMAND...: runs the command, output kept in
# $scratch/out and $scratch/err.
expect_status() {
  local what=$1 expected=$2 status=0
  shift 2
  "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  if [ "$status" -ne "$expected" ]; then
    fail "$what: status $status, not $expected"
    cat "$scratch/err" >&2
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
  fi
  echo "all checks passed"
}
