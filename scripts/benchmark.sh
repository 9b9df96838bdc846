#!/usr/bin/env bash
# Times kesta on a large QM.LOG beside the plain copy it must keep up with
# and the usual line-end converter, once for a log of CR LF lines and once
# for a log of LF lines, and measures kesta's peak resident memory on logs of
# several sizes. Every command appends the log to QM1_LOG.001 and flushes it
# to disk, as kesta does:
#
#   kesta      kesta > /dev/null
#   cat        cat QM.LOG >> QM1_LOG.001 && sync QM1_LOG.001
#   unix2dos   unix2dos < QM.LOG >> QM1_LOG.001 && sync QM1_LOG.001
#
# Then it times a small log of 150 lines, as a nightly run meets it, beside
# the script that does the same job and also deletes the log:
#
#   kesta, idle    on a log last written two minutes before the run
#   kesta, fresh   on a log written just before the run, as a logger at
#                  work leaves it (kesta then waits 150 ms for a late opener)
#   script         cat QM.LOG >> QM1_LOG.001 && sync QM1_LOG.001 && rm QM.LOG
#
# Last, run as root, it times kesta on that small log, idle, where the lease
# answers (the scratch directory) and where no lease is granted and kesta
# looks through /proc for other holders (a ramfs), with the machine's own
# processes and with --idle-processes more (sleep). Processes that root cannot
# examine (a sandbox's init, say) would keep the log, so the runs are made in
# a mount namespace where an empty directory and file stand in for their
# tables and mappings.
#
# Usage: scripts/benchmark.sh [options]
#   --size-mib N      size of the timed logs in MiB (default 256)
#   --runs N          timed runs of each command, taken in turns (default 10)
#   --rss-mib "A B"   log sizes in MiB for the memory check (default "16 SIZE 1024")
#   --small-runs N    timed runs of each small-log command (default 30)
#   --idle-processes N  idle processes started for the look's timing (default
#                     2000; 0 leaves the look out)
#   --look-runs N     timed runs of each of the look's commands (default 30)
#   --backup-bytes N  earlier backup in QM1_LOG.001 before each run (default 0:
#                     an existing, empty file)
#   --build-dir DIR   where kesta is built in Release (default build-bench, or
#                     $KESTA_BENCH_BUILD_DIR)
#   --kesta FILE      time this kesta binary instead of building one
#   --keep            keep the scratch directory with its logs
# The scratch directory is made under ${TMPDIR:-/tmp}; the logs and the three
# commands all work in it, on the same file system. Missing tools (hyperfine,
# dos2unix, time, cmake, make, g++) are installed from Debian's packages, as
# listed in scripts/packages.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$PWD

size_mib=256
runs=10
rss_sizes=""
small_runs=30
idle_processes=2000
look_runs=30
backup_bytes=0
build_dir=${KESTA_BENCH_BUILD_DIR:-$repository/build-bench}
kesta=""
keep=false

usage() {
    sed -n '/^# Usage:/,/^set -euo/{/^#/p}' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
        --size-mib) size_mib=${2:?}; shift 2 ;;
        --runs) runs=${2:?}; shift 2 ;;
        --rss-mib) rss_sizes=${2:?}; shift 2 ;;
        --small-runs) small_runs=${2:?}; shift 2 ;;
        --idle-processes) idle_processes=${2:?}; shift 2 ;;
        --look-runs) look_runs=${2:?}; shift 2 ;;
        --backup-bytes) backup_bytes=${2:?}; shift 2 ;;
        --build-dir) build_dir=${2:?}; shift 2 ;;
        --kesta) kesta=${2:?}; shift 2 ;;
        --keep) keep=true; shift ;;
        -h | --help) usage ;;
        *) echo "unknown option: $1" >&2; usage ;;
    esac
done
for number in "$size_mib" "$runs" "$small_runs" "$idle_processes" "$look_runs" "$backup_bytes" \
    $rss_sizes; do
    case $number in
        '' | *[!0-9]*) echo "not a whole number: $number" >&2; exit 2 ;;
    esac
done
if [ "$size_mib" -lt 1 ] || [ "$runs" -lt 2 ]; then
    echo "need --size-mib >= 1 and --runs >= 2" >&2
    exit 2
fi
rss_sizes=${rss_sizes:-16 $size_mib 1024}

# The tools, from the Debian packages listed in scripts/packages.sh.
source "$repository/scripts/packages.sh"
mapfile -t missing < <(kesta_missing_packages "${kesta_packages_build[@]}" "${kesta_packages_benchmark[@]}")
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    sudo_prefix=()
    [ "$(id -u)" -eq 0 ] || sudo_prefix=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_prefix[@]}" apt-get "${kesta_apt_options[@]}" update -qq
    "${sudo_prefix[@]}" apt-get "${kesta_apt_options[@]}" install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

if [ -z "$kesta" ]; then
    echo "== building kesta (Release) in $build_dir"
    cmake -S "$repository" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTA_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" --target kesta >/dev/null
    kesta=$build_dir/kesta
fi
kesta=$(cd "$(dirname "$kesta")" && pwd)/$(basename "$kesta")
[ -x "$kesta" ] || { echo "no kesta binary at $kesta" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesta-bench-XXXXXX")
idle_pids=()
cleanup() {
    [ ${#idle_pids[@]} -eq 0 ] || kill "${idle_pids[@]}" 2>/dev/null || true
    mountpoint -q "$scratch/ramfs" 2>/dev/null && umount "$scratch/ramfs"
    if $keep; then echo "== scratch directory kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# One MiB of log-like lines (a time, a unit, a state, a reading and some free
# text, 40 to 100 characters) with the line end given, padded to exactly
# 1048576 bytes. The seed is fixed, so every run times the same text.
make_block() {
    awk -v crlf="$1" -v size=1048576 'BEGIN {
        srand(1994); ending = crlf ? "\r\n" : "\n"; total = 0
        split("OK WARN FAIL IDLE BUSY", state, " ")
        split("pump valve sensor boiler feeder mixer conveyor", unit, " ")
        letters = "abcdefghijklmnopqrstuvwxyz     "
        for (;;) {
            line = sprintf("%02d:%02d:%02d QM%03d %s %s level=%d.%d", int(rand() * 24),
                           int(rand() * 60), int(rand() * 60), int(rand() * 1000),
                           unit[1 + int(rand() * 7)], state[1 + int(rand() * 5)],
                           int(rand() * 1000), int(rand() * 10))
            count = int(rand() * 60)
            for (i = 0; i < count; i++) line = line substr(letters, 1 + int(rand() * 31), 1)
            if (total + length(line) + length(ending) + 120 > size) break
            printf "%s%s", line, ending
            total += length(line) + length(ending)
        }
        printf "%-" (size - total - length(ending)) "s%s", "end of block", ending
    }'
}
make_block 1 >"$scratch/block.crlf"
make_block 0 >"$scratch/block.lf"
# What one block becomes in the backup: CRs dropped, each LF written as CR LF.
declare -A copied_block_bytes
for form in crlf lf; do
    [ "$(wc -c <"$scratch/block.$form")" -eq 1048576 ] || { echo "bad $form block" >&2; exit 1; }
    without_returns=$(tr -d '\r' <"$scratch/block.$form" | wc -c)
    line_ends=$(tr -d '\r' <"$scratch/block.$form" | wc -l)
    copied_block_bytes[$form]=$((without_returns + line_ends))
done

# make_log FORM MIB: the log of that form and size, made from whole blocks.
# It is dated two minutes back, as a log no logger is writing any more, so
# that kesta's wait for a late opener of a log written lately (timed on the
# small log below) does not count in the copy's time.
make_log() {
    local log=$scratch/$1-$2.log
    if [ ! -f "$log" ]; then
        for ((block = 0; block < $2; block++)); do cat "$scratch/block.$1"; done >"$log"
        touch -d '2 minutes ago' "$log"
    fi
    echo "$log"
}

run_dir=$scratch/run
mkdir "$run_dir"
# The earlier backup is CR LF text too, whole blocks and then part of one.
for ((block = 0; block < backup_bytes / 1048576; block++)); do cat "$scratch/block.crlf"; done \
    >"$scratch/earlier.backup"
head -c $((backup_bytes % 1048576)) "$scratch/block.crlf" >>"$scratch/earlier.backup"

# Puts the same files in place before every repetition: QM.LOG as a hard link
# to the log (kesta deletes QM.LOG; the link leaves the log itself in place
# and in the page cache), QM1_LOG.001 as the same earlier backup, no report;
# then flushes everything, so no repetition pays for the one before.
prepare_command() {
    echo "cd '$run_dir' && ln -f '$1' QM.LOG && rm -f QM1_LOG.001 QM1_LOG.LOG" \
         "&& cp '$scratch/earlier.backup' QM1_LOG.001 && sync"
}

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
file_system=$(df -PT "$scratch" | awk 'NR == 2 { print $2 " on " $1 }')
echo "== machine"
echo "cpu: ${cpu_model:-unknown}, $(nproc) CPUs; memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
echo "kernel: $(uname -sr); scratch file system: $file_system ($scratch)"
echo "tools: $(hyperfine --version); $(unix2dos --version | head -n 1); $(cat --version | head -n 1)"
echo "kesta: $kesta"

# append_times PREFIX NAME...: the times of the last round, exported by
# hyperfine in the order the commands were given, each appended to
# PREFIX.NAME.times.
append_times() {
    local prefix=$1 line=0
    shift
    tr -d ' \n' <"$scratch/round.json" | grep -o '"times":\[[^]]*\]' |
        sed 's/"times":\[//; s/\]//' >"$scratch/round.times"
    for name in "$@"; do
        line=$((line + 1))
        sed -n "${line}p" "$scratch/round.times" >>"$prefix.$name.times"
    done
}

# summary FILE: the least and the median of the times in FILE.
summary() {
    sort -g "$1" | awk '
        { time[NR] = $1 }
        END {
            middle = int((NR + 1) / 2)
            median = NR % 2 ? time[middle] : (time[middle] + time[middle + 1]) / 2
            print time[1], median
        }'
}

results=$scratch/results.md
: >"$results"
for form in crlf lf; do
    case $form in crlf) form_name="CR LF lines" ;; lf) form_name="LF lines" ;; esac
    log=$(make_log "$form" "$size_mib")
    echo "== timing, $form_name, $size_mib MiB, $runs rounds"
    # The machine's speed drifts over minutes, so the three commands take
    # turns, one run each per round, rather than each having all its runs in
    # a row. The report and the console output are kesta's own work.
    for name in kesta cat unix2dos; do : >"$scratch/$form.$name.times"; done
    for ((round = 1; round <= runs; round++)); do
        warmup=()
        [ "$round" -gt 1 ] || warmup=(--warmup 1)
        hyperfine --style none --runs 1 "${warmup[@]}" \
            --prepare "$(prepare_command "$log")" \
            --export-json "$scratch/round.json" \
            -n kesta "cd '$run_dir' && '$kesta' > /dev/null" \
            -n cat "cd '$run_dir' && cat QM.LOG >> QM1_LOG.001 && sync QM1_LOG.001" \
            -n unix2dos "cd '$run_dir' && unix2dos < QM.LOG >> QM1_LOG.001 && sync QM1_LOG.001"
        append_times "$scratch/$form" kesta cat unix2dos
        mapfile -t latest < <(tail -q -n 1 "$scratch/$form".{kesta,cat,unix2dos}.times)
        printf '  round %d of %d: kesta %.3f s, cat %.3f s, unix2dos %.3f s\n' "$round" "$runs" \
            "${latest[@]}"
    done
    for name in kesta cat unix2dos; do
        summary "$scratch/$form.$name.times" >"$scratch/$form.$name.summary"
    done
    read -r kesta_min kesta_median <"$scratch/$form.kesta.summary"
    read -r cat_min cat_median <"$scratch/$form.cat.summary"
    read -r unix2dos_min unix2dos_median <"$scratch/$form.unix2dos.summary"
    awk -v form="$form_name, $size_mib MiB" \
        -v k="$kesta_min" -v km="$kesta_median" -v c="$cat_min" -v cm="$cat_median" \
        -v u="$unix2dos_min" -v um="$unix2dos_median" 'BEGIN {
            printf "| %s | kesta | %.3f | %.3f |\n", form, k, km
            printf "| %s | cat | %.3f | %.3f |\n", form, c, cm
            printf "| %s | unix2dos | %.3f | %.3f |\n", form, u, um
            printf "| %s | kesta / cat | %.2f | %.2f |\n", form, k / c, km / cm
            printf "| %s | kesta / unix2dos | %.3f | %.3f |\n", form, k / u, km / um
        }' >>"$results"
    [[ " $rss_sizes " == *" $size_mib "* ]] || rm -f "$log"
done

echo "== timing, a small log of 150 lines, $small_runs rounds"
# The idle log keeps its time through cp -p; the fresh one is written anew.
head -n 150 "$scratch/block.lf" >"$scratch/small.log"
touch -d '2 minutes ago' "$scratch/small.log"
small_prepare="cd '$run_dir' && rm -f QM.LOG QM1_LOG.001 QM1_LOG.LOG && : > QM1_LOG.001"
for name in idle fresh script; do : >"$scratch/small.$name.times"; done
for ((round = 1; round <= small_runs; round++)); do
    hyperfine --style none --runs 1 --export-json "$scratch/round.json" \
        --prepare "$small_prepare && cp -p '$scratch/small.log' QM.LOG && sync" \
        -n idle "cd '$run_dir' && '$kesta' > /dev/null" \
        --prepare "$small_prepare && cp '$scratch/small.log' QM.LOG && sync" \
        -n fresh "cd '$run_dir' && '$kesta' > /dev/null" \
        --prepare "$small_prepare && cp '$scratch/small.log' QM.LOG && sync" \
        -n script "cd '$run_dir' && cat QM.LOG >> QM1_LOG.001 && sync QM1_LOG.001 && rm QM.LOG" \
        >/dev/null
    append_times "$scratch/small" idle fresh script
done
for name in idle fresh script; do
    summary "$scratch/small.$name.times" >"$scratch/small.$name.summary"
done
read -r _ idle_median <"$scratch/small.idle.summary"
read -r _ fresh_median <"$scratch/small.fresh.summary"
read -r _ script_median <"$scratch/small.script.summary"
small_results=$(awk -v i="$idle_median" -v f="$fresh_median" -v s="$script_median" 'BEGIN {
    printf "| idle (written two minutes before) | %.4f | %.2f |\n", i, i / s
    printf "| fresh (written just before) | %.4f | %.2f |\n", f, f / s
    printf "| script (cat, sync, rm) | %.4f | 1.00 |\n", s
}')

# look_rounds ROUNDS SUFFIX: ROUNDS rounds of the small idle log, once where
# the lease answers and once on the ramfs, appended to look.lease.SUFFIX.times
# and look.ramfs.SUFFIX.times. The rounds run in a mount namespace of their
# own, with the stand-ins for the processes root cannot examine mounted.
look_rounds() {
    local inner=$scratch/look-rounds.sh
    {
        echo "set -euo pipefail"
        echo "mkdir -p '$scratch/empty' && : > '$scratch/empty.maps'"
        for pid in "${unexaminable[@]}"; do
            echo "mount --bind '$scratch/empty' /proc/$pid/fd"
            echo "mount --bind '$scratch/empty' /proc/$pid/task"
            echo "mount --bind '$scratch/empty.maps' /proc/$pid/maps"
        done
        echo "for ((round = 1; round <= $1; round++)); do"
        for place in lease ramfs; do
            case $place in lease) dir=$run_dir ;; ramfs) dir=$scratch/ramfs ;; esac
            echo "  hyperfine --style none --runs 1 --export-json '$scratch/round.json' \\"
            echo "    --prepare \"cd '$dir' && rm -f QM.LOG QM1_LOG.* && : > QM1_LOG.001 && cp -p '$scratch/small.log' QM.LOG && sync\" \\"
            echo "    -n $place \"cd '$dir' && '$kesta' > /dev/null\" > /dev/null"
            echo "  [ ! -e '$dir/QM.LOG' ] || { echo 'kesta kept QM.LOG in $dir' >&2; exit 1; }"
            echo "  tr -d ' \\n' < '$scratch/round.json' | grep -o '\"times\":\\[[^]]*\\]' | sed 's/\"times\":\\[//; s/\\]//' >> '$scratch/look.$place.$2.times'"
        done
        echo "done"
    } >"$inner"
    unshare --mount --propagation private bash "$inner"
}

look_results=""
if [ "$idle_processes" -gt 0 ] && [ "$look_runs" -gt 0 ]; then
    echo "== timing the look for holders, the small log, $look_runs rounds"
    mkdir "$scratch/ramfs"
    if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null ||
        ! mount -t ramfs kesta-bench "$scratch/ramfs" 2>/dev/null; then
        echo "  left out: needs root, unshare and a ramfs"
    else
        unexaminable=()
        for entry in /proc/[0-9]*; do
            { ls -lL "$entry/fd" && head -c 1 "$entry/maps"; } >/dev/null 2>&1 || [ ! -d "$entry" ] ||
                unexaminable+=("${entry#/proc/}")
        done
        machine_processes=$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)
        look_rounds "$look_runs" own
        for ((started = 0; started < idle_processes; started++)); do
            sleep 100000 &
            idle_pids+=($!)
        done
        look_rounds "$look_runs" more
        kill "${idle_pids[@]}" 2>/dev/null || true
        wait "${idle_pids[@]}" 2>/dev/null || true
        idle_pids=()
        umount "$scratch/ramfs"
        medians=()
        for times in lease.own ramfs.own lease.more ramfs.more; do
            read -r _ median < <(summary "$scratch/look.$times.times")
            medians+=("$median")
        done
        look_results=$(awk -v own="$machine_processes" -v more="$((machine_processes + idle_processes))" \
            -v lo="${medians[0]}" -v ro="${medians[1]}" -v lm="${medians[2]}" -v rm="${medians[3]}" 'BEGIN {
            printf "| the lease answers (scratch directory) | %.4f | %.4f |\n", lo, lm
            printf "| the look answers (ramfs) | %.4f | %.4f |\n", ro, rm
            printf "| look / lease | %.2f | %.2f |\n", ro / lo, rm / lm
            printf "\nProcesses: about %d of its own, and %d with the idle ones.\n", own, more
        }')
        if [ ${#unexaminable[@]} -gt 0 ]; then
            look_results+=$'\n'"Stand-ins were mounted for the tables of ${unexaminable[*]}, which root cannot examine."
        fi
    fi
fi

echo "== peak resident memory of kesta"
rss_results=$scratch/rss.md
: >"$rss_results"
for mib in $rss_sizes; do
    for form in crlf lf; do
        log=$(make_log "$form" "$mib")
        sh -c "$(prepare_command "$log")"
        (cd "$run_dir" && /usr/bin/time -f %M -o "$scratch/rss" "$kesta" >/dev/null)
        [ -f "$run_dir/QM.LOG" ] && { echo "kesta left QM.LOG behind" >&2; exit 1; }
        expected=$((mib * copied_block_bytes[$form] + backup_bytes))
        actual=$(wc -c <"$run_dir/QM1_LOG.001")
        [ "$actual" -eq "$expected" ] || { echo "backup has $actual bytes, not $expected" >&2; exit 1; }
        printf '| %s MiB | %s | %s |\n' "$mib" "$form" "$(tail -n 1 "$scratch/rss")" >>"$rss_results"
        rm -f "$log"
    done
done
rm -f "$run_dir/QM1_LOG.001"

echo
echo "Times in seconds: the least and the median of $runs runs of each command, the three"
echo "taking turns, after one warm-up run of each."
echo
echo "| log | command | min | median |"
echo "|---|---|---|---|"
cat "$results"
echo
echo "A log of 150 lines: the median of $small_runs runs of each, taking turns."
echo
echo "| log | median (s) | / script |"
echo "|---|---|---|"
echo "$small_results"
echo
if [ -n "$look_results" ]; then
    echo "The look for holders: the small idle log, the median of $look_runs runs of each (s)."
    echo
    echo "| run | machine's processes | with $idle_processes idle more |"
    echo "|---|---|---|"
    echo "$look_results"
    echo
fi
echo "| log | form | kesta peak RSS (KiB) |"
echo "|---|---|---|"
cat "$rss_results"
echo
echo "Machine: ${cpu_model:-unknown}, $(nproc) CPUs, $(uname -sr), scratch on $file_system."
