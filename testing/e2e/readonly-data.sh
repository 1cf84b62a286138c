#!/bin/sh
# Starts the program named by QELM_READONLY_PROGRAM with its data folder
# ($XDG_CONFIG_HOME/Korvalis) read-only. As root no file mode stops a write,
# so the folder is bound read-only onto itself in a mount namespace of this
# process alone, gone with it; the process id stays the program's.
set -eu
dir="$XDG_CONFIG_HOME/Korvalis"
exec unshare --mount --propagation private sh -c \
  'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && exec "$2"' sh "$dir" "$QELM_READONLY_PROGRAM"
