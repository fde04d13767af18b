#!/usr/bin/env bash
# cmake --install into a scratch prefix puts every file in place, the
# installed programs run, and the installed unit names the installed service
# and verifies clean. The client's component alone installs only the client.
# Usage: install_test.sh BUILD_DIR VERSION
source "$(dirname "$0")/lib.sh"
build=$1
version=$2

server_files="bin/vorly-server
etc/default/vorly-server
lib/systemd/system/vorly-server.service
share/doc/vorly-server/changelog.gz
share/doc/vorly-server/copyright
share/doc/vorly-server/deploy.md
share/man/man8/vorly-server.8.gz"

prefix=$scratch/prefix
expect_status "cmake --install" 0 cmake --install "$build" --prefix "$prefix"
expect_equal "the files installed" "$(sort <<<"$client_files"$'\n'"$server_files")" \
  "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)"

expect_status "installed vorly version" 0 "$prefix/bin/vorly" version
expect_equal "installed vorly version" "vorly $version" "$(cat "$scratch/out")"
expect_status "installed vorly-server --version" 0 "$prefix/bin/vorly-server" --version
expect_equal "installed vorly-server --version" "vorly-server $version" "$(cat "$scratch/out")"
for page in man1/vorly.1.gz man8/vorly-server.8.gz; do
  gzip -t "$prefix/share/man/$page" || fail "$page is no gzip file"
done

unit=$prefix/lib/systemd/system/vorly-server.service
expect_equal "the unit's ExecStart" "ExecStart=$prefix/bin/vorly-server" "$(grep '^ExecStart=' "$unit")"
expect_equal "the unit's EnvironmentFile" "EnvironmentFile=-$prefix/etc/default/vorly-server" \
  "$(grep '^EnvironmentFile=' "$unit")"
expect_equal "the unit's ExecReload" 'ExecReload=/bin/kill -HUP $MAINPID' "$(grep '^ExecReload=' "$unit")"
# The settings template: every line a comment or blank, each variable it
# names one that vorly-server --help lists, mode 0644 as Debian has its
# files in /etc/default; an operator's own file is kept on the next install.
defaults=$prefix/etc/default/vorly-server
if grep -qvE '^(#.*)?$' "$defaults"; then fail "the settings template has a line that sets something"; fi
help=$("$prefix/bin/vorly-server" --help)
for variable in $(grep -o 'VORLY_[A-Z_]*=' "$defaults" | tr -d = | sort -u); do
  grep -q "$variable" <<<"$help" || fail "the settings template names $variable, which --help does not"
done
expect_equal "the settings template's mode" "644" "$(stat -c %a "$defaults")"
echo "VORLY_LISTEN=0.0.0.0:8443" >"$defaults"
expect_status "cmake --install again" 0 cmake --install "$build" --prefix "$prefix"
expect_equal "the operator's settings after another install" "VORLY_LISTEN=0.0.0.0:8443" "$(cat "$defaults")"
for setting in Type=notify StateDirectory=vorly DynamicUser=yes ProtectSystem=strict ProtectHome=yes \
               PrivateTmp=yes NoNewPrivileges=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
               SystemCallFilter=@system-service CapabilityBoundingSet= ; do
  grep -qx -- "$setting" "$unit" || fail "the unit lacks the line $setting"
done
# Verified with the installed man page, which the unit's Documentation= names.
MANPATH=$prefix/share/man expect_status "systemd-analyze verify" 0 systemd-analyze verify "$unit"
expect_equal "systemd-analyze verify's complaints" "" "$(cat "$scratch/err" "$scratch/out")"
# The hardening keeps the exposure that systemd-analyze security rates at
# 2.0 or below (it prints 1.1 now); the threshold counts in tenths.
expect_status "systemd-analyze security" 0 systemd-analyze security --offline=true --threshold=20 "$unit"

client_prefix=$scratch/client
expect_status "cmake --install --component client" 0 \
  cmake --install "$build" --prefix "$client_prefix" --component client
expect_equal "the client's files" "$client_files" \
  "$(cd "$client_prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)"
finish
