# Shared by the packaging tests: a scratch folder removed at the end, the
# files a client installation holds, and checks that report what differed
# and fail the test at its end.
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorly-packaging-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

# What an installation of the client holds, below a prefix other than /usr,
# sorted (below /usr, the zsh completion is in vendor-completions).
client_files="bin/vorly
share/bash-completion/completions/vorly
share/doc/vorly/README.md
share/doc/vorly/changelog.gz
share/doc/vorly/copyright
share/doc/vorly/protocol.md
share/fish/vendor_completions.d/vorly.fish
share/man/man1/vorly.1.gz
share/zsh/site-functions/_vorly"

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

# command_words SOURCE_DIR: the words of vorly's command table (kCommands in
# vorly.cpp), sorted, one a line; so a command added there must also be
# documented and completed. Fails the test when the table cannot be read.
command_words() {
  local words
  words=$(sed -n '/^constexpr Command kCommands\[\] = {/,/^};/s/^ *{"\([a-z-]*\)", .*/\1/p' "$1/vorly.cpp" | sort)
  local word
  for word in add change-password help login logout ls pull push register reset-password rm update version; do
    grep -qx -- "$word" <<<"$words" || fail "no command word $word found in $1/vorly.cpp"
  done
  printf '%s\n' "$words"
}

# has_usage VORLY WORD: whether "vorly WORD -h" prints a usage, as the
# commands with an option set do. The service URL is no https URL, so that
# a command that ignores -h fails before any request.
has_usage() {
  local usage
  usage=$(HOME=$scratch/usage-home VORLY_SERVICE_URL=http://not-https.invalid "$1" "$2" -h </dev/null 2>&1) || true
  [[ $usage == Usage* ]]
}

# command_options VORLY WORD: the options of the command, sorted, one a line:
# those that "vorly WORD -h" lists, and --password-stdin of register and
# login, which is no member of an option set.
command_options() {
  {
    if has_usage "$1" "$2"; then
      HOME=$scratch/usage-home "$1" "$2" -h </dev/null 2>&1 | sed -n 's/^  \(-[a-z][a-z-]*\).*/\1/p'
    fi
    case $2 in register | login) echo --password-stdin ;; esac
  } | sort
}
