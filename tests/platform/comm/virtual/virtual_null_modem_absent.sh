#!/bin/sh
# Fails when a program or library that ships carries any symbol of the in-process virtual
# null-modem pair, the test backend that only tests and tools may link. Usage: the files.
status=0
for file in "$@"; do
  found=$(nm -C "$file" | grep -E 'platform::virtual_pair::|KestaNullModem') || true
  if [ -n "$found" ]; then
    echo "$file carries the virtual null-modem pair:" >&2
    echo "$found" | head -n 20 >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no symbol of the virtual null-modem pair in: $*"
exit "$status"
