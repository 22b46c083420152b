# Shared by scripts/run, scripts/test and scripts/bench: the Debian packages each needs, installed only when missing,
# and the CMake configure-and-build step.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

build_packages=(
  cmake ninja-build g++ pkg-config
  juce-modules-source juce-tools
  libasound2-dev libjack-jackd2-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev
  libfreetype-dev libfontconfig1-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  ableton-link-dev libasio-dev
  libsimdjson-dev
  fonts-dejavu-core
)

test_packages=(
  googletest libgtest-dev libgmock-dev
  jackd2
  xvfb xauth openbox imagemagick x11-utils xdotool
  gdb
  iproute2
  zam-plugins
  clang libclang-rt-14-dev
)

# Installs the given packages unless every one of them is already installed.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build <build dir> <cmake options...> -- <targets...>
configure_and_build() {
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")

  # A compiler cache, when the machine has one, shares JUCE's objects between build folders and checkouts.
  if command -v ccache >/dev/null; then
    options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo_root")}
  fi

  cmake -S "$repo_root" -B "$dir" -G Ninja "${options[@]}"
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" --target "${targets[@]}"
  else
    cmake --build "$dir"
  fi
}
