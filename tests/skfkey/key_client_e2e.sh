#!/bin/sh
# An outside C program against the simulated keys of the simulator build of
# the platform library: what it signs verifies with the openssl command line,
# also after the key server was restarted, wrong PINs count down and lock,
# two programs verifying the right PIN at once keep its tries, a wrong PIN
# outlives a server killed right after answering it, digests on the keys of
# two folders never stand in each other's way, a child forked while its
# parent starts the key server is not stuck, and the key server keeps none
# of its starter's descriptors.
# Usage: key_client_e2e.sh KEY_CLIENT SIM_LIBRARY_DIR
set -eu
client=$1
export LD_LIBRARY_PATH="$2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# Short: the key server's socket lives in the folder.
QV_KEY_SIM_DIR=$(mktemp -d /tmp/qvkey.XXXXXX)
export QV_KEY_SIM_DIR
trap 'rm -rf "$QV_KEY_SIM_DIR"' EXIT
out=$QV_KEY_SIM_DIR/out
mkdir "$out"

# The key server of a folder, by its command line.
server_of() {
  for p in /proc/[0-9]*; do
    if [ "$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)" = "keysim_server $1 " ]; then echo "${p#/proc/}"; fi
  done
}

# Started by a client in a pipeline, the server holds no end of that pipe.
{ "$client" setup "$out"; echo $? > "$out/setup.rc"; } | cat
test "$(cat "$out/setup.rc")" -eq 0
server=$(server_of "$QV_KEY_SIM_DIR")
test -n "$server"
for fd in /proc/"$server"/fd/*; do
  case $(readlink "$fd") in
    pipe:*) echo "the key server holds a pipe of its starter" >&2; exit 1 ;;
  esac
done

openssl pkeyutl -verify -pubin -keyform DER -inkey "$out/sm2.der" -rawin -digest sm3 \
  -pkeyopt distid:1234567812345678 -in "$out/msg" -sigfile "$out/sm2.sig"
openssl dgst -sha256 -keyform DER -verify "$out/rsa.der" -signature "$out/rsa.sig" "$out/msg"

# The key pairs made outlive their server.
kill -TERM "$server"
for i in $(seq 100); do
  [ -d "/proc/$server" ] || break
  sleep 0.1
done
rm "$out/sm2.sig"
"$client" signagain "$out"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$out/sm2.der" -rawin -digest sm3 \
  -pkeyopt distid:1234567812345678 -in "$out/msg" -sigfile "$out/sm2.sig"

# Two folders' keys: digests in pieces on both at once are neither refused
# nor wrong.
other=$QV_KEY_SIM_DIR/other
mkdir "$other"
"$client" digests 300 &
first=$!
QV_KEY_SIM_DIR=$other "$client" digests 300 &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
test "$status" -eq 0

"$client" wrongpins

# A try spent is kept, though the server dies as soon as it answered.
server=$(server_of "$QV_KEY_SIM_DIR")
test -n "$server"
"$client" wrongpin "$server"
for i in $(seq 100); do
  [ -d "/proc/$server" ] || break
  sleep 0.1
done
"$client" tries 2

"$client" verify 300 &
first=$!
"$client" verify 300 &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
test "$status" -eq 0
"$client" tries

"$client" cdrom
if [ -s "$QV_KEY_SIM_DIR/violations" ]; then
  cat "$QV_KEY_SIM_DIR/violations" >&2
  exit 1
fi

# A child forked while a thread of its parent waits for the key server to
# start waits for a server itself, and ends; here no server can start (the
# folder's server lock is held), so every wait runs out.
forked=$QV_KEY_SIM_DIR/forked
mkdir "$forked"
sh -c 'exec 9> "$1"; flock 9; exec sleep 300' sh "$forked/server.lock" &
holder=$!
for i in $(seq 100); do
  flock -n "$forked/server.lock" true 2> /dev/null || break
  sleep 0.1
done
status=0
QV_KEY_SIM_DIR=$forked "$client" forkstart || status=1
kill "$holder"
wait "$holder" || true
test "$status" -eq 0

# A scenario with an application, a container and a fault of its own, read
# by a new server for a new folder.
seeded=$QV_KEY_SIM_DIR/seeded
mkdir "$seeded"
printf 'app SEED seedadmin 5 seed5678 3\ncon SEED K\n' > "$seeded/apps"
printf 'status 1C 6F00\n' > "$seeded/faults"
QV_KEY_SIM_DIR=$seeded "$client" seeded
echo "simulated keys: all well"
