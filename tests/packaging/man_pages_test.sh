#!/usr/bin/env bash
# The man pages format without a warning, and name every word of vorly's
# command table with the options that its -h lists, and every option of
# vorly-server --help.
# Usage: man_pages_test.sh BUILD_DIR SOURCE_DIR VORLY
source "$(dirname "$0")/lib.sh"
build=$1
vorly=$3

for page in "$build/man/vorly.1" "$build/man/vorly-server.8"; do
  expect_status "groff -ww -z $page" 0 groff -ww -z -man "$page"
  expect_equal "groff's warnings on $page" "" "$(cat "$scratch/err")"
  MANWIDTH=80 expect_status "man --warnings $page" 0 man --warnings -l "$page"
  expect_equal "man's warnings on $page" "" "$(cat "$scratch/err")"
  case $(head -c 4 "$page") in
    .TH*) ;;
    *) fail "$page does not begin with .TH" ;;
  esac
  if grep -q '@[A-Z_]*@' "$page"; then fail "$page holds an unfilled @NAME@"; fi
done

# The lines of a command's entry, with roff's "\-" written "-": from its
# tagged paragraph (.TP, then the word) to the next command's, or to the
# next section. The options' own paragraphs begin with "-", not a letter.
# command_entry PAGE WORD
command_entry() {
  sed 's/\\-/-/g' "$1" | awk -v word="$2" '
    /^[.]S[HS] / { inside = 0 }
    previous == ".TP" && /^[.]B[IR]* "?[a-z]/ {
      entry = $2
      gsub(/"/, "", entry)
      inside = entry == word
    }
    inside { print }
    { previous = $0 }'
}

# Every command word, as the page's own entry, naming each of the
# command's options.
for word in $(command_words "$2"); do
  entry=$(command_entry "$build/man/vorly.1" "$word")
  if [ -z "$entry" ]; then
    fail "vorly.1 has no entry for $word"
    continue
  fi
  for option in $(command_options "$vorly" "$word"); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$entry" ||
      fail "vorly.1 does not name $option in the entry for $word"
  done
done
for name in VORLY_SERVICE_URL VORLY_CA_FILE SSL_CERT_FILE SSL_CERT_DIR https_proxy HOME XDG_STATE_HOME; do
  grep -q "$name" "$build/man/vorly.1" || fail "vorly.1 does not name $name"
done
grep -q '^\.SH FILES' "$build/man/vorly.1" && grep -q '~/.vorly.json' "$build/man/vorly.1" ||
  fail "vorly.1 has no FILES with ~/.vorly.json"
for file in '~/.local/state/vorly/state' '~/.local/state/vorly/backups/'; do
  grep -qF "$file" "$build/man/vorly.1" || fail "vorly.1 does not name $file"
done
for section in "EXIT STATUS" ENVIRONMENT EXAMPLES; do
  grep -q "^\.SH $section" "$build/man/vorly.1" || fail "vorly.1 has no $section"
done

# Every option and environment variable that the service itself lists.
help=$("$build/server/vorly-server" --help)
for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  grep -q -- "^\.BR* ${option//-/\\\\-}\b" "$build/man/vorly-server.8" ||
    fail "vorly-server.8 has no entry for $option"
done
for variable in $(grep -o 'VORLY_[A-Z_]*' <<<"$help" | sort -u); do
  grep -q "$variable" "$build/man/vorly-server.8" || fail "vorly-server.8 does not name $variable"
done
for section in SIGNALS LOGS FILES DEPLOYMENT "EXIT STATUS"; do
  grep -q "^\.SH $section" "$build/man/vorly-server.8" || fail "vorly-server.8 has no $section"
done
finish
