#!/usr/bin/env bash
# A client-only build looks for none of the service's libraries, builds and
# installs vorly with its man page and completions, and nothing of the
# service.
# Usage: client_only_test.sh SOURCE_DIR VERSION
source "$(dirname "$0")/lib.sh"
source_dir=$1
version=$2
build=$scratch/build

expect_status "configuring a client-only build" 0 \
  cmake -S "$source_dir" -B "$build" -DVORLY_CLIENT_ONLY=ON -DCMAKE_BUILD_TYPE=Release
cat "$scratch/err" >&2
# OpenSSL is the client's own: libcurl's TLS, and the digests of its sync
# state; so is libsodium, its encryption.
for library in sqlite3 cpp-httplib libsystemd Boost libpq; do
  if grep -qi "^[A-Z_]*${library}[A-Z_]*:" "$build/CMakeCache.txt" ||
     grep -qi "Checking for module '$library'" "$scratch/out"; then
    fail "the client-only build looks for $library"
  fi
done
expect_status "building the client" 0 cmake --build "$build" -j 2
tail -n 20 "$scratch/out" | grep -i -e error -e warning >&2 || true

expect_status "vorly version" 0 "$build/vorly" version
expect_equal "vorly version" "vorly $version" "$(cat "$scratch/out")"
needed=$(readelf -d "$build/vorly" | grep NEEDED)
[[ $needed != *sqlite* && $needed != *systemd* && $needed != *libpq* ]] ||
  fail "the client links the service's libraries: $needed"
[[ $needed == *libsodium* ]] || fail "the client does not link libsodium, its encryption: $needed"

expect_status "installing the client-only build" 0 cmake --install "$build" --prefix "$scratch/prefix"
expect_equal "what a client-only build installs" "$client_files" "$(cd "$scratch/prefix" && find . -type f | sed 's|^\./||' | sort)"
finish
