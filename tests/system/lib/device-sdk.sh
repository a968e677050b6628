# Sourced by scripts/check-device-sdk and its scenarios (tests/system/device-sdk/):
# an SDK like a device vendor's, assembled from Debian 11 arm64 packages (a
# sysroot with glibc 2.31 and GLib 2.66, Debian 11's GCC 10 as its cross
# compiler, a CMake toolchain file for them as Buildroot's
# toolchainfile.cmake is), the stand-in built with it and installed into
# the sysroot as the "device's" libraries; the same laid out as Yocto lays
# an SDK; and check_tool, what every tool built with either must be. The
# SDKs' files are in tests/system/fixtures/device-sdk/. Needs fail().
# Downloaded packages are cached ($XDG_CACHE_HOME/post_cue_point), so a
# second run needs no network.
# shellcheck shell=bash
cache=${XDG_CACHE_HOME:-$HOME/.cache}/post_cue_point/bullseye-arm64
work=$PWD/build/device-sdk
sysroot=$work/sysroot
triplet=aarch64-linux-gnu
packages=(
  # the sysroot: what the tool and the stand-in link, with their headers and
  # .pc files, and what those load in turn
  libc6:arm64 libc6-dev:arm64 linux-libc-dev:arm64 libcrypt1:arm64 libcrypt-dev:arm64
  libglib2.0-0:arm64 libglib2.0-dev:arm64 libpcre3:arm64 libpcre3-dev:arm64
  libsystemd0:arm64 libsystemd-dev:arm64
  libffi7:arm64 libmount1:arm64 libblkid1:arm64 libselinux1:arm64 libpcre2-8-0:arm64
  zlib1g:arm64 libgcrypt20:arm64 libgpg-error0:arm64 liblz4-1:arm64 liblzma5:arm64 libzstd1:arm64
  # the SDK's compiler, which runs here
  g++-10-aarch64-linux-gnu:amd64 gcc-10-aarch64-linux-gnu:amd64 cpp-10-aarch64-linux-gnu:amd64
  gcc-10-aarch64-linux-gnu-base:amd64 gcc-10-cross-base:all libgcc-10-dev-arm64-cross:all
  libstdc++-10-dev-arm64-cross:all libgcc-s1-arm64-cross:all libstdc++6-arm64-cross:all
  # Debian 11's CMake, 3.18, the oldest the device build takes, and the one
  # library it needs that Debian 12 has under another soname
  cmake:amd64 cmake-data:all libjsoncpp24:amd64
)

sdk_files=$PWD/tests/system/fixtures/device-sdk
sdk_cxx=$work/sdk/usr/bin/aarch64-linux-gnu-g++-10
# shellcheck disable=SC2034 # the scenarios' (tests/system/device-sdk/)
multiarch_dirs=("$sysroot/lib/$triplet" "$sysroot/usr/lib/$triplet")
yocto=$work/yocto
ytarget=$yocto/sysroots/aarch64-poky-linux
ynative=$yocto/sysroots/x86_64-pokysdk-linux
# A package's .deb in the cache (NAME:ARCH).
deb_of() { compgen -G "$cache/debs/${1%%:*}_*_${1##*:}.deb" | head -n 1; }
# from_template TEMPLATE OUT [NAME=VALUE...]: the SDK's file, its @NAME@s
# replaced with this run's paths.
from_template() {
  local template=$1 out=$2 pair script=()
  shift 2
  for pair; do script+=(-e "s|@${pair%%=*}@|${pair#*=}|g"); done
  sed "${script[@]}" "$sdk_files/$template" >"$out"
  ! grep -q '@[A-Z]*@' "$out" || fail "$out: a name left unreplaced"
}

. tests/system/lib/minbase.sh
assemble_sdk() {
  local pkg missing link target tool lib libc mirror
  # Debian 11's archive through apt with a state and cache of its own.
  mkdir -p "$cache/lists/partial" "$cache/archives/partial" "$cache/debs"
  mirror=$(apt_mirror) || exit 1
  echo "deb [arch=arm64,amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bullseye main" \
    >"$cache/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$cache/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$cache/lists" -o "Dir::Cache=$cache" -o Dir::State::Status=/dev/null
            -o APT::Architecture=amd64 -o APT::Architectures::=amd64 -o APT::Architectures::=arm64
            -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  missing=()
  for pkg in "${packages[@]}"; do
    [ -n "$(deb_of "$pkg")" ] || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get "${apt_opts[@]}" -qq update
    (cd "$cache/debs" && apt-get "${apt_opts[@]}" -qq download "${missing[@]}")
  fi

  # The SDK, unpacked afresh: the arm64 packages into the sysroot, the
  # compiler beside it. Absolute links would lead out of the sysroot, to the
  # build machine's own arm64 libraries: they are made to point inside.
  rm -rf "$work"
  mkdir -p "$sysroot" "$work/sdk"
  for pkg in "${packages[@]}"; do
    case $pkg in
      *:arm64) dpkg -x "$(deb_of "$pkg")" "$sysroot" ;;
      *) dpkg -x "$(deb_of "$pkg")" "$work/sdk" ;;
    esac
  done
  while IFS= read -r link; do
    target=$(readlink "$link")
    [[ $target == /* ]] && ln -sfn "$sysroot$target" "$link"
  done < <(find "$sysroot" -type l)
  # The compiler's assembler and linker: this machine's.
  mkdir -p "$work/sdk/usr/aarch64-linux-gnu/bin"
  for tool in as ld; do
    ln -s "$(command -v aarch64-linux-gnu-$tool)" "$work/sdk/usr/aarch64-linux-gnu/bin/$tool"
  done
  from_template toolchainfile.cmake.in "$work/sdk/toolchainfile.cmake" SDK="$work/sdk" SYSROOT="$sysroot"
  libc=$(basename "$(compgen -G "$sysroot/lib/$triplet/libc-*.so" | head -n 1)" .so)
  echo "SDK: ${libc/libc-/glibc }, GLib $(PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$triplet/pkgconfig \
    PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config --modversion glib-2.0), $("$sdk_cxx" --version | head -n 1)"
  # The stand-in, built with the SDK and installed into its sysroot as the
  # device's libraries, where Debian puts them.
  cmake -S . -B "$work/standin" -G Ninja --toolchain "$work/sdk/toolchainfile.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    "-DCMAKE_INSTALL_LIBDIR=lib/$triplet" >/dev/null
  cmake --build "$work/standin" >/dev/null
  DESTDIR=$sysroot cmake --install "$work/standin" --component standin >/dev/null
  for lib in libevent2.so libglib-utils.so; do
    [ -f "$sysroot/usr/lib/$triplet/$lib" ] || fail "the stand-in's $lib is not in the sysroot"
  done
}

check_tool() {  # check_tool NAME BUILD_DIR SYSROOT LIBDIR...   (with the cmake and ctest on PATH)
  local name=$1 build=$2 root=$3 tool=$2/image/usr/bin/post_cue_point highest needed status=0 out
  local loaded outside
  shift 3
  local emulate=(qemu-aarch64 -L "$root" -E "LD_LIBRARY_PATH=$(IFS=:; echo "$*")")
  [ ! -e "$build/platform/standin" ] && [ ! -e "$build/platform/fake" ] || fail "$name: built a stand-in or fake"
  (cd "$build" && ctest --output-on-failure >/dev/null) || fail "$name: the device build's own checks failed"
  # The tool as it goes onto the device: installed, stripped.
  DESTDIR=$build/image cmake --install "$build" --prefix /usr --strip --component tool >/dev/null
  highest=$(readelf -V "$tool" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
  printf '%s\n' "${highest#GLIBC_}" 2.17 | sort -CV || fail "$name: the tool needs $highest, newer than 2.17"
  needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  [ "$needed" = "libc.so.6 libevent2.so libglib-2.0.so.0 libglib-utils.so " ] ||
    fail "$name: the tool needs $needed"
  readelf -d "$tool" | grep -q 'R.*PATH' && fail "$name: the tool carries a run path"
  for path in "$PWD" "$work" /usr/lib/x86_64-linux-gnu /usr/lib/$triplet /usr/include /usr/aarch64-linux-gnu; do
    strings -a "$tool" | grep -qF "$path" && fail "$name: the tool holds the build machine's path $path"
  done
  # Run there: the sysroot's own libraries, each one, never the build
  # machine's.
  out=$("${emulate[@]}" "$tool" 2>&1) || status=$?
  [ "$status" = 1 ] && [ "$out" = "Usage: post_cue_point <cuepoint>" ] || fail "$name: usage path: status $status, '$out'"
  loaded=$("${emulate[@]}" -E LD_DEBUG=libs "$tool" 2>&1 | sed -n 's/.*calling init: //p' || true)
  # The loader names itself by the path the binary asks for, which qemu -L
  # finds in the sysroot first.
  outside=$(grep -v -e "^$root/" -e "^/lib/ld-linux-aarch64.so.1\$" <<<"$loaded" || true)
  [ -z "$outside" ] || fail "$name: libraries loaded from outside the sysroot: $outside"
  [ -n "$loaded" ] || fail "$name: LD_DEBUG=libs showed no library loaded"
  bash scripts/with-private-bus "${emulate[@]}" "$tool" device-check || fail "$name: round trip under qemu failed"
  echo "$name ($(cmake --version | head -n 1)): needs at most $highest; NEEDED $needed;"
  echo "  no run path, no build-machine path; under qemu-aarch64 with the sysroot's libraries,"
  echo "  each loaded from it: usage status 1, round trip status 0"
}

# The second SDK, laid out as Yocto lays one, from the same packages: an
# environment-setup script, the native sysroot with CMake 3.18 (Debian 11's,
# older than kirkstone's 3.22) and OEToolchainConfig.cmake, and a target
# sysroot whose libraries and .pc files are in lib64 and usr/lib64.
assemble_yocto_sdk() {
  local dir link target tool pkg
  mkdir -p "$ytarget" "$ynative/usr/bin/aarch64-poky-linux" "$ynative/usr/share/cmake/OEToolchainConfig.cmake.d"
  cp -a "$sysroot/." "$ytarget/"
  # Where each path of the multiarch sysroot is in this one.
  relaid() { sed -e "s|^$sysroot|$ytarget|" -e "s|/lib/$triplet/|/lib64/|" -e "s|/lib/$triplet\$|/lib64|"; }
  for dir in lib usr/lib; do
    mv "$ytarget/$dir/$triplet" "$ytarget/${dir}64"
  done
  # Links, absolute into the sysroot as above, made to point where their
  # targets went.
  while IFS= read -r link; do
    target=$(readlink "$link")
    [[ $target == /* ]] || target=$(dirname "$link")/$target
    target=$(realpath -m "$target" | relaid)
    [[ $target == "$ytarget"/* ]] || target=$ytarget$target
    ln -sfn "$target" "$link"
  done < <(find "$ytarget" -type l)
  # The linker scripts (libc.so and the like) and the .pc files name lib64.
  grep -rlI --include='*.so' --include='*.pc' "/lib/$triplet" "$ytarget" | while IFS= read -r file; do
    sed -i "s|/lib/$triplet|/lib64|g" "$file"
  done
  [ -z "$(find "$ytarget/lib" "$ytarget/usr/lib" -path "*/lib/$triplet" -print -quit)" ] ||
    fail "Yocto sysroot: multiarch library directories left"
  for tool in gcc g++; do
    from_template compiler-wrapper.in "$ynative/usr/bin/aarch64-poky-linux/aarch64-poky-linux-$tool" \
      SDK="$work/sdk" TOOL="$tool" TARGET="$ytarget"
    chmod +x "$ynative/usr/bin/aarch64-poky-linux/aarch64-poky-linux-$tool"
  done
  # Its binutils: this machine's, under the SDK's names, where CMake looks
  # for them beside the compiler.
  for tool in ar as ld nm objcopy objdump ranlib readelf strip; do
    ln -s "$(command -v aarch64-linux-gnu-$tool)" "$ynative/usr/bin/aarch64-poky-linux/aarch64-poky-linux-$tool"
  done
  mkdir -p "$ynative/usr/lib/cmake-3.18"
  for pkg in cmake:amd64 cmake-data:all libjsoncpp24:amd64; do
    dpkg -x "$(deb_of "$pkg")" "$ynative/usr/lib/cmake-3.18"
  done
  for tool in cmake ctest; do
    from_template cmake-wrapper.in "$ynative/usr/bin/$tool" NATIVE="$ynative" TOOL="$tool"
    chmod +x "$ynative/usr/bin/$tool"
  done
  mkdir -p "$ytarget/usr/share/pkgconfig"
  cp "$sdk_files/systemd.pc" "$ytarget/usr/share/pkgconfig/"
  from_template environment-setup-aarch64-poky-linux.in "$yocto/environment-setup-aarch64-poky-linux" \
    TARGET="$ytarget" NATIVE="$ynative"
  cp "$sdk_files/OEToolchainConfig.cmake" "$ynative/usr/share/cmake/"
  cp "$sdk_files/qemu.cmake" "$ynative/usr/share/cmake/OEToolchainConfig.cmake.d/"
}
