#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback up, so
# that the service on the launcher's fixed port 127.0.0.1:8080 never meets
# another user of that port. Needs root (or unprivileged user namespaces,
# which would change who the test runs as, so they are not used); without
# it the test runs in the machine's namespace and says so.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
echo "in_private_network: not root: running in the machine's network namespace" >&2
exec "$@"
