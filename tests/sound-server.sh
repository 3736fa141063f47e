#!/bin/sh
# Starts or ends a private PulseAudio daemon for the tests that need a sound server:
# a null sink as the default sink and a remap of its monitor as the default source, so what
# is played can be recorded back. Usage: sound-server.sh start|stop <folder>
set -eu
action=$1
mkdir -p "$2"
folder=$(cd "$2" && pwd)
runtime=$folder/runtime
export XDG_RUNTIME_DIR="$runtime"
export HOME="$folder"

case "$action" in
start)
    mkdir -p "$runtime"
    chmod 700 "$runtime"
    pulseaudio -k >/dev/null 2>&1 || true
    cat >"$folder/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=quillora_null rate=48000
set-default-sink quillora_null
load-module module-remap-source source_name=quillora_mic master=quillora_null.monitor
set-default-source quillora_mic
PA
    pulseaudio -n -F "$folder/default.pa" --exit-idle-time=-1 --disallow-exit -D \
        --log-target="file:$folder/pulse.log"
    i=0
    until pactl info >/dev/null 2>&1; do
        i=$((i + 1))
        if [ "$i" -gt 100 ]; then
            echo "the sound server did not start" >&2
            cat "$folder/pulse.log" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    pactl info | grep -E '^Default (Sink|Source)'
    ;;
stop)
    pulseaudio -k >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 start|stop <folder>" >&2
    exit 2
    ;;
esac
