#!/bin/sh
# Runs a command in a network namespace of its own where the system allows
# one, so that other programs on the machine that use port 8001 are not in its
# way; elsewhere it says so and runs on the host's network.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare -rn ip link set lo up 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "own_network.sh: no network namespace here; running on the host network (port 8001 is shared)" >&2
exec "$@"
