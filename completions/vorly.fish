# fish completion for vorly: command words, each command's options, files for
# -f and the keys of ~/.vorly.json for -k (never asked of the service).

# The keys of the registry, one a line, with the escapes that vorly writes
# (\u003c, \u003e, \u0026, \" and \\) undone. In fish's single quotes a
# backslash is written twice.
function __vorly_keys
    set -l registry $HOME/.vorly.json
    test -r $registry; or return 0
    sed -n -e '/^[[:space:]]*"[Kk][Ee][Yy]"[[:space:]]*:/{
    s/^[^:]*:[[:space:]]*"\(.*\)"[[:space:]]*,\{0,1\}[[:space:]]*$/\1/
    s/\\\\u003c/</g
    s/\\\\u003e/>/g
    s/\\\\u0026/\&/g
    s/\\\\"/"/g
    s/\\\\\\\\/\\\\/g
    p
  }' $registry
end

set -l commands register login logout change-password reset-password add rm push pull update ls status diff sync history restore forget backups help version track untrack encryption

complete -c vorly -f
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a register -d 'Create a new account'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a login -d 'Log this machine in'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a logout -d 'End sessions of the account'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a reset-password -d 'Ask for a password-reset mail'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a change-password -d 'Change the password'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a add -d 'Upload a file under a new key'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a push -d 'Upload a tracked file again'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a pull -d 'Download a file'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a update -d 'Register files added elsewhere'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a ls -d 'List the files of the account'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a rm -d 'Remove a file from the account'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show where each tracked file stands'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a diff -d "Compare a local file with the account's copy"
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a sync -d 'Pull or push every file changed on one side'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a history -d 'List the versions of a file'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a restore -d 'Write an earlier version of a file here'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a forget -d 'Stop tracking a file on this machine'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a backups -d 'List the backups kept of a file'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the help text'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a track -d 'Track a whole folder under a key prefix'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a untrack -d 'Stop tracking a folder here'
complete -c vorly -n "not __fish_seen_subcommand_from $commands" -a encryption -d 'End-to-end encryption of the account'

complete -c vorly -n '__fish_seen_subcommand_from add' -o f -r -F -d 'File path'
complete -c vorly -n '__fish_seen_subcommand_from add rm push pull diff history restore forget backups track untrack' -o k -x -a '(__vorly_keys)' -d 'File key'
complete -c vorly -n '__fish_seen_subcommand_from restore' -o v -x -d "Version number, as 'vorly history' lists it"
complete -c vorly -n '__fish_seen_subcommand_from restore' -o b -x -d "Backup number, as 'vorly backups' lists it"
complete -c vorly -n '__fish_seen_subcommand_from status diff' -o exit-code -d 'End with status 1 when anything differs'
complete -c vorly -n '__fish_seen_subcommand_from status history' -o json -d 'Write one JSON object'
complete -c vorly -n '__fish_seen_subcommand_from diff' -o color -x -a 'auto always never' -d 'Colour the differences'
complete -c vorly -n '__fish_seen_subcommand_from sync' -o a -d "Also take the account's keys not tracked here"
complete -c vorly -n '__fish_seen_subcommand_from sync' -o n -d 'Show what would be done and change nothing'
complete -c vorly -n '__fish_seen_subcommand_from register login' -l password-stdin -d 'Read the password from standard input'
complete -c vorly -n '__fish_seen_subcommand_from logout' -o a -d 'Logout ALL sessions'
complete -c vorly -n '__fish_seen_subcommand_from logout' -o o -d 'Logout all OTHER sessions'
complete -c vorly -n '__fish_seen_subcommand_from change-password' -o t -d 'Reset the password with a token'
complete -c vorly -n '__fish_seen_subcommand_from track' -o d -x -a '(__fish_complete_directories)' -d 'The folder'
complete -c vorly -n '__fish_seen_subcommand_from encryption; and not __fish_seen_subcommand_from enable status recover disable' -a 'enable status recover disable'
complete -c vorly -n '__fish_seen_subcommand_from enable recover disable' -l password-stdin -d 'Read the secrets from standard input'
