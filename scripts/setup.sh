#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing) and builds
# into build/ (or $ZUNOR_BUILD_DIR). Extra arguments go to cmake's configure.
# ZUNOR_TARGETS names the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
# Ctrl-C ends the set-up once the step it interrupted has ended: apt and dpkg
# finish or undo what they were doing themselves (a step that handles the
# signal and ends well would otherwise let the build go on).
trap 'echo "setup: interrupted" >&2; trap - INT; kill -INT $$' INT

# What the product and its demo need to build, run and install (xdg-utils: its
# xdg-mime registers the zunor: handler at install). The fonts draw the scripts
# people name models in: CJK and Korean; Thai, Devanagari, Tamil, Khmer and the other
# Indic and South-East Asian scripts (Noto's UI set, whose line heights fit a row);
# Latin with Vietnamese marks, Greek, Cyrillic, Georgian, Armenian and Hebrew (DejaVu,
# the default face); Ethiopic (Abyssinica SIL, which asks fontconfig for no place
# before DejaVu). Not the whole Noto core set: its Latin "Noto Sans" would replace
# DejaVu as the default face and change every text's width.
PACKAGES=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libssl-dev libpugixml-dev libudev-dev
  libicu-dev libfmt-dev qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-translations-l10n libxcb1-dev xvfb xauth
  fonts-noto-cjk fonts-noto-ui-core fonts-dejavu-core fonts-sil-abyssinica python3 procps curl xdg-utils)
# ZUNOR_TEST_SETUP=1 (./test.sh): the test toolchain as well, and the test locale below; the emoji
# and Arabic fonts let the layout check see names in those scripts drawn in their own fonts.
TEST_PACKAGES=(libgtest-dev libgmock-dev clang clang-format libclang-rt-14-dev lld locales xdotool dbus-daemon
  fonts-noto-color-emoji fonts-kacst-one)
[[ "${ZUNOR_TEST_SETUP:-}" == 1 ]] && PACKAGES+=("${TEST_PACKAGES[@]}")

# Runs a step with its output in a log, one line on screen; the log's end is
# shown when the step fails.
quietly() {
  local what="$1" log
  shift
  log="$(mktemp "${TMPDIR:-/tmp}/zunor-setup.XXXXXX")"
  echo "setup: $what" >&2
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "setup: $what failed (whole output: $log)" >&2
    return 1
  fi
  rm -f "$log"
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
# WHAT needs root: without sudo, one line says so and what to do.
need_root() {
  [[ -z "$SUDO" ]] && return 0
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: $1 needs root and sudo is not installed: run this again as root, or as root install sudo" \
      "(apt-get install sudo) and add $(id -un) to the group sudo (adduser $(id -un) sudo)" >&2
    exit 1
  fi
  # sudo may ask for a password: say why first.
  echo "setup: sudo is needed for $1" >&2
}
if ((${#missing[@]})); then
  need_root "installing ${#missing[@]} packages"
  quietly "updating the package lists" $SUDO apt-get update -q
  quietly "installing ${#missing[@]} packages (${missing[*]})" \
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Texts are checked under a locale whose decimal mark is a comma.
if [[ "${ZUNOR_TEST_SETUP:-}" == 1 ]] && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  need_root "making the test locale de_DE.UTF-8"
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# ZUNOR_PACKAGES_ONLY=1: install, build nothing.
[[ "${ZUNOR_PACKAGES_ONLY:-}" == 1 ]] && exit 0

BUILD_DIR="${ZUNOR_BUILD_DIR:-build}"
quietly "configuring $BUILD_DIR" cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
targets=()
for t in ${ZUNOR_TARGETS:-}; do targets+=(--target "$t"); done
# On a terminal ninja keeps its progress on one line; elsewhere (a pipe, a CI
# log) it would print a line per file, so the build goes to the step's log.
if [[ -t 1 && -t 2 ]]; then
  echo "setup: building ${ZUNOR_TARGETS:-everything}" >&2
  cmake --build "$BUILD_DIR" -j "${ZUNOR_JOBS:-$(nproc)}" "${targets[@]}"
else
  quietly "building ${ZUNOR_TARGETS:-everything}" cmake --build "$BUILD_DIR" -j "${ZUNOR_JOBS:-$(nproc)}" "${targets[@]}"
fi
