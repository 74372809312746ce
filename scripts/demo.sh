#!/usr/bin/env bash
# The updater on a sample product, in one command on a fresh Debian machine: installs what is
# needed, builds, starts the local resources server publishing "Sample Product" 2.0.0 as a ZIP
# installer, and runs the updater on version 1.0.0 of it. The updater downloads the archive,
# installs it and relaunches the product, which says which version runs and with which
# arguments. A screenshot of the window taken during the (slowed) download is saved as
# build/demo/updater-window.png.
#
# Everything happens under a fresh temporary folder that plays the user's home (HOME points
# there, so "~/Downloads" is a temporary folder too); nothing is written to your own folders.
# Without a display the demo runs under a virtual one (xvfb-run). DEMO_KEEP=1 keeps the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--on-display" ]; then
    scripts/setup.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)" --target updater resources_server
    if [ -z "${DISPLAY:-}" ]; then
        exec xvfb-run -a -s "-screen 0 1024x768x24" "$root/scripts/demo.sh" --on-display
    fi
fi

updater="$root/build/updater/updater"
server="$root/build/tools/resources_server"
screenshot_dir="$root/build/demo"
mkdir -p "$screenshot_dir"

demo=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
server_pid=""
updater_pid=""
finish() {
    [ -n "$updater_pid" ] && kill "$updater_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    if [ "${DEMO_KEEP:-0}" = 1 ]; then
        echo "Demo folder kept: $demo"
    else
        rm -rf -- "$demo"
    fi
}
trap finish EXIT

export HOME="$demo/home"
product_dir="$HOME/Downloads/Sample Product"
product="$product_dir/sample-product"
sku="SAMPLE-PRODUCT"

# Writes one version of the sample product into a folder: a script that reports its version
# and arguments and records each start in ~/sample-product.log, and a block of data that makes
# the installer big enough for the download to be seen.
make_product() {
    local folder=$1 version=$2
    mkdir -p "$folder"
    cat >"$folder/sample-product" <<EOF
#!/bin/sh
# Sample Product $version
line="Sample Product $version started with:"
for argument in "\$@"; do line="\$line [\$argument]"; done
echo "\$line"
echo "\$line" >>"\$HOME/sample-product.log"
EOF
    chmod 755 "$folder/sample-product"
    head -c 393216 /dev/urandom >"$folder/resources.dat"
}

echo "== Installed: Sample Product 1.0.0 in $product_dir"
make_product "$product_dir" 1.0.0
"$product" --first-start

echo "== Published: Sample Product 2.0.0 as a ZIP installer"
make_product "$demo/release/Sample Product" 2.0.0
(cd "$demo/release" && zip -qr "$demo/SampleProduct-2.0.0.zip" "Sample Product")
ls -l "$demo/SampleProduct-2.0.0.zip" | awk '{print "   " $5 " bytes"}'

# The installer goes out in 16 KiB pieces every 150 ms, about 4 s in all, so the window can be seen.
"$server" --sku "$sku" --name "Sample Product" --version 2.0.0 --installer "$demo/SampleProduct-2.0.0.zip" \
    --piece-size 16384 --piece-delay 150 --port-file "$demo/port" >"$demo/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$demo/port" ] && break; sleep 0.05; done
[ -s "$demo/port" ] || { cat "$demo/server.log"; echo "The resources server did not start." >&2; exit 1; }
port=$(cat "$demo/port")

echo "== Running: updater --server 127.0.0.1:$port --product-sku $sku -- \"$product\" --relaunched-by-updater"
"$updater" --server "127.0.0.1:$port" --product-sku "$sku" -- "$product" --relaunched-by-updater \
    >"$demo/updater.out" 2>"$demo/updater.err" &
updater_pid=$!

# Screenshot once the download has run for a moment.
for _ in $(seq 200); do grep -q "GET /downloads/" "$demo/server.log" && break; sleep 0.05; done
sleep 1.5
if import -window "Auto Update" "$screenshot_dir/updater-window.png" 2>/dev/null ||
    import -window root "$screenshot_dir/updater-window.png" 2>/dev/null; then
    echo "   screenshot of the window: $screenshot_dir/updater-window.png"
else
    echo "   (no screenshot: the window could not be captured)"
fi

status=0
wait "$updater_pid" || status=$?
updater_pid=""
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo "== Requests the resources server answered"
tail -n +4 "$demo/server.log"
echo "== The updater's process ended with status $status; its output (the relaunched product's):"
sed 's/^/   /' "$demo/updater.out"
echo "== ~/sample-product.log (every start of the product)"
sed 's/^/   /' "$HOME/sample-product.log"
echo "== Installed now: $(sed -n 2p "$product")"

if [ "$status" -eq 0 ] && grep -q "Sample Product 2.0.0 started" "$HOME/sample-product.log"; then
    echo "Demo succeeded: the sample product was updated to 2.0.0 and relaunched."
else
    echo "Demo failed." >&2
    [ -s "$demo/updater.err" ] && sed 's/^/   /' "$demo/updater.err" >&2
    exit 1
fi
