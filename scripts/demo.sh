#!/usr/bin/env bash
# The demo: installs what is missing, builds, and runs the system on its own in a private state folder and
# a private network namespace, printing what it does. It grows with the system.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
echo "building (log in /tmp/ravel-demo-build.log) ..."
build=$("$here/scripts/build.sh" normal 2>/tmp/ravel-demo-build.log) || { tail -n 40 /tmp/ravel-demo-build.log; exit 1; }
stage="$build/stage"
demo_state=$(mktemp -d /tmp/ravel-demo-XXXXXX)
trap 'rm -rf "$demo_state"' EXIT
export RAVEL_STATE_DIR="$demo_state/state" XDG_CONFIG_HOME="$demo_state/config" RAVEL_LOG_LEVEL=5
ctl() { echo "\$ ravelctl $*"; "$stage/ravelctl" "$@" | sed 's/^/  /'; }

echo "== settings store (state folder $RAVEL_STATE_DIR)"
ctl settings get maxLog
ctl settings get AutoVersionCheck
ctl settings set --user alice isLog 1
ctl settings set --user alice www.example.com 10
ctl settings set --user alice autoMinimize 1
ctl settings get --user alice isLog
ctl settings get autoMinimize
echo "== the hive ($RAVEL_STATE_DIR/registry.ini)"
sed 's/^/  /' "$RAVEL_STATE_DIR/registry.ini"
echo
echo "== the reference service in the network test bed"
bash "$here/tools/testbed/demo-service.sh" "$stage/refsvc"
echo "== demo done"
