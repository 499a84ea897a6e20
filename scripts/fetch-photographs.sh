#!/usr/bin/env bash
# Fetches the photographs the benchmarks measure on: real photographs (a motorcycle in a garage
# seen by two cameras, a cup of coffee, an astronaut, a cat) from the sample data of Debian's
# scikit-image package. Only the package file is downloaded (no install, nothing of it runs); the
# five PNG files are copied out of it.
#
#   scripts/fetch-photographs.sh [DIR]   (default: $PCCAM_PHOTOGRAPHS, else ~/.cache/pccam/photographs)
set -euo pipefail
dir=${1:-${PCCAM_PHOTOGRAPHS:-$HOME/.cache/pccam/photographs}}
photos=(motorcycle_left.png motorcycle_right.png coffee.png astronaut.png chelsea.png)

have=1
for p in "${photos[@]}"; do
    [ -s "$dir/$p" ] || have=0
done
if [ "$have" = 1 ]; then
    echo "photographs already in $dir"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq python3-skimage 2>/dev/null) || {
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    (cd "$work" && apt-get download -qq python3-skimage 2>/dev/null)
}
deb=$(find "$work" -maxdepth 1 -name 'python3-skimage_*.deb' | head -n 1)
if [ -z "$deb" ]; then
    echo "fetch-photographs: could not download the python3-skimage package" >&2
    exit 1
fi
dpkg-deb -x "$deb" "$work/x"
mkdir -p "$dir"
for p in "${photos[@]}"; do
    src=$(find "$work/x" -path "*/skimage/data/$p" | head -n 1)
    if [ -z "$src" ]; then
        echo "fetch-photographs: $p is not in $(basename "$deb")" >&2
        exit 1
    fi
    cp "$src" "$dir/$p"
done
echo "photographs in $dir: ${photos[*]}"
