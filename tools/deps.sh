#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config clang clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libbz2-dev liblzma-dev libssl-dev libpugixml-dev libcurl4-openssl-dev
  liblz4-dev libdeflate-dev libzstd-dev libpng-dev
  python3 python3-lz4 wimtools gdb elfutils
  python3-pil python3-cryptography
  octave octave-communications
  lz4 xz-utils bzip2 cpio libarchive-tools fdisk util-linux openssl btrfs-progs
  pigz zstd strace
  unicode-data python3-icu python3-crcmod e2fsprogs libicu-dev bc
  gdisk dosfstools mtools socat xorriso dante-server curl
  bsdiff help2man man-db rsync
  attr
  sleuthkit
  udpcast nftables tshark
  fuse3 libfuse3-dev libblkid-dev fuse2fs
  systemd
  llvm-14 binutils-aarch64-linux-gnu binutils-arm-none-eabi
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the tests capture as root.
echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
