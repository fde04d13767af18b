#!/usr/bin/env bash
# Fails on an include that points from a lower layer to a higher one. Each
# folder names the include paths its files may use; the build's libraries
# keep calls from pointing up, this keeps headers from doing so.
#   tests/layers_test.sh [ROOT]
set -uo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

# folder (files directly in it, or below it when it ends in /**) and the
# extended regular expression that every quoted include there must match.
rules=(
  'platform|^platform/'
  'config|^(platform|config)/'
  'crypto|^(platform|crypto)/'
  'api|^(platform|config|crypto|api)/'
  'server/base|^(platform/|server/base/)'
  'server/http|^(platform/|server/base/|server/http/)'
  'server/guard|^(platform/|server/base/|server/guard/)'
  'server/store|^(platform/|server/base/|server/guard/|server/store/)'
  'server/store/sqlite|^(platform/|server/base/|server/guard/|server/store/[^/]+$|server/store/sqlite/)'
  'server/store/postgres|^(platform/|server/base/|server/guard/|server/store/[^/]+$|server/store/postgres/)'
  'server/service|^(platform/|server/base/|server/http/|server/guard/|server/store/[^/]+$|server/service/)'
  'server|^(platform|server)/'
)

failures=0
for rule in "${rules[@]}"; do
  folder=${rule%%|*}
  allowed=${rule#*|}
  for file in "$folder"/*.cpp "$folder"/*.hpp; do
    [ -f "$file" ] || continue
    while IFS= read -r line; do
      included=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$line")
      if ! grep -qE "$allowed" <<<"$included"; then
        echo "$file includes $included, which its layer may not use"
        failures=$((failures + 1))
      fi
    done < <(grep -E '^#include "' "$file")
  done
done
# The client knows nothing of the service.
while IFS= read -r hit; do
  echo "$hit: the client includes the service"
  failures=$((failures + 1))
done < <(grep -nE '^#include "server/' vorly.cpp api/*.?pp config/*.?pp crypto/*.?pp platform/*.?pp 2>/dev/null)

if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) point up"
  exit 1
fi
echo "every include points down"
