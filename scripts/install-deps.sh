#!/usr/bin/env bash
# Installs every Debian package Torvane needs to build, run and test.
# Idempotent and non-interactive; run as root or through sudo.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer
  clang-16 libclang-rt-16-dev
  # libraries
  libssl-dev nlohmann-json3-dev libboost1.81-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libicu-dev
  libqpdf-dev libpoppler-cpp-dev libssh-dev
  libwebp-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libpng-dev libgif-dev
  zlib1g-dev libbrotli-dev libzstd-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the search engine: Rust's regex crate, built offline from Debian's crate folder
  cargo rustc librust-regex-dev librust-aho-corasick-dev librust-memchr-dev
  # benchmark peers only
  rapidjson-dev nginx-light ripgrep python3-cryptography
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  # test tools and services
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  # a window manager and a stand-in StatusNotifier watcher for the tray tests
  openbox python3-gi gir1.2-glib-2.0
  # the accessible tree as a screen reader reads it (at-spi), for the dialog and tray tests
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # headless Wayland compositors, their clipboard clients, a virtual keyboard, and GTK's Python
  # binding for the tests' window of another program
  sway weston wl-clipboard wtype gir1.2-gtk-3.0
  openssh-server openssh-client qpdf poppler-utils libnss3-tools imagemagick cmark-gfm
  xclip xdotool trash-cli jq curl zstd brotli python3 python3-regex python3-pil util-linux procps wrk
  # the HTTP clients agents are built on, for the agent server's client tests (httpx's http2 needs h2)
  wget httpie python3-requests python3-httpx python3-h2 python3-aiohttp golang-go
  # programs that change a watched file and its folders as users run them, for the watch tests
  rsync vim
  # the oracle of the line patches: GNU diff makes the diffs and GNU patch applies them
  diffutils patch
  # what the kernel was asked to do, for the test that every change of a folder is synced
  strace
  # a wall clock set back or forward for one child (libfaketime)
  faketime
  # a FAT file system for the save and trash tests (the kernel here may have no vfat driver)
  dosfstools fusefat
  # a stand-in file system of the tests that refuses to rename or remove an open file, as SMB does
  libfuse3-dev fuse3
  # the file systems users mount, for the rename, trash and data-folder tests: exFAT under
  # FUSE, and sshfs over OpenSSH's own SFTP server
  exfatprogs exfat-fuse sshfs
  # a network of one test's own, where one address of a host drops every packet
  iproute2 nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The OpenAPI checkers (tools/npm, versions pinned by its lock file) need Node 20.19 or newer.
# Debian's nodejs is older and is never installed over the machine's own Node; without a new
# enough one the lint test skips.
install_npm_tools() {
  local tools
  tools="$(dirname "$0")/../tools/npm"
  if ! command -v node >/dev/null || ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
    echo "install-deps: Node 20.19 or newer not found; the OpenAPI lint test will skip"
    return 0
  fi
  if [ ! -f "$tools/node_modules/.package-lock.json" ] || [ "$tools/package-lock.json" -nt "$tools/node_modules/.package-lock.json" ]; then
    (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  install_npm_tools
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
install_npm_tools
