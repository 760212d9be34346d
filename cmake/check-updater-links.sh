#!/bin/sh
# The updater program must not load libcurl, SQLite or brotli at all, and must not itself need zstd.
# libarchive, which the program uses for the update archive, needs libzstd for its own formats, so
# zstd is checked among the program's direct needs (its dynamic section) rather than in ldd's
# transitive list.
set -eu
program=$1
libs=$(ldd "$program")
status=0
for name in libcurl libsqlite3 libbrotlidec libbrotlienc libbrotlicommon libzstd; do
  if [ "$name" = libzstd ]; then
    if readelf -d "$program" | grep NEEDED | grep -q "$name"; then
      echo "the updater program needs $name directly"
      status=1
    fi
  elif printf '%s\n' "$libs" | grep -q "$name"; then
    echo "the updater program loads $name"
    status=1
  fi
done
exit $status
