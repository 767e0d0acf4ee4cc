#!/usr/bin/env bash
# Makes docs/window.png: the real window under Xvfb after "Find mailserver" against a local
# dnsmasq (127.0.0.62) and a server that never answers (127.0.0.63). Runs as root (port 53).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
for p in xdotool imagemagick; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p"
done
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target tarnelo

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --port=53 --listen-address=127.0.0.62 --user=root --pid-file= \
    --log-facility=/dev/null --mx-host=example.test,mx1.example.test,10 \
    --mx-host=example.test,backup.example.test,20 --mx-host=example.test,Mail.example.test,10 &
pids+=($!)
printf '127.0.0.62\r\n127.0.0.63\r\n' > "$work/dns.txt"

Xvfb :91 -screen 0 1024x768x24 >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY=:91
(cd "$work" && exec "$root/build/app/tarnelo") &
pids+=($!)
sleep 2
# No window manager: the client area sits at the designed place, 582, 282.
xdotool mousemove $((582 + 100)) $((282 + 18)) click 1
xdotool type --delay 20 example.test
xdotool mousemove $((582 + 290)) $((282 + 20)) click 1
sleep 7
mkdir -p "$root/docs"
import -window root -crop 361x406+572+272 +repage "$root/docs/window.png"
echo "wrote docs/window.png"
