#!/bin/sh
# Runs a command in a network namespace of its own where the system allows
# one, so that other programs on the machine that use port 8001 are not in its
# way; elsewhere it says so and runs on the host's network.
# Where it can, the command also runs in a process namespace of its own,
# under a shell as the namespace's first process: whatever the command
# started ends with that shell, even when this script's process is killed
# (ctest's time-out does so; --kill-child passes it on). The command itself is
# not that first process, which would ignore signals it has no handler for.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  for flags in "-rn --pid --fork --kill-child --mount-proc" "-rn"; do
    # shellcheck disable=SC2086 # the flags are words
    if unshare $flags ip link set lo up 2>/dev/null; then
      [ "$flags" = "-rn" ] &&
        echo "own_network.sh: no process namespace here; what the command leaves running outlives it" >&2
      exec unshare $flags sh -c 'ip link set lo up && "$@"' sh "$@"
    fi
  done
fi
echo "own_network.sh: no network namespace here; running on the host network (port 8001 is shared)" >&2
exec "$@"
