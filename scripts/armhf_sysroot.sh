#!/usr/bin/env bash
# Makes DIR a tree of Debian's armhf packages that probe_client's cross build needs: the
# libraries it links (and their headers and CMake or pkg-config files) and the run-time they sit
# on, as the board's Debian has them. The cross build finds them there
# (-DPROBE_ARMHF_SYSROOT=DIR) and qemu-arm runs the binaries on them (-L DIR).
# Usage: scripts/armhf_sysroot.sh DIR
#
# The packages are downloaded (apt-get download, into DIR/debs) and unpacked (dpkg -x; the
# run-time ones also one by one with their control files into DIR/packages/NAME), not installed: some of the -dev packages are not Multi-Arch: same, and installing their armhf build
# would remove the amd64 one the native build needs. Needs the armhf architecture in dpkg's list
# and apt's package lists for it (scripts/install_deps.sh test sees to both). A tree made from the
# same package versions is left as it is.
set -euo pipefail

dir=${1:?usage: scripts/armhf_sysroot.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# What the board needs at run time (DCMTK with all it links, for bmode.dcm and the store), then
# what only the build needs (the -dev packages whose libraries DCMTK's CMake files name).
runtime=(libc6 libgcc-s1 libstdc++6 libgomp1 zlib1g libpng16-16 libfftw3-single3 libopenigtlink1.11
  libdcmtk17 libssl3 libxml2 libicu72 liblzma5 libtiff6 libjpeg62-turbo libjbig0 liblerc4 libwebp7 libzstd1
  libdeflate0 libwrap0 libnsl2 libtirpc3 libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libkeyutils1
  libcom-err2)
build=(zlib1g-dev libpng-dev libfftw3-dev libopenigtlink-dev libboost1.74-dev
  libdcmtk-dev libssl-dev libxml2-dev libtiff-dev libjpeg62-turbo-dev libwrap0-dev libnsl-dev)
# Headers only, the same for every architecture.
headers=(libcli11-dev nlohmann-json3-dev)
# The Python package probe for the board: Debian's interpreter with numpy (and the libraries they
# load), the headers the module is built against, and pytest with PIL for its tests under
# qemu-arm. Not part of what probe_client's Depends are derived from.
python=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11-dev libexpat1
  libbz2-1.0 libcrypt1 libdb5.3 libffi8 libncursesw6 libreadline8 libsqlite3-0 libtinfo6 libuuid1
  python3-numpy libblas3 liblapack3 libgfortran5 python3-pil libopenjp2-7 libimagequant0 libxcb1 libxau6
  libxdmcp6 libbsd0 libmd0)
python_all=(pybind11-dev python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-py
  python3-attr python3-more-itertools python3-pkg-resources)

names=()
for p in "${runtime[@]}" "${build[@]}" "${python[@]}"; do names+=("$p:armhf"); done
names+=("${headers[@]}" "${python_all[@]}")

# The versions apt would take now; the tree is made again when they differ from those it holds.
wanted=$(apt-cache policy "${names[@]}" | awk '/^[^ ]/ { name = $1 } /Candidate:/ { print name, $2 }')
if grep -q '(none)' <<<"$wanted"; then
  echo "armhf_sysroot: apt knows no candidate for:" >&2
  grep '(none)' <<<"$wanted" >&2
  echo "(is armhf in 'dpkg --print-foreign-architectures', and have the lists been updated since?" \
    "scripts/install_deps.sh test does both)" >&2
  exit 1
fi
if [ -f "$dir/versions" ] && [ "$(cat "$dir/versions")" = "$wanted" ]; then
  exit 0
fi

rm -rf "$dir"
mkdir -p "$dir/debs"
# apt-get download writes into the current directory; as root it hands the download to the _apt
# user, who must be able to write there.
chmod 0777 "$dir/debs"
(cd "$dir/debs" && apt-get download -qq "${names[@]}")
chmod 0755 "$dir/debs"
for deb in "$dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dir"
  # Each run-time package also on its own with its control files (DEBIAN/shlibs, symbols): what
  # dpkg-shlibdeps -S reads to turn the NEEDED libraries of a binary into the package's Depends.
  name=$(dpkg-deb -f "$deb" Package)
  if [[ " ${runtime[*]} " == *" $name "* ]]; then
    mkdir -p "$dir/packages"
    dpkg-deb -R "$deb" "$dir/packages/$name"
  fi
done
# A link to an absolute path (zlib's libz.so) points into the tree, as it would on the board, and
# so do the absolute paths in the packages' CMake files (DCMTK's name the libraries it links).
while IFS= read -r link; do
  ln -sfn "$dir$(readlink "$link")" "$link"
done < <(find "$dir" -type l -lname '/*')
# The links dpkg's alternatives would make on installing: numpy loads BLAS and LAPACK by them.
for lib in blas/libblas.so.3 lapack/liblapack.so.3; do
  ln -sfn "$lib" "$dir/usr/lib/arm-linux-gnueabihf/${lib#*/}"
done
# The bytecode dpkg's triggers would compile: without it every start of the interpreter under
# qemu-arm compiles numpy and pytest again (seconds each). The same Python version here makes it.
/usr/bin/python3 -m compileall -q -j 0 "$dir/usr/lib/python3.11" "$dir/usr/lib/python3/dist-packages" >/dev/null || true
find "$dir/usr/lib" -name '*.cmake' -exec sed -i "s#\([\";]\)/usr\([/\";]\)#\1$dir/usr\2#g" {} +
echo "$wanted" >"$dir/versions"
echo "armhf_sysroot: $dir holds ${#names[@]} packages"
