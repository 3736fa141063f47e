#!/bin/sh
# What a switch of the default microphone during a take loses, on a fresh private sound server
# per run. Usage:
#   bench/record-switch.sh --added KIND --first KIND [--meeting] [--level] [--runs N] [--bench PATH]
# An 18 s take of the default microphone (with --meeting this computer's sound too; with --level
# the level is watched, so the sound comes in 0.1 s fragments, otherwise in 1 s ones): a
# microphone of kind --added is plugged in at 3 s and made the default at 7 s, the microphone
# recorded first (of kind --first) is made the default again at 12 s, the added one is removed at
# 15 s. Each run prints one JSON line: the seconds of silence put in on "Me" for the switch
# (7-12 s), the switch back (12-15 s) and the removal (after 15 s), on "Others" after 6.5 s, and
# how far the tracks' ends differ beyond their offset.
# KIND:
#   room      the test server's microphone, which hears a sink nothing plays into (--first only)
#   idle      a microphone made from the monitor of an idle output: it renders up to 2 s ahead
#   realtime  a microphone that posts what has passed every 10 ms at most, as a sound card's does
#   blocks    the server's tone generator: it posts 2 s at a time, and when its only running
#             listener leaves it for a moment (the server's own move of a stream that follows the
#             default) it starts its blocks over, and the block it posts then reaches nobody: the
#             switch back to it loses up to a second however quickly the stream returns
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bench=$here/build/bench/quillora-bench
added=
first=room
runs=5
options=
while [ $# -gt 0 ]; do
    case "$1" in
    --added) added=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --meeting) options="$options --meeting"; shift ;;
    --level) options="$options --level"; shift ;;
    --runs) runs=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    *) echo "usage: $0 --added KIND --first KIND [--meeting] [--level] [--runs N] [--bench PATH]" >&2; exit 2 ;;
    esac
done
[ -n "$added" ] || { echo "--added is needed" >&2; exit 2; }

# The pactl command (joined by &&, as an event may hold no ';') that makes microphone $2 of kind
# $1, writing the modules it loads to $3.
make() {
    case "$1" in
    idle) echo "pactl load-module module-null-sink sink_name=$2_output rate=48000 channels=2 >> $3 &&" \
        "pactl load-module module-remap-source source_name=$2 master=$2_output.monitor >> $3" ;;
    realtime) echo "pactl load-module module-null-source source_name=$2 rate=48000 channels=2 max_latency_msec=10 >> $3" ;;
    blocks) echo "pactl load-module module-sine-source source_name=$2 rate=48000 >> $3" ;;
    *) echo "unknown kind: $1" >&2; exit 2 ;;
    esac
}

for run in $(seq "$runs"); do
    work=$(mktemp -d /tmp/quillora-record-switch.XXXXXX)
    export XDG_RUNTIME_DIR="$work/server/runtime" HOME="$work/server"
    unset PULSE_SERVER
    sh "$here/tests/sound-server.sh" start "$work/server" >/dev/null
    origin=quillora_mic
    if [ "$first" != room ]; then
        sh -c "$(make "$first" quillora_first "$work/first")" >/dev/null
        pactl set-default-source quillora_first
        origin=quillora_first
    fi
    add=$(make "$added" quillora_added "$work/added")
    remove="for m in \$(sort -rn $work/added); do pactl unload-module \$m; done"
    "$bench" record --seconds 18 $options \
        --events "3=$add;7=pactl set-default-source quillora_added;12=pactl set-default-source $origin;15=$remove" \
        >"$work/out" 2>"$work/err" || cat "$work/err" >&2
    load=$(cut -d' ' -f1 /proc/loadavg)
    tail -n 1 "$work/out" | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
me, others = r["fills"]["me"], r["fills"]["others"]
part = lambda fills, a, b: round(sum(s for t, s in fills if a <= t < b), 3)
print(json.dumps({"added": sys.argv[1], "first": sys.argv[2], "options": sys.argv[3].strip(), "load": float(sys.argv[4]),
                  "switch": part(me, 7, 12), "back": part(me, 12, 15), "removal": part(me, 15, 99),
                  "others": part(others, 6.5, 99), "misalign": r.get("final_s", {}).get("misalign")}))
' "$added" "$first" "$options" "$load"
    sh "$here/tests/sound-server.sh" stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
done
