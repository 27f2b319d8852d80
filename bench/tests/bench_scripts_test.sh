#!/usr/bin/env bash
# Runs every script of bench/ on its smallest setting, as the README gives
# it (started as it stands, so it must be executable), and checks that it ends well and prints a full table: one row per type
# its program lists, each with our figure, and nothing on standard error.
#
#     bench/tests/bench_scripts_test.sh <build folder>
set -uo pipefail

build=${1:?usage: $0 <build folder>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run NAME COMMAND...: runs it into $work/NAME.out and .err; false (and a
# failure) unless it ends with 0 and writes nothing to standard error.
run() {
    local name=$1
    shift
    "$@" > "$work/$name.out" 2> "$work/$name.err"
    local code=$?
    if [[ $code -ne 0 ]]; then
        fail "$name exited with $code"
        cat "$work/$name.out" "$work/$name.err" >&2
        return 1
    fi
    if [[ -s $work/$name.err ]]; then
        fail "$name wrote to standard error"
        cat "$work/$name.err" >&2
        return 1
    fi
    return 0
}

# check_table NAME HEADER TYPES: the table after the line starting HEADER
# has one row per type in TYPES, in its order, each with a number in its
# second column.
check_table() {
    local name=$1 header=$2 types=$3
    awk -v header="$header" '
        found && NF == 0 { exit }
        found { print $1, $2 }
        index($0, header) == 1 { found = 1 }' "$work/$name.out" > "$work/$name.rows"
    if ! diff <(cut -d' ' -f1 "$work/$name.rows") <(printf '%s\n' $types) > "$work/$name.diff"; then
        fail "$name: its rows are not the types its program lists"
        cat "$work/$name.diff" >&2
    fi
    if awk '$2 !~ /^[0-9]+(\.[0-9]+)?$/ { bad = 1; print } END { exit !bad }' "$work/$name.rows" >&2; then
        fail "$name: rows without a figure (above)"
    fi
}

# The types a throughput program lists, in its order.
types_of() {
    "$build/bin/$1" --seconds 0.01 "${@:2}" 2>/dev/null | grep -v '^effect library:' | tail -n +2 | awk '{ print $1 }'
}

# The first and the last of a list of types.
ends_of() {
    printf '%s\n' "$1" | sed -n '1p;$p'
}

for script in "$here"/*.sh; do
    name=$(basename "$script" .sh)
    case $name in
        effect_bench)
            # Every type costs two program starts and a sox run: a few
            # stand for all, the first and the last its program lists and
            # the ones whose sox line reads a file the script makes.
            effects=$(ends_of "$(types_of EffectBench)")
            effects="$effects ConvolutionLeslie Spectral ChordDisplay"
            # shellcheck disable=SC2086
            if run effect_bench "$script" "$build" 0.1 1 $effects; then
                check_table effect_bench type "$(types_of EffectBench $effects)"
                grep -q '^effect library: .*libK7Effects\.so$' "$work/effect_bench.out" ||
                    fail "effect_bench: no line naming the effect library that ran"
            fi
            effects=$(ends_of "$(types_of PlexaEffectBench)")
            # shellcheck disable=SC2086
            if run plexa_effect_bench env BENCH=PlexaEffectBench "$script" "$build" 0.1 1 $effects; then
                check_table plexa_effect_bench type "$(types_of PlexaEffectBench $effects)"
            fi
            ;;
        zadarudovo_bench)
            # The limiter (against sox and silent), the metronome (against
            # nothing) and one wrapped insert (against its module, and by
            # instructions where valgrind is at hand).
            if run zadarudovo_bench "$script" "$build" 0.1 1 Limiter Metronome Reverb; then
                check_table zadarudovo_bench type "$(types_of ZadarudovoEffectBench |
                    grep -x -e 'Limiter' -e 'Limiter:silent' -e 'Metronome' -e 'Reverb')"
                # valgrind cannot run a sanitizer build: the script says so
                # in place of the counts.
                if ! command -v valgrind >/dev/null; then
                    :
                elif ldd "$build/bin/ZadarudovoEffectBench" | grep -q -e libasan -e libtsan; then
                    grep -q '^(no instruction counts: valgrind cannot run .*, built with a sanitizer)$' \
                        "$work/zadarudovo_bench.out" ||
                        fail "zadarudovo_bench: a sanitizer build, and no line saying why it counts nothing"
                elif ! grep -q '^Reverb  *[0-9][0-9]*  *[0-9][0-9]*  *[0-9.]*$' "$work/zadarudovo_bench.out"; then
                    fail "zadarudovo_bench: no instruction count for Reverb"
                fi
            fi
            ;;
        cpu_time)
            # Sourced by the others: a command's CPU time, and rounds of
            # two alternating sides with medians, least and most.
            t=$(bash -c "source '$script' && cpu_time sleep 0")
            [[ $t =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "cpu_time answered '$t', not seconds"
            line=$(bash -c "source '$script'; a() { echo 0.5; }; b() { echo 1; }; rounds 3 a b")
            [[ $line == "0.500000 0.500000 0.500000 1.000000 1.000000 1.000000 2.0000 2.0000 2.0000" ]] ||
                fail "rounds answered '$line'"
            ;;
        *)
            fail "$name.sh: a script this test does not know; give it its smallest setting here"
            ;;
    esac
done

# Debug text of the engine never reaches a table or the terminal.
if grep -l -e '\[K7\]' -e 'varnel.engine' "$work"/*.out "$work"/*.err 2>/dev/null; then
    fail "engine debug text in the output (files above)"
fi

[[ $failures -eq 0 ]] && echo "every bench script ran"
exit $((failures > 0))
