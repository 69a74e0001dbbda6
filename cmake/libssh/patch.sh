#!/usr/bin/env bash
# Applies this project's patches (patches/*.patch, in name order) to an unpacked
# libssh source package, on top of Debian's own. The build machine's libssh
# (scripts/build-libssh) and the Windows one (cmake/windows/deps.sh) both get them.
# Usage: patch.sh SOURCE_DIR
set -euo pipefail
for p in "$(dirname "$0")"/patches/*.patch; do
  patch -d "$1" -p1 -s --forward --no-backup-if-mismatch <"$p" ||
    { echo "libssh: $(basename "$p") does not apply" >&2; exit 1; }
done
