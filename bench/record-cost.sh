#!/bin/sh
# What a plain take (no live text) costs against parecord on the same source, on a private sound
# server of its own. Usage:
#   bench/record-cost.sh [--pairs N] [--seconds S] [--idle] [--level] [--bench PATH]
# Runs N pairs, alternating which of the two goes first, each recording the default source for
# S seconds (measured after a warm-up); with --level the take's level is watched as the
# recording window does. Without --idle a player feeds the microphone's room in
# 20 ms blocks the whole time; with it the source delivers silence only. For every run it prints
# the CPU of all the process's threads (from /proc/PID/task/*/schedstat) and its context
# switches, both per recorded second, then the medians and ranges.
set -eu
pairs=5
seconds=20
idle=0
level=
here=$(cd "$(dirname "$0")/.." && pwd)
bench=$here/build/bench/quillora-bench
while [ $# -gt 0 ]; do
    case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --idle) idle=1; shift ;;
    --level) level=--level; shift ;;
    --bench) bench=$2; shift 2 ;;
    *) echo "usage: $0 [--pairs N] [--seconds S] [--idle] [--level] [--bench PATH]" >&2; exit 2 ;;
    esac
done
warm=3

work=$(mktemp -d /tmp/quillora-record-cost.XXXXXX)
player=
cleanup() {
    if [ -n "$player" ]; then
        kill "$player" 2>/dev/null || true
        for child in $(pgrep -P "$player"); do kill "$child" 2>/dev/null || true; done
        wait "$player" 2>/dev/null || true
    fi
    sh "$here/tests/sound-server.sh" stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
sh "$here/tests/sound-server.sh" start "$work/server" >/dev/null
export XDG_RUNTIME_DIR="$work/server/runtime"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"

if [ "$idle" = 0 ]; then
    ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=10" -ar 48000 -ac 2 "$work/tone.wav"
    (while :; do paplay --latency-msec=20 -d quillora_room "$work/tone.wav" || exit 1; done) &
    player=$!
fi

# CPU nanoseconds and context switches of every thread of PID, on one line.
sample() {
    cpu=0
    switches=0
    for task in /proc/"$1"/task/*; do
        c=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)
        s=$(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$task/status" 2>/dev/null || echo 0)
        cpu=$((cpu + c))
        switches=$((switches + s))
    done
    echo "$cpu $switches"
}

# Runs one program for the warm-up plus `seconds` and prints "NAME MS_PER_S SWITCHES_PER_S".
run() {
    name=$1
    shift
    "$@" >"$work/out" 2>&1 &
    pid=$!
    sleep "$warm"
    a=$(sample "$pid")
    sleep "$seconds"
    b=$(sample "$pid")
    if [ "$name" = parecord ]; then kill -INT "$pid"; fi
    wait "$pid" || true
    echo "$name $a $b" | awk -v s="$seconds" '{printf "%s %.2f %.1f\n", $1, ($4 - $2) / 1e6 / s, ($5 - $3) / s}'
}

quillora() { run quillora "$bench" record $level --seconds $((warm + seconds + 1)) --folder "$work/takes"; }
parecord_() { run parecord parecord -d quillora_mic --file-format=wav "$work/parecord.wav"; }

mkdir -p "$work/takes"
: >"$work/results"
i=1
while [ "$i" -le "$pairs" ]; do
    if [ $((i % 2)) = 1 ]; then
        quillora >>"$work/results"
        parecord_ >>"$work/results"
    else
        parecord_ >>"$work/results"
        quillora >>"$work/results"
    fi
    rm -rf "$work/takes"/*
    i=$((i + 1))
done

if [ "$idle" = 1 ]; then echo "idle source, $pairs pairs of $seconds s"; else echo "sound flowing, $pairs pairs of $seconds s"; fi
cat "$work/results"
for name in quillora parecord; do
    for col in 2 3; do
        grep "^$name " "$work/results" | cut -d' ' -f"$col" | sort -g >"$work/col"
        n=$(wc -l <"$work/col")
        med=$(awk -v n="$n" '{v[NR] = $1} END {if (n % 2) print v[(n + 1) / 2]; else printf "%.2f\n", (v[n / 2] + v[n / 2 + 1]) / 2}' "$work/col")
        lo=$(head -1 "$work/col")
        hi=$(tail -1 "$work/col")
        if [ "$col" = 2 ]; then what="CPU ms/s"; else what="switches/s"; fi
        echo "$name $what: median $med ($lo-$hi)"
    done
done
