#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback up, so
# that the service on the launcher's fixed port 127.0.0.1:8080 never meets
# another user of that port. Root makes the namespace directly; a user gets
# one owned by a user namespace in which it is root, long enough to bring
# loopback up; a second user namespace inside maps it back to itself, so the
# test runs as who started it, with no privilege. Where neither works, the
# test runs in the machine's namespace and says so; the build then has ctest
# hand the port to one test at a time.
#
#   in_private_network.sh command...   run the command
#   in_private_network.sh --check      exit 0 when a private namespace can be made
set -euo pipefail
way=
if command -v unshare >/dev/null && command -v ip >/dev/null; then
  if [ "$(id -u)" -eq 0 ] && unshare --net ip link set lo up 2>/dev/null; then
    way=root
  elif unshare --map-root-user --net ip link set lo up 2>/dev/null; then
    way=user
  fi
fi
if [ "${1:-}" = --check ]; then
  [ -n "$way" ]
  exit
fi
case "$way" in
  root) exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@" ;;
  user)
    exec unshare --map-root-user --net -- sh -c \
      'ip link set lo up && u=$1 g=$2 && shift 2 && exec unshare --map-user="$u" --map-group="$g" -- "$@"' \
      sh "$(id -u)" "$(id -g)" "$@"
    ;;
esac
echo "in_private_network: no network namespace of its own here: running in the machine's" >&2
exec "$@"
