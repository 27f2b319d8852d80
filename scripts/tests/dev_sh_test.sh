#!/usr/bin/env bash
# The README's commands share one build folder: `dev.sh run`, `test` and
# `build` must configure it alike, or each switch between them recompiles
# everything. Runs the script with cmake, ctest, the package query and the
# program replaced by recorders, and compares what each command configured
# and built.
#
#     scripts/tests/dev_sh_test.sh <repository>
set -uo pipefail

repo=${1:?usage: $0 <repository>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

mkdir -p "$work/stubs" "$work/build/bin"
# Every package reads as installed; cmake and ctest write down their
# arguments, one call a line.
cat > "$work/stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
for p in "$@"; do case "$p" in -*) ;; *) echo "$p install ok installed" ;; esac; done
STUB
cat > "$work/stubs/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$RECORD"
STUB
cp "$work/stubs/cmake" "$work/stubs/ctest"
printf '#!/bin/sh\nexit 0\n' > "$work/build/bin/Varnel"
chmod +x "$work/stubs/"* "$work/build/bin/Varnel"

for cmd in run test build; do
    RECORD=$work/$cmd.calls PATH=$work/stubs:$PATH BUILD_DIR=$work/build \
        CC= CXX= VARNEL_SANITIZE= VARNEL_LINE_TABLES= CMAKE_BUILD_TYPE= \
        bash "$repo/scripts/dev.sh" "$cmd" > "$work/$cmd.out" 2>&1 \
        || { fail "dev.sh $cmd failed"; cat "$work/$cmd.out" >&2; }
    grep -- '^-S ' "$work/$cmd.calls" > "$work/$cmd.configure" 2>/dev/null \
        || fail "dev.sh $cmd configured nothing"
    grep -- '^--build ' "$work/$cmd.calls" > "$work/$cmd.build" 2>/dev/null \
        || fail "dev.sh $cmd built nothing"
done

for cmd in test build; do
    if ! cmp -s "$work/run.configure" "$work/$cmd.configure"; then
        fail "dev.sh run and dev.sh $cmd configure the build folder differently:"
        diff "$work/run.configure" "$work/$cmd.configure" >&2
    fi
done
# run builds the program alone, test everything it runs (so run after test
# has nothing left to do), build the benchmarks as well.
grep -q -- '--target VarnelProgram' "$work/run.build" || fail "dev.sh run does not build the program's target: $(cat "$work/run.build")"
grep -q -- '--target' "$work/test.build" && fail "dev.sh test builds less than everything: $(cat "$work/test.build")"
grep -q -- 'benchmarks' "$work/build.build" || fail "dev.sh build leaves out the benchmarks: $(cat "$work/build.build")"

[ "$failures" -eq 0 ] && echo "dev.sh: one configure for every command"
exit $((failures > 0))
