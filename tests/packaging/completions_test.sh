#!/usr/bin/env bash
# The completions load in bash, zsh and fish without a word on standard
# error, and complete command words, options, and keys from ~/.vorly.json:
# every word of vorly's command table and every option that its -h lists.
# Usage: completions_test.sh SOURCE_DIR VORLY
source "$(dirname "$0")/lib.sh"
completions=$1/completions
vorly=$2
command_list=$(command_words "$1")

# A registry as vorly writes it, with keys that need care: a blank, and "&",
# which vorly writes \u0026.
export HOME=$scratch/home
mkdir -p "$HOME"
cat >"$HOME/.vorly.json" <<'JSON'
{
  "accessToken": "token",
  "configs": [
    {
      "key": "vimrc",
      "path": "~/.vimrc"
    },
    {
      "key": "zsh rc",
      "path": "~/.zshrc"
    },
    {
      "key": "a\u0026b",
      "path": "~/ab"
    }
  ]
}
JSON
all_words=$(tr '\n' ' ' <<<"$command_list" | sed 's/ $//')
keys=$(printf 'a&b\nvimrc\nzsh rc')

# Each command's options as its -h lists them,
# and whether -h prints a usage (then bash offers -h too).
declare -A options_of usage_of
for word in $command_list; do
  options_of[$word]=$(command_options "$vorly" "$word" | tr '\n' ' ' | sed 's/ $//')
  usage_of[$word]=no
  if has_usage "$vorly" "$word"; then usage_of[$word]=yes; fi
done

# ---- bash ----

# bash_complete WORDS...: the replies of _vorly for the last word, one a line, sorted.
bash_complete() {
  bash --norc --noprofile -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vorly vorly "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completions/vorly.bash" "$@"
}

expect_status "sourcing the bash completion" 0 bash --norc --noprofile -c 'source "$1"; complete -p vorly' _ \
  "$completions/vorly.bash"
expect_equal "bash: what sourcing writes to standard error" "" "$(cat "$scratch/err")"
expect_equal "bash: the registered completion" "complete -F _vorly vorly" "$(cat "$scratch/out")"
if [ -r /usr/share/bash-completion/bash_completion ]; then
  expect_status "sourcing after bash-completion" 0 bash --norc --noprofile -c \
    'source /usr/share/bash-completion/bash_completion; source "$1"' _ "$completions/vorly.bash"
  expect_equal "bash-completion: standard error" "" "$(cat "$scratch/err")"
fi

while IFS='|' read -r words expected; do
  read -r -a argv <<<"$words"
  case $words in *' ') argv+=("") ;; esac
  expect_equal "bash: $words" "$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sed 's/_/ /g' | sort)" \
    "$(bash_complete "${argv[@]}" | sed '/^$/d')"
done <<'CASES'
vorly |add backups change-password diff encryption forget help history login logout ls pull push register reset-password restore rm status sync track untrack update version
vorly encryption |disable enable recover status
vorly encryption enable -|--password-stdin -h
vorly p|pull push
vorly re|register reset-password restore
vorly s|status sync
vorly t|track
vorly track -|-d -h -k
vorly untrack -|-h -k
vorly add -|-f -h -k
vorly logout -|-a -h -o
vorly change-password -|-h -t
vorly version -|-h
vorly ls -|
vorly push -k |a&b vimrc zsh_rc
vorly pull -k v|vimrc
vorly rm -k z|zsh_rc
vorly add -f ~/x -k a|a&b
vorly login -|--password-stdin
vorly restore -v |
vorly restore -k vimrc -v |
vorly sync -|-a -h -n
CASES

expect_equal "bash: command words" "$command_list" "$(bash_complete vorly "" | sed '/^$/d')"

# Every command: its options offered after "-", and the keys after -k.
for word in $command_list; do
  expected=${options_of[$word]}
  if [ "${usage_of[$word]}" = yes ]; then expected="$expected -h"; fi
  expect_equal "bash: the options of $word" "$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort)" \
    "$(bash_complete vorly "$word" - | sed '/^$/d')"
  case " ${options_of[$word]} " in
    *" -k "*) expect_equal "bash: keys after $word -k" "$keys" "$(bash_complete vorly "$word" -k "")" ;;
  esac
done

# ---- zsh ----

expect_status "zsh: compinit with the completion on fpath" 0 zsh -f -c '
  fpath=("$1" $fpath)
  autoload -Uz compinit
  compinit -u -d "$2/zcompdump"
  print -r -- $_comps[vorly]
  autoload +X _vorly' _ "$completions" "$scratch"
expect_equal "zsh: standard error" "" "$(cat "$scratch/err")"
expect_equal "zsh: the function for vorly" "_vorly" "$(cat "$scratch/out")"

# The file sourced with zsh's completion functions stood in for by ones that
# print what they were given.
zsh_complete() {
  zsh -f -c '
    _describe() { print -rl -- ${(P)4} }
    _arguments() { print -rl -- "$@" }
    _wanted() { shift 3; "$@" }
    compadd() { print -rl -- ${(P)${@[-1]}} }
    words=("${(@s:,:)1}")
    CURRENT=${#words}
    source "$2"
    if [[ -n $3 ]]; then _vorly_keys; fi' _ "$1" "$completions/_vorly" "${2:-}"
}
expect_equal "zsh: command words" "$all_words" \
  "$(zsh_complete "vorly," | cut -d: -f1 | sort | tr '\n' ' ' | sed 's/ $//')"
expect_equal "zsh: options of add" "-f[file path]:file:_files -k[file key]:key:_vorly_keys" \
  "$(zsh_complete "vorly,add,-" | tr '\n' ' ' | sed 's/ $//')"
expect_equal "zsh: options of logout" "(-o)-a[end all sessions] (-a)-o[end all other sessions]" \
  "$(zsh_complete "vorly,logout,-" | tr '\n' ' ' | sed 's/ $//')"
expect_equal "zsh: keys" "$keys" \
  "$(zsh_complete "vorly,version,-" keys | sort)"
for word in $command_list; do
  specs=$(zsh_complete "vorly,$word,-")
  expect_equal "zsh: the options of $word" "$(tr ' ' '\n' <<<"${options_of[$word]}" | sed '/^$/d')" \
    "$(sed -n 's/^\(([^)]*)\)\{0,1\}\(-[-a-z]*\).*/\2/p' <<<"$specs" | sort)"
  case " ${options_of[$word]} " in
    *" -k "*)
      grep -q -- '^-k\[.*\]:key:_vorly_keys$' <<<"$specs" || fail "zsh: -k of $word does not complete keys" ;;
  esac
done

# ---- fish ----

fish_complete() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completions/vorly.fish" "$1" | cut -f1 | sort
}
expect_status "sourcing the fish completion" 0 fish --no-config -c 'source $argv[1]' "$completions/vorly.fish"
expect_equal "fish: standard error" "" "$(cat "$scratch/err")"
expect_equal "fish: command words" "$(tr ' ' '\n' <<<"$all_words")" "$(fish_complete "vorly ")"
expect_equal "fish: options of logout" "$(printf -- '-a\n-o')" "$(fish_complete "vorly logout -")"
expect_equal "fish: keys" "$keys" "$(fish_complete "vorly push -k ")"
for word in $command_list; do
  expect_equal "fish: the options of $word" "$(tr ' ' '\n' <<<"${options_of[$word]}" | sed '/^$/d')" \
    "$(fish_complete "vorly $word -" | sed '/^$/d')"
  case " ${options_of[$word]} " in
    *" -k "*) expect_equal "fish: keys after $word -k" "$keys" "$(fish_complete "vorly $word -k ")" ;;
  esac
done
expect_equal "fish: nothing offered for a version number" "" "$(fish_complete "vorly restore -k vimrc -v ")"
finish
