# Sourced by the benchmark scripts that time sox by CPU time.
#
# best_time COMMAND...: the best of `runs` (the caller's variable) CPU times
# (user + system) of a command, in seconds: the subshell's `times` reports
# what its one child used.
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
