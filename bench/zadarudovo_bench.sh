#!/usr/bin/env bash
# The Zadarudovo plug-in's signal DSPs by effect_bench.sh's method: the
# same stereo 48 kHz noise through each DSP the loaded plug-in makes
# (ZadarudovoEffectBench) and through a reference, and both speeds with
# their ratio (ours / the reference's; above 1 means faster):
#   - the limiter against sox's compand as a limiter with the same
#     threshold, knee, attack, release and look-ahead (-12 dB: the noise's
#     peaks reach -6 dBFS, so both limit);
#   - the limiter fed flagged silence after its tail, against the limiter
#     at work: what a silent block still costs;
#   - each insert effect against the program's own module, bare (the
#     wrapper's overhead), both of the same build: the plug-in carries the
#     plain build of the modules it wraps (a copy of its own, linked in),
#     so the program's effect library is held to its plain build too
#     (GLIBC_TUNABLES passing over the x86-64-v3 one the loader would take
#     on a processor with AVX2); set against that build instead, the
#     wrappers seemed a quarter slower, which was the build, not the
#     wrapper;
#   - the metronome against nothing (it reads no input);
#   - with valgrind at hand, each insert effect's instructions per block
#     against the bare module's (callgrind), which a busy machine does not
#     disturb.
# Targets: the limiter at least as fast as sox (a ratio of 1 or more), its
# silent block nearly free, each wrapper within 5 % of its bare module, no
# allocation per block.
#
#     bench/zadarudovo_bench.sh [build folder] [seconds] [runs] [TYPE...]
#                               (defaults: build, 60 s of noise, 3 runs, every DSP;
#                               a TYPE's rows are its own and its "TYPE:" ones)
#
# The limiter and sox read the noise from the same file as they go (ours
# through ZadarudovoEffectBench --read-input), in rounds of one run each,
# alternating, as effect_bench.sh does: its row gives the medians and the
# median of the rounds' ratios, the least and most of each beside the
# reference. The other rows are the best of `runs` renders from memory.
# Everything is timed by CPU time. The allocations column is each DSP's
# allocations per block, which must be 0.
set -euo pipefail

build=${1:-build}
seconds=${2:-60}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
asked=("$@")
bench=$build/bin/ZadarudovoEffectBench
[[ -x $bench ]] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is not installed (scripts/dev.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/noise.wav
limiter="compand 0.0002,0.03 0.8:-90,-90,-12,-12,0,-12 0 -90 0.0014"

# shellcheck source=bench/cpu_time.sh
source "$(dirname "${BASH_SOURCE[0]}")/cpu_time.sh"

# Like with like: the bare modules from the plain build, as the plug-in's.
export GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2
echo "both sides with the plain build of the effect modules (GLIBC_TUNABLES=$GLIBC_TUNABLES)"
"$bench" --seconds "$seconds" --runs "$runs" --cpu --write-input "$input" > "$work/ours.txt" 2> "$work/ours.err" \
    || { cat "$work/ours.err" >&2; exit 1; }
limiter_once() {
    "$bench" --seconds "$seconds" --runs 1 --cpu --read-input "$input" Limiter 2>/dev/null </dev/null |
        awk '$1 == "Limiter" && $2 ~ /^[0-9.]+$/ { print $2 }'
}
sox_limiter_once() {
    # shellcheck disable=SC2086
    cpu_time sox "$input" -n $limiter </dev/null
}
rt_of() { awk -v type="$1" '$1 == type { print $3 }' "$work/ours.txt"; }
# Whether a row's DSP was asked for (every one when none was named).
wanted() {
    [[ ${#asked[@]} -eq 0 ]] && return 0
    local t
    for t in "${asked[@]}"; do
        [[ ${1%%:*} == "$t" ]] && return 0
    done
    return 1
}

printf '%-20s %12s %12s %8s %8s   %s\n' type "ours x rt" "ref x rt" ratio allocs reference
tail -n +2 "$work/ours.txt" | while read -r type secs rt allocs; do
    wanted "$type" || continue
    case $type in
        Limiter)
            read -r om ol oh tm tl th rm rl rh < <(rounds "$runs" limiter_once sox_limiter_once) || true
            if [[ -z ${rm:-} ]]; then
                printf '%-20s %12s %12s %8s %8s   %s\n' "$type" - - - "$allocs" "sox $limiter (a run failed)"
                continue
            fi
            awk -v s="$seconds" -v om="$om" -v ol="$ol" -v oh="$oh" -v tm="$tm" -v tl="$tl" -v th="$th" \
                -v rm="$rm" -v rl="$rl" -v rh="$rh" -v allocs="$allocs" -v what="$limiter" -v n="$runs" 'BEGIN {
                printf "%-20s %12.0f %12.0f %8.3f %8s   sox %s, both reading the file; %d rounds: ours %.0f-%.0f, " \
                    "sox %.0f-%.0f, ratio %.3f-%.3f\n", "Limiter", s / om, s / tm, rm, allocs, what, n, s / oh, s / ol,
                    s / th, s / tl, rl, rh }'
            continue ;;
        Limiter:silent) ref=$(rt_of Limiter); what="Limiter at work" ;;
        *:module) continue ;;
        Metronome) ref=; what="(none)" ;;
        *) ref=$(rt_of "$type:module"); what="the program's $type module, bare" ;;
    esac
    if [[ -z $ref || $secs == - ]]; then
        printf '%-20s %12s %12s %8s %8s   %s\n' "$type" "$rt" - - "$allocs" "$what"
        continue
    fi
    ratio=$(awk -v a="$rt" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')
    printf '%-20s %12.0f %12.0f %8s %8s   %s\n' "$type" "$rt" "$ref" "$ratio" "$allocs" "$what"
done

# CPU times on a busy machine scatter by a few per cent; the instructions
# a block costs do not. With valgrind at hand: each insert effect's process
# against the bare module's, counted by callgrind over 2 s of the noise (or
# the seconds asked for, when fewer).
command -v valgrind >/dev/null || exit 0
if ldd "$bench" | grep -q -e libasan -e libtsan; then
    printf '\n(no instruction counts: valgrind cannot run %s, built with a sanitizer)\n' "$bench"
    exit 0
fi
counted=$(awk -v s="$seconds" 'BEGIN { print (s < 2 ? s : 2) }')
instructions() { # function pattern, type
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --toggle-collect="$1" \
        "$bench" --seconds "$counted" "$2" 2>&1 >/dev/null | awk '/Collected :/ { print $NF }' || true
}
blocks=$(awk -v s="$counted" 'BEGIN { f = int(s * 48000); print int((f + 511) / 512) }')
printf '\n%-20s %14s %14s %12s\n' type "instr/block" "module's" "ours/module"
for type in Compressor Delay Distortion Equalizer Reverb; do
    wanted "$type" || continue
    ours=$(instructions 'ZadarudovoDSP::process*' "$type")
    bare=$(instructions 'K7Effect::process*' "$type:module")
    # No count where valgrind failed.
    if [[ -z $ours || -z $bare ]]; then
        printf '%-20s %14s %14s %12s\n' "$type" - - -
        continue
    fi
    awk -v t="$type" -v a="$ours" -v b="$bare" -v n="$blocks" \
        'BEGIN { printf "%-20s %14.0f %14.0f %12.4f\n", t, a / n, b / n, a / b }'
done
