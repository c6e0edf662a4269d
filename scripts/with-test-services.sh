#!/usr/bin/env bash
# Runs a command inside the services the integration and gui tests use: an X display (Xvfb)
# when none is set, a private D-Bus session bus, and gnome-keyring's Secret Service unlocked
# with a throw-away keyring. Tests that need sshd start their own on loopback. The services
# write nothing in the caller's home: the keyring and whatever the bus starts on demand (at-spi,
# dconf) get a scratch HOME and XDG folders, removed at the end.
set -euo pipefail
self=$(readlink -f "$0")

if [ -z "${DISPLAY:-}" ] && [ -z "${TORVANE_TEST_X:-}" ]; then
  export TORVANE_TEST_X=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$self" "$@"
fi

if [ -z "${TORVANE_TEST_BUS:-}" ]; then
  export TORVANE_TEST_BUS=1
  exec dbus-run-session -- "$self" "$@"
fi

keyring_home=$(mktemp -d /tmp/torvane-keyring-XXXXXX)
services_env=(HOME="$keyring_home" XDG_CACHE_HOME="$keyring_home/.cache" XDG_CONFIG_HOME="$keyring_home/.config"
  XDG_DATA_HOME="$keyring_home" XDG_STATE_HOME="$keyring_home/.local/state")
cleanup() {
  if [ -n "${GNOME_KEYRING_CONTROL:-}" ]; then pkill -f "gnome-keyring-daemon.*--control-directory=$keyring_home" 2>/dev/null || true; fi
  rm -rf "$keyring_home"
}
trap cleanup EXIT

# The bus starts its services with its own environment, unless told otherwise before the first.
dbus-update-activation-environment "${services_env[@]}"
# A password on stdin creates and unlocks the login keyring without a prompt.
eval "$(printf 'torvane-test' | env "${services_env[@]}" gnome-keyring-daemon --unlock --components=secrets --control-directory="$keyring_home")"
export GNOME_KEYRING_CONTROL
"$@"
