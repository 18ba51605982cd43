#!/usr/bin/env bash
# Installs the npm packages that <folder>/package-lock.json pins, each checked
# against its integrity and with no install scripts run, into <install dir>,
# and again only when the lock changes.
#
#   scripts/npm-install-locked.sh <folder> <install dir>
set -euo pipefail
from=$1 into=$2
if ! cmp -s "$from/package-lock.json" "$into/package-lock.json" 2>/dev/null || [[ ! -d $into/node_modules ]]; then
  rm -rf "$into"
  mkdir -p "$into"
  cp "$from/package.json" "$from/package-lock.json" "$into/"
  npm ci --ignore-scripts --no-audit --no-fund --prefix "$into" >/dev/null
fi
