#!/usr/bin/env bash
# Effect throughput against sox: the same stereo 48 kHz noise, read from
# the same file, through every registered effect (EffectBench) and through
# sox's nearest effect; prints both speeds, the ratio (sox's time over ours;
# above 1 means faster than sox), the setting each of ours ran at and sox's
# effect line. Both sides run at a setting where they do their work:
# EffectBench's table moves a type off its defaults where they would leave
# it idle (an EQ with every band at 0 dB), and sox gets the same (its
# biquads at +1 dB, the gate's threshold where the noise crosses it, the
# limiter's input raised). A type sox has nothing like prints "no anchor"
# and why, beside our figure. Target: no ratio below 1 (every type at least
# as fast as sox's nearest effect).
#
#     bench/effect_bench.sh [build folder] [seconds] [runs] [TYPE...]
#                            (defaults: build, 60 s of noise, 5 runs, every type)
#
# BENCH=PlexaEffectBench times the synth plug-in's own effects (their names
# begin with "Plexa"), each effect alone (see below).
#
# Like with like: both sides take the noise from the same file and write
# nothing, and both are timed by CPU time, which other work on a shared
# machine disturbs far less than the wall clock. EffectBench reads the file
# as it goes, block by block through a one-block buffer (--read-input), and
# its figure includes that reading, as sox's figure, its whole run, includes
# sox's (and sox's start, printed once at the top: some tens of
# milliseconds, as it loads its format modules, which weighs on the
# cheapest rows of a short run; the default minute of noise keeps it
# small). PlexaEffectBench reads the file whole before its clock starts, so
# its figure is the effect alone; sox's figure is then the effect alone too:
# its run with the effect less its run without (the file read and thrown
# away, the same start), the two run back to back within the round.
# Each round runs ours and sox's once, one after the other (which goes first
# alternates), so that a change in the machine's load falls on both sides of
# a round; a row prints each side's median with its least and most, and the
# median of the rounds' ratios with their least and most.
set -euo pipefail

build=${1:-build}
seconds=${2:-60}
runs=${3:-5}
shift $(($# < 3 ? $# : 3))
bench=$build/bin/${BENCH:-EffectBench}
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
        Gate) echo "compand 0.00001,0.01 -inf,-inf,-12.1,-inf,-12,-12,0,0" ;;
        DeEsser) echo "compand 0.0001,0.0316 -90,-90,-30,-30,0,-30" ;;
        Maximizer) echo "compand 0.0001,0.105 -90,-90,-25,-25,0,-25 20 -90 0.000167" ;;
        # The limiter's input raised by 12 dB, as EffectBench raises it.
        SafetyLimiter) echo "gain 12 compand 0.00316,1 -90,-90,-0.1,-0.1,0,-0.1" ;;
        # The reverbs against sox's one reverb, at its defaults; the
        # five-channel one against it on five channels.
        StereoReverb|EconomyReverb|NonLinearReverb|SpringReverb) echo "reverb" ;;
        SurroundReverb) echo "remix 1 2 1 2 1 reverb" ;;
        # The delays against sox's echo, one echo per tap at the default times.
        Delay|DynamicDelay) echo "echo 0.8 0.9 500 0.5" ;;
        ValvetoneDelay) echo "echo 0.8 0.9 375 0.5 750 0.3" ;;
        # The tape at defaults: a saturating record stage, one head, its
        # output and the feedback each band-limited (a low-pass on each, one
        # low cut); a bare echo does a fraction of that, and its figure sat
        # inside the noise of the read-only time taken off it.
        TapeDelay) echo "overdrive 0 0 lowpass 8000 lowpass 8000 echo 0.8 0.9 250 0.5 highpass -1 40" ;;
        MultiTapDelay|MultiTapSurround) echo "echo 0.8 0.9 250 0.3 375 0.3 625 0.3 750 0.3 1000 0.3" ;;
        # sox's echo takes at most seven.
        FilterTapDelay) echo "echo 0.8 0.9 125 0.3 250 0.3 375 0.3 500 0.3 625 0.3 750 0.3 875 0.3" ;;
        # Colour: drive against overdrive (the amp with a tone stack of
        # equalizers after it), the filters against sox's biquads (two
        # low-passes for four poles; the wah as a band-pass), the parametric
        # EQs against a peaking section per band, the Enhancer against bass
        # and treble shelves, the Decimator against a clipper (sox has no
        # sample-and-hold or requantiser that works on float output), the Vinyl
        # against its drive filter, the rhythmic gains against tremolo.
        Distortion) echo "overdrive 15 20" ;;
        TubeDrive) echo "overdrive 10 40" ;;
        AmpSimulator) echo "overdrive 10 20 equalizer 100 1q 1 equalizer 1000 1q 1 equalizer 3000 1q 1" ;;
        # The vintage filter is a four-stage ladder run at twice the rate,
        # with a saturator in its feedback, twice per frame: per frame,
        # eight one-pole stage steps and two soft clips (sox's overdrive,
        # whose DC blocker stands for the module's). Still less than the
        # module does: its half-band decimator and the cutoff that follows
        # an envelope and an LFO sample by sample have no part here. (Two
        # fixed biquads at the base rate, the line before, do less than half
        # of the ladder's arithmetic and none of its oversampling.)
        VintageFilter)
            for _ in 1 2 3 4 5 6 7 8; do printf 'lowpass -1 632 '; done
            echo "overdrive 0 0 overdrive 0 0" ;;
        FuzzWah) echo "bandpass 1000 1q" ;;
        ParametricEQ | SurroundParametricEQ)
            echo "equalizer 100 1q 1 equalizer 200 1q 1 equalizer 2000 1q 1 equalizer 6000 1q 1" ;;
        Enhancer) echo "bass 1 treble 1" ;;
        Decimator) echo "overdrive 20 0" ;;
        Vinyl) echo "overdrive 1 0 bandpass 500 1q" ;;
        Pumper) echo "tremolo 2 80" ;;
        TranceGate) echo "tremolo 8 100" ;;
        # Channel handling against sox's remix (a gain matrix) and, where
        # the module filters or delays, the nearest filter chain; the test
        # tone and the metronome against synth mixed in.
        ChannelRouter) echo "remix 2 1" ;;
        StereoPanTrim) echo "remix 1v0.5,2v0.25 1v0.5,2v0.75" ;;
        StereoWidth) echo "remix 1v0.75,2v0.25 1v0.25,2v0.75 highpass 280 delay 0 0.001" ;;
        StereoSurroundPan) echo "remix 1v0.7,2v0.1 1v0.1,2v0.7 1v0.3 2v0.3 1v0.4,2v0.4 1v0.5,2v0.5" ;;
        SurroundPan) echo "remix 1v0.9,2v0.1 1v0.1,2v0.9 1v0.2 2v0.2 1v0.5,2v0.5 1v0.5,2v0.5" ;;
        SurroundDownmix) echo "remix 1v0.9,2v0.1 1v0.1,2v0.9" ;;
        SurroundTester) echo "synth 60 sine mix 250" ;;
        AudioInput) echo "highpass 20" ;;
        # The recorder copies its input into a ring (and passes it on) and
        # keeps a min/max overview: sox's delay, whose every sample goes
        # through a ring of 0.1 s per channel, does the copy, not the
        # overview. (vol 0.99, the line before, cost less than the noise of
        # the read-only time taken off it, so the row read 0.17-1.0 at random.)
        AudioRecorder) echo "delay 0.1 0.1" ;;
        Metronome) echo "synth 60 square mix 1000" ;;
        Oscilloscope) echo "stat" ;;
        TuningReference) echo "synth 60 sine mix 440" ;;
        ChordDisplay) echo "lowpass 3760 rate 8000 spectrogram -o $work/spectrogram.png" ;;
        # Spectral and granular: the shifter against as many second-order
        # allpass sections as its two networks run per channel (12), the
        # grains against sox's overlapping-grain pitch shift, the FFT gate
        # against sox's FFT noise gate (a profile of the first second).
        FrequencyShifter)
            for f in 30 60 120 250 500 1000 2000 4000 8000 12000 16000 20000; do
                printf 'allpass %s 1q ' "$f"
            done ;;
        GrainCloud) echo "pitch 100" ;;
        Spectral) echo "noisered $work/noise.prof 0.2" ;;
        # The slicer's two players against a two-tap echo.
        BeatCutter) echo "echos 0.8 0.7 40 0.25 63 0.3" ;;
        # Voice effects: the talk box's order-20 lattice per channel against
        # as many biquads; the band vocoder against a bank of as many
        # band-pass filters as it has bands (14).
        TalkBox) echo "equalizer 300 4q 6 equalizer 870 4q 6 equalizer 2240 4q 6 equalizer 3400 4q 3 lowpass 4000 lowpass 5000 equalizer 600 1q -3 equalizer 1500 1q -3 equalizer 2800 1q -3 highpass 60" ;;
        # The harmonizer with one voice a fifth up (its pitch analysis and
        # one shifting voice; the input passing beside it costs an add)
        # against sox's pitch shift by a fifth.
        Harmonizer) echo "pitch 700" ;;
        Vocoder)
            for f in 100 150 220 330 490 730 1080 1600 2400 3500 5200 7700 11400 16900; do
                printf 'bandpass %s 4q ' "$f"
            done ;;
        # The synth's reverbs against sox's reverb; its delays against echo,
        # one echo per tap at the default times (the tape's four heads at
        # 98 ms, the grain delay's 251 ms).
        PlexaReverb | PlexaHallReverb | PlexaPlateReverb | PlexaRoomReverb | PlexaReverseReverb | \
            PlexaNonLinearReverb | PlexaEarlyReflections | PlexaTunedResonators | PlexaOverheads | PlexaNuVerb)
            echo "reverb" ;;
        PlexaDelay | PlexaDuckingDelay | PlexaDiffuserDelay) echo "echo 0.8 0.9 379 0.5" ;;
        PlexaStereoDelay) echo "echo 0.8 0.9 376 0.5" ;;
        PlexaLongDelay) echo "echo 0.8 0.9 1006 0.5" ;;
        PlexaTapeDelay) echo "echo 0.8 0.9 98 0.3 98 0.3 98 0.3 98 0.3" ;;
        PlexaGrainDelay) echo "echo 0.8 0.9 251 0.5" ;;
        # Its modulation effects against sox's chorus with as many voices
        # (Chorus + Reverb's chorus into a reverb), flanger, phaser and
        # tremolo, the rotaries as a chorus into a tremolo, the shifters
        # against sox's pitch.
        PlexaChorus | PlexaSpaceChorus) echo "chorus 0.7 0.5 25 0.4 1 2 -s 25 0.4 1.41 2 -s" ;;
        PlexaChorusReverb) echo "chorus 0.7 0.5 25 0.4 1 2 -t 25 0.4 1 2 -t reverb" ;;
        PlexaQuadChorus) echo "chorus 0.6 0.5 25 0.3 0.5 4 -t 25 0.3 0.5 4 -t 25 0.3 0.7 4 -t 25 0.3 0.7 4 -t" ;;
        PlexaEnsemble) echo "chorus 0.6 0.5 25 0.3 0.84 3 -s 28 0.3 0.84 3 -s 31 0.3 0.84 3 -s" ;;
        PlexaFlanger | PlexaStepFlanger) echo "flanger" ;;
        PlexaPhaser | PlexaBiPhaser | PlexaDeepPhaser) echo "phaser 0.8 0.74 3 0.4 0.5 -t" ;;
        PlexaPanTremolo) echo "tremolo 1 50" ;;
        PlexaRotarySpeaker | PlexaRotarySpeaker2) echo "chorus 0.7 0.9 25 0.4 0.8 2 -s tremolo 0.8 40" ;;
        # Width as the module's StereoWidth above: a gain matrix, a band
        # limit and a short delay; the enhancer's all-pass stages as sox's.
        PlexaStereoWidth) echo "remix 1v0.75,2v0.25 1v0.25,2v0.75 highpass 280 delay 0 0.001" ;;
        PlexaStereoEnhancer) echo "allpass 400 1q allpass 1200 1q allpass 3600 1q" ;;
        PlexaPitchShift) echo "pitch 600" ;;
        PlexaDetune) echo "pitch 12" ;;
        # Its filters against biquads (the ladder as two), its EQs against
        # one section per band, Hi/Lo against one-pole high and low passes,
        # its dynamics against compand (the maximizer with compand's
        # look-ahead), its drives against overdrive (the amp with a tone
        # stack of equalizers). Modulate L/R and the scanner have no like in
        # sox (no_anchor below says why).
        PlexaVintageFilter) echo "lowpass 1000 lowpass 1000" ;;
        PlexaWahPedal) echo "bandpass 800 2q" ;;
        PlexaTalkBox) echo "bandpass 600 5q bandpass 1500 5q" ;;
        PlexaShelfEQ) echo "bass +1 treble +1" ;;
        PlexaParametricEQ) echo "equalizer 1000 1q +4 equalizer 31 1q +4" ;;
        PlexaHiLoFilter) echo "highpass -1 100 lowpass -1 8000" ;;
        PlexaEnhancer) echo "treble +1 7000 bass +1 100" ;;
        PlexaLimiter | PlexaCompressor | PlexaMultiband | PlexaPunch | PlexaGate)
            echo "compand 0.005,0.1 6:-70,-60,-20 -5 -90" ;;
        PlexaMaximizer) echo "compand 0.005,0.1 6:-70,-60,-20 -5 -90 0.005" ;;
        PlexaDistortion | PlexaOverdrive | PlexaBitReduction | PlexaTubeDrive | PlexaWaveshaper)
            echo "overdrive 20 20" ;;
        PlexaAmpSimulator) echo "overdrive 20 20 equalizer 100 1q +1 equalizer 1000 1q +1 equalizer 5000 1q +1" ;;
        *) echo "" ;;
    esac
}

# Why a type has no sox line: sox has nothing that does its work.
no_anchor() {
    case $1 in
        PlexaModulateLR) echo "sox has no ring or envelope modulation, ducking or vocoder between channels" ;;
        PlexaScannerVibrato) echo "sox has no scanner over a tapped line (its chorus reads one tap, 20 ms back at least)" ;;
        *) echo "sox has no effect like it" ;;
    esac
}

# shellcheck source=bench/cpu_time.sh
source "$(dirname "${BASH_SOURCE[0]}")/cpu_time.sh"

# One short pass writes the input and lists the types with their settings.
"$bench" --seconds "$seconds" --runs 1 --cpu --write-input "$input" "$@" > "$work/ours.txt"
awk 'BEGIN { srand(760); for (i = 0; i < 512; i++) printf "%.6f\n", (rand() - 0.5) * exp(-i / 100) }' > "$work/fir512.txt"
sox "$input" -n trim 0 1 noiseprof "$work/noise.prof" 2>/dev/null
sox_start=$(cpu_time sox -n -n trim 0 0)

# Whether our program times the effect alone (the file read before its
# clock): sox's reading is then taken off sox's figure.
case $(basename "$bench") in
    PlexaEffectBench) alone=1 ;;
    *) alone=0 ;;
esac

# One side's seconds for the round's type ($type, $effect).
ours_once() {
    "$bench" --seconds "$seconds" --runs 1 --cpu --read-input "$input" "$type" 2>/dev/null </dev/null |
        grep -v '^effect library:' | awk 'NR == 2 && $2 ~ /^[0-9.]+$/ { print $2 }'
}
sox_once() {
    local with without
    # shellcheck disable=SC2086
    with=$(cpu_time sox "$input" -n $effect </dev/null)
    if ((alone)); then
        without=$(cpu_time sox "$input" -n </dev/null)
        awk -v a="$with" -v b="$without" 'BEGIN { printf "%.6f\n", a - b }'
    else
        echo "$with"
    fi
}

# Which build of the effect library ran (EffectBench says; the synth's
# effects live in its own library, which comes in one build).
grep '^effect library:' "$work/ours.txt" || true
if ((alone)); then
    printf '%.0f s of noise from a file; %d rounds; each side times the effect alone (ours reads the file before its clock, sox reads it in %.0f ms CPU, taken off its figures)\n' \
        "$seconds" "$runs" "$(awk -v t="$(cpu_time sox "$input" -n)" 'BEGIN { print t * 1000 }')"
else
    printf '%.0f s of noise read from a file by both sides; %d rounds; sox starts in %.0f ms CPU (inside its figures)\n' \
        "$seconds" "$runs" "$(awk -v t="$sox_start" 'BEGIN { print t * 1000 }')"
fi
printf '%-20s %10s %13s %10s %13s %7s %13s   %-40s %s\n' type "ours x rt" "(least-most)" "sox x rt" "(least-most)" \
    ratio "(least-most)" "our setting" "sox effect"
grep -v '^effect library:' "$work/ours.txt" | tail -n +2 | while read -r type secs rt change setting; do
    effect=$(sox_effect "$type")
    if [[ $secs == - ]]; then
        printf '%-20s %10s %13s %10s %13s %7s %13s   %-40s %s\n' "$type" - "" - "" - "" "$setting" "(not run)"
        continue
    fi
    if [[ -z $effect ]]; then
        # Our figure alone: EffectBench's, from memory.
        printf '%-20s %10.0f %13s %10s %13s %7s %13s   %-40s %s\n' "$type" "$rt" "" - "" - "" "$setting" \
            "no anchor: $(no_anchor "$type")"
        continue
    fi
    read -r om ol oh tm tl th rm rl rh < <(rounds "$runs" ours_once sox_once) || true
    if [[ -z ${rm:-} ]]; then
        printf '%-20s %10s %13s %10s %13s %7s %13s   %-40s %s\n' "$type" - "" - "" - "" "$setting" "$effect (a run failed)"
        continue
    fi
    # Speeds from times: the least time is the most speed.
    awk -v s="$seconds" -v om="$om" -v ol="$ol" -v oh="$oh" -v tm="$tm" -v tl="$tl" -v th="$th" \
        -v rm="$rm" -v rl="$rl" -v rh="$rh" -v type="$type" -v setting="$setting" -v effect="$effect" 'BEGIN {
        printf "%-20s %10.0f %13s %10.0f %13s %7.2f %13s   %-40s %s\n", type, s / om,
            sprintf("(%.0f-%.0f)", s / oh, s / ol), s / tm, sprintf("(%.0f-%.0f)", s / th, s / tl), rm,
            sprintf("(%.2f-%.2f)", rl, rh), setting, effect }'
done
