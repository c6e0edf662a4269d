#!/bin/sh
# Makes sure the account that the tests' sshd signs in as exists: /bin/sh as its shell and an
# empty home of its own, so a sign-in runs none of the start-up files of whoever runs the tests
# and takes milliseconds on a busy machine. Needs root. Test programs call it in parallel, so
# the check and the change run under one lock. Usage: ssh_test_account.sh [NAME]
set -eu
name=${1:-torvane-ssh-test}
home=/home/$name
exec 9>"/tmp/.$name-account.lock"
flock 9
if ! id "$name" >/dev/null 2>&1; then
  # "*" rather than useradd's locked "!": sshd without PAM refuses every sign-in of a locked
  # account, keys included.
  useradd -M -d "$home" -s /bin/sh -p '*' "$name"
elif [ "$(getent passwd "$name" | cut -d: -f7)" != /bin/sh ]; then
  usermod -s /bin/sh "$name"
fi
home=$(getent passwd "$name" | cut -d: -f6)
if [ ! -d "$home" ]; then
  mkdir -p "$home"
  chown "$name:" "$home"
  chmod 0755 "$home"
fi
