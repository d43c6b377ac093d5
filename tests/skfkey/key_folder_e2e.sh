#!/bin/sh
# Scenario folders of the simulated keys that someone else could change under
# their owner are refused at once, and only their owner uses a folder: an
# outside program's SKF_ConnectDev answers SAR_FAIL (key_client exits 3),
# without a server started for a refused folder.
# Usage: key_folder_e2e.sh KEY_CLIENT SIM_LIBRARY_DIR
set -eu
client=$1
export LD_LIBRARY_PATH="$2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
base=$(mktemp -d /tmp/qvkeyf.XXXXXX)
chmod 0711 "$base"  # another user may pass, not look or write
pids=""
cleanup() {
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  for d in "$base"/*; do [ -S "$d/key.sock" ] && kill_server "$d"; done
  rm -rf "$base"
}
trap cleanup EXIT

# The key server of a folder, found by its whole command line, ended by its id.
kill_server() {
  for f in $(grep -l -s -z -x -F "$1" /proc/[0-9]*/cmdline); do
    if [ "$(tr '\0' ' ' 2> /dev/null < "$f")" = "keysim_server $1 " ]; then
      p=${f#/proc/}
      kill -TERM "${p%/cmdline}"
    fi
  done
}

# Another user, when this one may become one.
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
  other="setpriv --reuid=65534 --regid=65534 --clear-groups"
else
  other=""
fi

failures=0
# expect CASE WANT FOLDER [AS]: key_client open on the folder's HID key exits
# with WANT (0 served, 3 refused).
expect() {
  set +e
  QV_KEY_SIM_DIR=$3 ${4:-} "$client" open "$name_of" > "$base/out" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne "$2" ]; then
    echo "$1: key_client exited $rc, expected $2" >&2
    cat "$base/out" >&2
    failures=$((failures + 1))
  fi
}

# A folder of its own, its keys' names learnt while it is sound.
folder() {
  dir=$base/$1
  mkdir -p "$dir"
  name_of=$(QV_KEY_SIM_DIR=$dir "$client" names | grep '^hid#')
  kill_server "$dir"
  for i in $(seq 100); do
    [ -S "$dir/key.sock" ] || break
    sleep 0.1
  done
}

folder own
expect "the owner's folder" 0 "$dir"

folder open
chmod 0777 "$dir"
expect "a folder anyone may write" 3 "$dir"

folder group
chmod 0770 "$dir"
expect "a folder its group may write" 3 "$dir"

folder sticky
chmod 1777 "$dir"
expect "a sticky folder anyone may write" 0 "$dir"

folder parent/inner
chmod 0777 "$base/parent"
expect "a folder in a folder anyone may write" 3 "$dir"
chmod 0700 "$base/parent"

folder link
rm -f "$dir/hid.node" "$dir/server.lock"
ln -s "$base/elsewhere" "$dir/hid.node"
expect "a link in place of the node" 3 "$dir"
if [ -e "$dir/server.lock" ]; then
  echo "a server was started for a folder with a link in it" >&2
  failures=$((failures + 1))
fi

if [ -n "$other" ]; then
  folder node
  chmod 1777 "$dir"
  rm "$dir/hid.node"
  $other touch "$dir/hid.node"
  expect "a node of another user" 3 "$dir"

  folder apps
  chmod 1777 "$dir"
  $other sh -c "printf 'app X a 5 u 3\n' > '$dir/apps'"
  expect "a scenario file of another user" 3 "$dir"

  # Another user's server on the socket, beside the owner's own nodes.
  folder socket
  chmod 1777 "$dir"
  $other /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1])
s.listen(16)
time.sleep(120)' "$dir/key.sock" &
  pids="$pids $!"
  for i in $(seq 100); do
    [ -S "$dir/key.sock" ] && break
    sleep 0.1
  done
  test -S "$dir/key.sock"
  expect "a socket of another user" 3 "$dir"

  # The owner's sound folder is not another user's.
  folder theirs
  chmod 0755 "$dir"
  expect "the owner's folder used by another user" 3 "$dir" "$other"
fi

test "$failures" -eq 0
echo "scenario folders: all well"
