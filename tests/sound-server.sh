#!/bin/sh
# Starts or ends a private PulseAudio daemon for the tests that need a sound server.
# Usage: sound-server.sh start|stop <folder>
#   quillora_null      the default output (48 kHz stereo); its monitor is "this computer's sound"
#   quillora_room      what the microphone hears: play into it to speak into the microphone
#   quillora_mic       the default source: a remap of quillora_room's monitor
#   quillora_usb       a 44.1 kHz stereo output standing in for a USB headset ...
#   quillora_usb_mic   ... and its microphone (a remap of quillora_usb's monitor)
#   quillora_other     a second output to switch the default to
# The outputs are null sinks, so what is played can be recorded back.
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
    # A new daemon refuses to start while the old one is still on its way out (slow when busy).
    i=0
    while pulseaudio --check >/dev/null 2>&1 && [ "$i" -lt 100 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    cat >"$folder/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1
load-module module-cli-protocol-unix
load-module module-null-sink sink_name=quillora_null rate=48000 channels=2
load-module module-null-sink sink_name=quillora_room rate=48000 channels=2
load-module module-null-sink sink_name=quillora_usb rate=44100 channels=2
load-module module-null-sink sink_name=quillora_other rate=48000 channels=2
set-default-sink quillora_null
load-module module-remap-source source_name=quillora_mic master=quillora_room.monitor
load-module module-remap-source source_name=quillora_usb_mic master=quillora_usb.monitor rate=44100 channels=2
set-default-source quillora_mic
PA
    tries=0
    until pulseaudio -n -F "$folder/default.pa" --exit-idle-time=-1 --disallow-exit -D \
        --log-target="file:$folder/pulse.log"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 5 ]; then
            echo "the sound server did not start" >&2
            cat "$folder/pulse.log" >&2 || true
            exit 1
        fi
        sleep 0.5
    done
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
