#!/usr/bin/env bash
# Exhausts the model of the backup protocol with SPIN: the protocol as it
# must be finds no violation, and each planted fault is found, its trail's
# named steps printed. Exits non-zero otherwise. Usage: check.sh [work dir]
# The checks run side by side, as many at once as there are CPUs, and
# report in a fixed order.
# MODEL_BOUNDS (say "-DRUNS=2 -DFAULTS=3") widens the bounds of the check of
# the fixed protocol; MODEL_MEMORY is pan's memory limit in MB (default
# 3000). The search is exhaustive: no bit-state hashing, only COLLAPSE's
# lossless compression of the states.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
status=0

# check NAME EXPECTATION [-DSWITCH]: EXPECTATION is pass or violation.
# What it finds goes to standard output; it fails where that is not what
# was expected.
check() {
    name=$1 expected=$2
    shift 2
    dir="$work/$name"
    mkdir -p "$dir"
    cp "$here/back_up.pml" "$dir/"
    # The faults are found in a moment; a quick build serves them best.
    optimise=-O0
    [ "$expected" = pass ] && optimise=-O2
    (cd "$dir" && spin "$@" -a back_up.pml >spin.out 2>&1 &&
        gcc $optimise -DSAFETY -DCOLLAPSE -DMEMLIM="${MODEL_MEMORY:-3000}" -o pan pan.c \
            >gcc.out 2>&1) || {
        echo "$name: the model did not build"; cat "$dir/spin.out" "$dir/gcc.out"; return 1; }
    (cd "$dir" && ./pan -m1000000 -w26 >pan.out 2>&1)
    states=$(sed -n 's/^ *\([0-9e+.]*\) states, stored.*/\1/p' "$dir/pan.out")
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$dir/pan.out")
    incomplete=$(grep -c "Search not completed\|max search depth too small\|MEMLIM" "$dir/pan.out")
    if [ "$expected" = pass ]; then
        if [ "$errors" = 0 ] && [ "$incomplete" = 0 ]; then
            echo "$name: no violation, $states states explored exhaustively"
        else
            echo "$name: UNEXPECTED: $errors errors, or the search did not complete"; cat "$dir/pan.out"; return 1
        fi
    else
        if [ "${errors:-0}" != 0 ]; then
            echo "$name: violation found ($(grep -m1 'assertion violated\|invalid end' "$dir/pan.out")), after $states states; steps:"
            (cd "$dir" && spin "$@" -t -p back_up.pml 2>&1 |
                grep -E '\[(step|fault) = |\[failures = |\[log\[log_len\] = |\[deleted\[deleted_len\] = |\[rewrites = |\[lease_broken = 1\]' |
                sed -E 's/^ *[0-9]+:[[:space:]]*proc +([0-9]+) \(([a-z_]+):1\)[^[]*\[(.*)\].*/    \2 \1: \3/' | uniq)
        else
            echo "$name: NOT FOUND: the model missed the planted fault"; cat "$dir/pan.out"; return 1
        fi
    fi
}

# start NAME EXPECTATION [-DSWITCH]: runs that check in the background, as
# many at once as there are CPUs, its report kept for the end.
names=()
start() {
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n; done
    names+=("$1")
    (check "$@" >"$work/$1.report" 2>&1; echo $? >"$work/$1.status") &
}

# shellcheck disable=SC2086
start fixed pass ${MODEL_BOUNDS:-}
start arrivals_after_complete_note_unnoted violation -DARRIVALS_AFTER_COMPLETE_NOTE_UNNOTED
start no_flush_before_deletion violation -DNO_FLUSH_BEFORE_DELETION
start note_trusted_by_time violation -DNOTE_TRUSTED_BY_TIME
start late_arrivals_within_following_time violation -DLATE_ARRIVALS_WITHIN_FOLLOWING_TIME
start cut_back_clears_continued_note violation -DCUT_BACK_CLEARS_CONTINUED_NOTE
start set_aside_removed_while_held violation -DSET_ASIDE_REMOVED_WHILE_HELD
start log_before_set_aside_taken_in violation -DLOG_BEFORE_SET_ASIDE_TAKEN_IN
start set_aside_not_taken_in violation -DSET_ASIDE_NOT_TAKEN_IN
start set_aside_arrivals_uncopied violation -DSET_ASIDE_ARRIVALS_UNCOPIED
start set_aside_unnamed_after_cut_back violation -DSET_ASIDE_UNNAMED_AFTER_CUT_BACK
wait
for name in "${names[@]}"; do
    cat "$work/$name.report"
    [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
