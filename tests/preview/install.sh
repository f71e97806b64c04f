#!/usr/bin/env bash
# Installs the browser tests' npm packages exactly as the lock file says, once
# per change of the lock file (npm ci starts from an empty node_modules).
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.velko-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
echo "installed the browser tests' npm packages"
