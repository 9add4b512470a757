# Figures of repeated runs, shared by the benchmark scripts (sourced). A
# figure is a number of seconds, ">LIMIT" for a run that hit its limit, or
# FAIL.

# The median of the given figures; any ">..." or FAIL counts as the worst.
median() {
  printf '%s\n' "$@" | awk '{ v = ($1 ~ /^[0-9.]+$/) ? $1 : 1e9; print v, $1 }' | sort -g |
    awk '{ a[NR] = $2 } END { print a[int((NR + 1) / 2)] }'
}
# The largest, with ">..." and FAIL above every number.
worst() {
  printf '%s\n' "$@" | awk '{ v = ($1 ~ /^[0-9.]+$/) ? $1 : 1e9; print v, $1 }' | sort -g | tail -1 | cut -d' ' -f2
}
# The figure when it is a number, else nothing.
num() { [[ "$1" =~ ^[0-9.]+$ ]] && echo "$1" || echo ""; }
