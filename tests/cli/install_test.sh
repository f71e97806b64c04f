#!/usr/bin/env bash
# cmake --install into a fresh prefix: the module, the picture library, both
# tools, a man page for each and velko-apply's bash completion land there, and
# the installed tools use the installed module and picture library.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
# The module's folder follows the build's library folder (lib/, or a multiarch one).
module=$(cd "$prefix" && find . -path '*/velko/velko.so' | head -1 | cut -c3-)
[ -n "$module" ] || { echo "the module is not installed"; exit 1; }
for file in bin/velko-apply bin/velko-sim share/man/man1/velko-apply.1 share/man/man1/velko-sim.1 \
  share/bash-completion/completions/velko-apply; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
grep -qF -- '\-\-angle' "$prefix/share/man/man1/velko-apply.1" || { echo "velko-apply.1 lacks --angle"; exit 1; }
grep -q -- 'Exit status' "$prefix/share/man/man1/velko-apply.1" || { echo "velko-apply.1 lacks the exit status"; exit 1; }
grep -qF -- '\-\-radius' "$prefix/share/man/man1/velko-sim.1" || { echo "velko-sim.1 lacks --radius"; exit 1; }
"$prefix/bin/velko-sim" | grep -qF "module: $prefix/$module" || { echo "velko-sim does not use the installed module"; exit 1; }
"$prefix/bin/velko-apply" --pattern "$prefix/out.png" --size 16x16 --angle 90 --quiet
[ -f "$prefix/$(dirname "$module")/velko-pictures.so" ] || { echo "the picture library is not installed"; exit 1; }
# A TIFF needs the picture library: the installed one is loaded.
loaded=$(LD_DEBUG=files "$prefix/bin/velko-apply" --pattern "$prefix/out.tif" --size 16x16 --angle 90 --quiet 2>&1 |
  grep -o 'file=[^ ]*velko-pictures.so' | head -1)
[ "$loaded" = "file=$prefix/$(dirname "$module")/velko-pictures.so" ] ||
  { echo "velko-apply does not use the installed picture library: $loaded"; exit 1; }
[ -f "$prefix/out.tif" ] || { echo "velko-apply wrote no TIFF"; exit 1; }
# The completion offers the option a user began to type, and the codecs after --codec.
words=$(bash -c 'source "$1"; COMP_WORDS=(velko-apply --ang); COMP_CWORD=1; _velko_apply; echo "${COMPREPLY[*]}"' _ \
  "$prefix/share/bash-completion/completions/velko-apply")
[ "$words" = "--angle" ] || { echo "completion of --ang: $words"; exit 1; }
words=$(bash -c 'source "$1"; COMP_WORDS=(velko-apply --codec pro); COMP_CWORD=2; _velko_apply; echo "${COMPREPLY[*]}"' _ \
  "$prefix/share/bash-completion/completions/velko-apply")
[ "$words" = "prores prores4444" ] || { echo "completion of --codec pro: $words"; exit 1; }
echo "installed and working under $prefix"
