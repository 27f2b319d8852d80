#!/usr/bin/env bash
# Effect throughput against sox: renders the same stereo 48 kHz noise
# through every registered effect (EffectBench) and through sox's nearest
# effect, and prints both speeds and their ratio (ours / sox's; above 1
# means faster than sox).
#
#     bench/effect_bench.sh [build folder] [seconds] [runs] [TYPE...]
#                            (defaults: build, 60 s of noise, 3 runs, every type)
#
# sox reads the noise from a file, which costs time that EffectBench (which
# renders from memory) does not spend: sox's time for reading the file with
# no effect is taken off each of its timings. sox's biquad effects do
# nothing at 0 dB, so they run at +1 dB. Both sides are timed by CPU time,
# which other work on a shared machine disturbs far less than the wall
# clock, and each timing is the best of `runs`.
set -euo pipefail

build=${1:-build}
seconds=${2:-60}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
bench=$build/bin/EffectBench
[[ -x $bench ]] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is not installed (scripts/dev.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/noise.wav

# sox's nearest effect per effect type: the EQs as chains of peaking
# equalizer sections, one per band; the dynamics modules as compand.
# equalizer sections, one per band; the delays as sox's echo.
sox_effect() {
    case $1 in
        GraphicEQ)
            for f in 31.25 62.5 125 250 500 1000 2000 4000 8000 16000; do
                printf 'equalizer %s 1o 1 ' "$f"
            done ;;
        ThreeBandEQ) echo "equalizer 141 1.4o 1 equalizer 800 1q 1 equalizer 6325 1.4o 1" ;;
        KillEQ) echo "equalizer 100 2o 1 equalizer 632 2o 1 equalizer 6000 2o 1" ;;
        # Modulation: sox's choruses with as many voices as the module has
        # heads (sox wants at least 20 ms of delay), its flanger, phaser and
        # tremolo; the rotary as a chorus into a tremolo.
        Chorus) echo "chorus 0.7 0.5 25 0.4 0.5 6 -t 30 0.3 0.5 6 -t" ;;
        Ensemble) echo "chorus 0.6 0.5 25 0.3 0.5 6 -t 28 0.3 0.6 6 -t 31 0.3 0.7 6 -t" ;;
        MultiChorus) echo "chorus 0.6 0.5 25 0.3 0.5 6 -t 28 0.3 0.6 6 -t 31 0.3 0.7 6 -s 34 0.3 0.8 6 -s" ;;
        VintageChorus) echo "chorus 0.7 0.5 25 0.4 1 3 -s" ;;
        Flanger | VintageFlanger) echo "flanger" ;;
        Phaser | VintagePhaser) echo "phaser 0.8 0.74 3 0.4 0.5 -t" ;;
        VintageTremolo) echo "tremolo 6 75" ;;
        RotarySpeaker) echo "chorus 0.7 0.5 25 0.4 4.9 2 -s tremolo 6 50" ;;
        # EffectBench plays it a set of 512-frame impulses: a FIR as long.
        ConvolutionLeslie) echo "fir $work/fir512.txt" ;;
        # Dynamics against compand with the same threshold, ratio, times and
        # gain; the gate as an expander to -inf, the de-esser as a limiter
        # of the whole band, the Maximizer with its 8-sample delay.
        Compressor) echo "compand 0.001,0.32 1:-20,-20,0,-10" ;;
        ZaxoCompressor) echo "compand 0.0017,0.14 15:-48,-48,0,-35.6 16" ;;
        Gate) echo "compand 0.00001,0.01 -inf,-inf,-30.1,-inf,-30,-30,0,0" ;;
        DeEsser) echo "compand 0.0001,0.0316 -90,-90,-30,-30,0,-30" ;;
        Maximizer) echo "compand 0.0001,0.105 -90,-90,-25,-25,0,-25 20 -90 0.000167" ;;
        SafetyLimiter) echo "compand 0.00316,1 -90,-90,-0.1,-0.1,0,-0.1" ;;
        # The reverbs against sox's one reverb, at its defaults; the
        # five-channel one against it on five channels.
        StereoReverb|EconomyReverb|NonLinearReverb|SpringReverb) echo "reverb" ;;
        SurroundReverb) echo "remix 1 2 1 2 1 reverb" ;;
        # The delays against sox's echo, one echo per tap at the default times.
        Delay|DynamicDelay) echo "echo 0.8 0.9 500 0.5" ;;
        ValvetoneDelay) echo "echo 0.8 0.9 375 0.5 750 0.3" ;;
        TapeDelay) echo "echo 0.8 0.9 250 0.5" ;;
        MultiTapDelay|MultiTapSurround) echo "echo 0.8 0.9 250 0.3 375 0.3 625 0.3 750 0.3 1000 0.3" ;;
        # sox's echo takes at most seven.
        FilterTapDelay) echo "echo 0.8 0.9 125 0.3 250 0.3 375 0.3 500 0.3 625 0.3 750 0.3 875 0.3" ;;
        *) echo "" ;;
    esac
}

# Best of `runs` CPU times (user + system) of a command, in seconds: the
# subshell's `times` reports what its one child used.
best_time() {
    local best=
    for ((run = 0; run < runs; ++run)); do
        local t
        t=$( ("$@" >/dev/null 2>&1; times) | awk 'NR == 2 {
            split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
        if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    echo "$best"
}

"$bench" --seconds "$seconds" --runs "$runs" --cpu --write-input "$input" "$@" > "$work/ours.txt"
awk 'BEGIN { srand(760); for (i = 0; i < 512; i++) printf "%.6f\n", (rand() - 0.5) * exp(-i / 100) }' > "$work/fir512.txt"
read_only=$(best_time sox "$input" -n)

printf '%-16s %12s %12s %8s   %s\n' type "ours x rt" "sox x rt" ratio "sox effect"
tail -n +2 "$work/ours.txt" | while read -r type secs rt; do
    effect=$(sox_effect "$type")
    if [[ -z $effect || $secs == - ]]; then
        printf '%-16s %12s %12s %8s   %s\n' "$type" "$rt" - - "(none)"
        continue
    fi
    # shellcheck disable=SC2086
    total=$(best_time sox "$input" -n $effect)
    read -r sox_rt ratio < <(awk -v total="$total" -v io="$read_only" -v s="$seconds" -v ours="$rt" \
        'BEGIN { t = total - io; if (t < 0.001) t = 0.001; printf "%f %f\n", s / t, ours / (s / t) }')
    printf '%-16s %12.0f %12.0f %8.2f   %s\n' "$type" "$rt" "$sox_rt" "$ratio" "$effect"
done
