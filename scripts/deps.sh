#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need,
# only where something is missing. Uses sudo only when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcli11-dev ffmpeg
  # PNG pixels inflated in one call (libdeflate), and deflated at level 1 (ISA-L's igzip)
  libdeflate-dev libisal-dev
  help2man  # man pages of the tools, made from their --help
  clang libclang-rt-14-dev
  # the formatting check of the sources
  clang-format
  g++-mingw-w64-x86-64 wine64 python3-pefile
  # frei0r: the plug-in's header, the hosts its tests run it in, distort0r to compare
  frei0r-plugins-dev melt frei0r-plugins
  # velko-farm: Slurm, and what its tests need to start a one-node cluster
  slurm-wlm munge
  # velko-preview's HTTP library; the browser and Node.js that its page tests drive
  libcpp-httplib-dev chromium nodejs
  # scripts/bench-e2e.sh: whole jobs timed side by side with ImageMagick (and its OpenEXR coder),
  # G'MIC and ffmpeg remap, whose maps come from bench/quality's numpy code; GNU time for peak memory
  hyperfine imagemagick libmagickcore-6.q16-6-extra gmic python3-numpy python3-opencv time
)
if [ "$#" -gt 0 ]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
