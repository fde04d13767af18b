# bash completion for vorly: command words, each command's options, files
# for -f and the keys of ~/.vorly.json for -k (never asked of the service).

# The keys of the registry, one a line, with the escapes that vorly writes
# (\u003c, \u003e, \u0026, \" and \\) undone.
_vorly_keys() {
  local registry="$HOME/.vorly.json"
  [[ -r $registry ]] || return 0
  sed -n -e '/^[[:space:]]*"[Kk][Ee][Yy]"[[:space:]]*:/{
    s/^[^:]*:[[:space:]]*"\(.*\)"[[:space:]]*,\{0,1\}[[:space:]]*$/\1/
    s/\\u003c/</g
    s/\\u003e/>/g
    s/\\u0026/\&/g
    s/\\"/"/g
    s/\\\\/\\/g
    p
  }' "$registry"
}

_vorly() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local commands="register login logout change-password reset-password add rm push pull update ls status diff sync history restore forget backups help version track untrack encryption"
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return 0
  fi
  # encryption takes a second word, and its own options after it.
  if [[ ${COMP_WORDS[1]} == encryption ]]; then
    if ((COMP_CWORD == 2)) && [[ $cur != -* ]]; then
      COMPREPLY=($(compgen -W "enable status recover disable" -- "$cur"))
      return 0
    fi
    case ${COMP_WORDS[2]} in
      enable | recover | disable) COMPREPLY=($(compgen -W "--password-stdin -h" -- "$cur")) ;;
      *) COMPREPLY=($(compgen -W "-h" -- "$cur")) ;;
    esac
    return 0
  fi

  local options
  case ${COMP_WORDS[1]} in
    add) options="-f -k -h" ;;
    rm | push | pull | forget | backups) options="-k -h" ;;
    history) options="-k -json -h" ;;
    diff) options="-k -exit-code -color -h" ;;
    restore) options="-b -k -v -h" ;;
    sync) options="-a -n -h" ;;
    register | login) options="--password-stdin" ;;
    logout) options="-a -o -h" ;;
    change-password) options="-t -h" ;;
    status) options="-exit-code -json -h" ;;
    version) options="-h" ;;
    track) options="-d -k -h" ;;
    untrack) options="-k -h" ;;
    *) return 0 ;;  # the other commands take no options
  esac

  # A folder to track.
  if [[ $prev == -d && ${COMP_WORDS[1]} == track ]]; then
    compopt -o dirnames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
    return 0
  fi
  if [[ $prev == -k && $options == *-k* ]]; then
    # Filtered here, not by compgen -W, which would expand what a key holds.
    local key
    while IFS= read -r key; do
      [[ $key == "$cur"* ]] && COMPREPLY+=("$key")
    done < <(_vorly_keys)
    return 0
  fi
  # A version number: nothing to offer, and no file names either.
  if [[ ($prev == -v || $prev == -b) && $options == *$prev* ]]; then
    return 0
  fi
  if [[ $prev == -f && $options == *-f* ]]; then
    compopt -o default 2>/dev/null
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  fi
  return 0
}

complete -F _vorly vorly
