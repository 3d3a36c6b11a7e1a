#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there. With --fuzz, also what the
# fuzzing build needs.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  nlohmann-json3-dev libbrotli-dev brotli libssl-dev openssl
  libcurl4-openssl-dev libarchive-dev zlib1g-dev liblzma-dev libzstd-dev
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  # the pages' symbols (the speaker of "Speak")
  fonts-noto-color-emoji
  # audio
  libpulse-dev pulseaudio pulseaudio-utils sox libsoxr-dev
  # keep-awake through logind over D-Bus (GIO), and a private bus for its tests
  libglib2.0-dev dbus-daemon
  # speech engine stand-in and speech output (ICU: a voice language's usual region)
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us espeak-ng libicu-dev
  # translation
  libsentencepiece-dev sentencepiece
  # test tools
  xvfb xauth xdotool xclip x11-utils imagemagick p7zip-full zstd zip unzip
  # terminals dictation types into: xterm and a VTE terminal
  xterm lxterminal
  # page tests: Debian's browser, driven by playwright-core from npm
  chromium nodejs
  # a compositing manager, so screenshots show the dictation window's transparency, and a
  # window manager, for the dictation window's test on a desktop with and without them
  xcompmgr openbox
)

# Fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of nodejs; Debian ships it as a package of its own.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi
