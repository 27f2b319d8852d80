# Sourced by the benchmark scripts that set a program of ours against sox.
#
# cpu_time COMMAND...: the CPU time (user + system) of one run of a command,
# in seconds: the subshell's `times` reports what its one child used.
cpu_time() {
    ( "$@" >/dev/null 2>&1; times) | awk 'NR == 2 {
        split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

# rounds RUNS OURS THEIRS: calls the shell functions OURS and THEIRS (each
# prints seconds) RUNS times each, alternately, which of the two goes first
# alternating too, so that a change in the machine's load falls on both
# sides of a round. Prints one line: our median, least and most seconds,
# theirs the same, and the median, least and most of the rounds' ratios
# (their time over ours: above 1, ours is faster). A round in which either
# side printed nothing counts as failed: the line is empty.
rounds() {
    local runs=$1 ours=$2 theirs=$3 round a b pairs=
    for ((round = 0; round < runs; ++round)); do
        if ((round % 2 == 0)); then
            a=$("$ours") || a=
            b=$("$theirs") || b=
        else
            b=$("$theirs") || b=
            a=$("$ours") || a=
        fi
        [[ -n $a && -n $b ]] || return 0
        pairs+="$a $b"$'\n'
    done
    printf '%s' "$pairs" | awk '
        function median(v, n,   i, j, t) {
            for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        { n++; o[n] = $1 < 1e-6 ? 1e-6 : $1; t[n] = $2 < 1e-6 ? 1e-6 : $2; r[n] = t[n] / o[n] }
        END {
            for (i = 1; i <= n; ++i) { os[i] = o[i]; ts[i] = t[i]; rs[i] = r[i] }
            printf "%.6f %.6f %.6f %.6f %.6f %.6f %.4f %.4f %.4f\n",
                median(o, n), min(os, n), max(os, n), median(t, n), min(ts, n), max(ts, n),
                median(r, n), min(rs, n), max(rs, n)
        }
        function min(v, n,   i, m) { m = v[1]; for (i = 2; i <= n; ++i) if (v[i] < m) m = v[i]; return m }
        function max(v, n,   i, m) { m = v[1]; for (i = 2; i <= n; ++i) if (v[i] > m) m = v[i]; return m }'
}
