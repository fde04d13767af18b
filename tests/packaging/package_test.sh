#!/usr/bin/env bash
# CPack builds the two Debian packages; unpacked into a scratch folder, their
# programs run. Their fields, files and dependencies are as meant, the unit is
# installed but never started by the package, and lintian finds no error or
# warning.
# Usage: package_test.sh BUILD_DIR VERSION
source "$(dirname "$0")/lib.sh"
build=$1
version=$2
arch=$(dpkg --print-architecture)

expect_status "cpack" 0 cpack -G DEB -B "$scratch/packages" --config "$build/CPackConfig.cmake"
client_deb=$scratch/packages/vorly_${version}_$arch.deb
server_deb=$scratch/packages/vorly-server_${version}_$arch.deb
for deb in "$client_deb" "$server_deb"; do
  if [ ! -f "$deb" ]; then
    fail "no package $deb"
    ls "$scratch/packages" >&2
    finish
  fi
done

field() { dpkg-deb -f "$1" "$2"; }
expect_equal "vorly's name" "vorly" "$(field "$client_deb" Package)"
expect_equal "vorly-server's name" "vorly-server" "$(field "$server_deb" Package)"
for deb in "$client_deb" "$server_deb"; do
  expect_equal "$(basename "$deb"): version" "$version" "$(field "$deb" Version)"
done
# Dependencies computed from the binaries: the client needs none of the
# service's libraries.
client_depends=$(field "$client_deb" Depends)
server_depends=$(field "$server_deb" Depends)
[[ $client_depends == *libcurl* && $client_depends == *libsodium* ]] ||
  fail "vorly does not depend on libcurl and libsodium: $client_depends"
[[ $client_depends != *sqlite* && $client_depends != *libpq* ]] ||
  fail "vorly depends on the service's libraries: $client_depends"
[[ $server_depends == *libsqlite3* && $server_depends == *libsodium* ]] ||
  fail "vorly-server lacks its libraries: $server_depends"

root=$scratch/root
dpkg-deb -x "$client_deb" "$root"
dpkg-deb -x "$server_deb" "$root"
expect_status "unpacked vorly version" 0 "$root/usr/bin/vorly" version
expect_equal "unpacked vorly version" "vorly $version" "$(cat "$scratch/out")"
expect_status "unpacked vorly help" 0 "$root/usr/bin/vorly" help
expect_equal "unpacked vorly help: its size" "1791" "$(wc -c <"$scratch/out")"
expect_status "unpacked vorly --version, an unknown word" 1 "$root/usr/bin/vorly" --version
expect_equal "unpacked vorly --version: message" "Invalid Vorly command: --version" "$(cat "$scratch/err")"
expect_status "unpacked vorly-server --help" 0 "$root/usr/bin/vorly-server" --help
[[ $(head -n 1 "$scratch/out") == "Usage: vorly-server"* ]] || fail "vorly-server --help: $(head -n 1 "$scratch/out")"
expect_status "unpacked vorly-server --version" 0 "$root/usr/bin/vorly-server" --version
expect_equal "unpacked vorly-server --version" "vorly-server $version" "$(cat "$scratch/out")"

for file in usr/share/man/man1/vorly.1.gz usr/share/bash-completion/completions/vorly \
            usr/share/zsh/vendor-completions/_vorly usr/share/fish/vendor_completions.d/vorly.fish \
            usr/share/doc/vorly/copyright usr/share/doc/vorly/changelog.gz \
            usr/share/man/man8/vorly-server.8.gz usr/share/doc/vorly-server/copyright \
            usr/share/doc/vorly-server/deploy.md etc/default/vorly-server \
            usr/lib/systemd/system/vorly-server.service; do
  [ -f "$root/$file" ] || fail "the packages lack /$file"
done
expect_equal "the packaged unit's ExecStart" "ExecStart=/usr/bin/vorly-server" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/vorly-server.service")"

expect_equal "the packaged unit's EnvironmentFile" "EnvironmentFile=-/etc/default/vorly-server" \
  "$(grep '^EnvironmentFile=' "$root/usr/lib/systemd/system/vorly-server.service")"
expect_equal "vorly-server's conffiles" "/etc/default/vorly-server" "$(dpkg-deb -I "$server_deb" conffiles)"
[[ $(field "$server_deb" Description) == *PostgreSQL* ]] || fail "vorly-server's description does not name PostgreSQL"

# Installed, not started: no maintainer script enables or starts the unit.
dpkg-deb -e "$server_deb" "$scratch/control"
if grep -rqs -e 'systemctl' -e 'deb-systemd-invoke' "$scratch/control"; then
  fail "vorly-server's maintainer scripts start or enable the unit"
fi

if command -v lintian >/dev/null; then
  lintian "$client_deb" "$server_deb" >"$scratch/lintian" 2>/dev/null || true
  if grep -E '^[EW]: ' "$scratch/lintian" >&2; then fail "lintian found errors or warnings (above)"; fi
else
  fail "lintian is not installed (scripts/install-deps installs it)"
fi
finish
