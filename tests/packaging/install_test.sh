#!/usr/bin/env bash
# cmake --install into a scratch prefix puts every file in place, the
# installed programs run, and the installed unit names the installed service
# and verifies clean. The client's component alone installs only the client.
# Usage: install_test.sh BUILD_DIR VERSION
source "$(dirname "$0")/lib.sh"
build=$1
version=$2

server_files="bin/vorly-server
lib/systemd/system/vorly-server.service
share/doc/vorly-server/changelog.gz
share/doc/vorly-server/copyright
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
