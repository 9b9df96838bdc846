# The Debian packages that building, testing, benchmarking and checking KESTA
# need, written down here only. Sourced (bash) by scripts/install-tools.sh,
# which scripts/test.sh runs, by scripts/benchmark.sh and by .ci/run.
#
# Each entry is a package name, or a package name, a colon and a probe that
# shows the package's work is already done on this machine without asking
# dpkg: a command found on PATH, or an absolute path that exists (so a cmake
# or g++ installed some other way counts too). An entry without a probe is
# looked up with dpkg-query.

# What every apt-get call of the scripts is given: while another program
# (unattended-upgrades, say) holds the dpkg lock, apt-get waits for it up to
# ten minutes instead of stopping at once.
kesta_apt_options=(-o DPkg::Lock::Timeout=600)

# Configuring and building kesta.
kesta_packages_build=(cmake:cmake make:make g++:g++)
# The tests of every native build, and the translator's benchmark, which is
# built when Google Benchmark is there.
kesta_packages_test=(
    libgtest-dev:/usr/include/gtest/gtest.h
    libgmock-dev:/usr/include/gmock/gmock.h
    libbenchmark-dev:/usr/include/benchmark/benchmark.h
    strace:strace faketime:faketime util-linux:flock util-linux:setarch tmux:tmux
    groff-base:groff man-db:man dpkg-dev:dpkg-shlibdeps libc-bin:iconv acl:setfacl
    xfsprogs:mkfs.xfs btrfs-progs:mkfs.btrfs
)
# The clang and sanitize presets, and the fuzzing in CI.
kesta_packages_clang=(clang:clang++ libclang-rt-14-dev)
# The windows preset: the cross compiler, Wine to run the tests, and
# GoogleTest's sources, built for Windows.
kesta_packages_windows=(g++-mingw-w64-x86-64:x86_64-w64-mingw32-g++-posix wine:wine wine64 googletest
    msitools:msibuild wixl:wixl)
# scripts/benchmark.sh, beside the build packages.
kesta_packages_benchmark=(hyperfine:hyperfine dos2unix:unix2dos time:/usr/bin/time)
# The checks only CI makes: scripts/lint.sh, lintian on the .deb, and
# systemd-analyze, without which the test of the systemd units skips; SPIN,
# which checks the model of the backup protocol; and ccache, through which CI
# compiles.
kesta_packages_ci=(clang-format:clang-format clang-tidy:clang-tidy lintian:lintian systemd:systemd-analyze
    spin:spin ccache:ccache)

# kesta_preset_entries PRESET: the entries the workflow preset PRESET of
# CMakePresets.json needs, one a line.
kesta_preset_entries() {
    case $1 in
        default) printf '%s\n' "${kesta_packages_build[@]}" "${kesta_packages_test[@]}" ;;
        clang | sanitize)
            printf '%s\n' "${kesta_packages_build[@]}" "${kesta_packages_test[@]}" \
                "${kesta_packages_clang[@]}" ;;
        windows)
            printf '%s\n' "${kesta_packages_build[@]}" "${kesta_packages_test[@]}" \
                "${kesta_packages_windows[@]}" ;;
        *) echo "no such workflow preset: $1" >&2; return 1 ;;
    esac
}

# kesta_package_names ENTRY...: the packages the entries name, each once.
kesta_package_names() {
    local entry
    for entry in "$@"; do echo "${entry%%:*}"; done | awk '!seen[$0]++'
}

# kesta_missing_packages ENTRY...: the packages of those entries that this
# machine lacks, each once.
kesta_missing_packages() {
    local entry package probe
    for entry in "$@"; do
        package=${entry%%:*}
        probe=${entry#"$package"}
        probe=${probe#:}
        case $probe in
            '') dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' && continue ;;
            /*) [ -e "$probe" ] && continue ;;
            *) command -v "$probe" >/dev/null 2>&1 && continue ;;
        esac
        echo "$package"
    done | awk '!seen[$0]++'
}

# kesta_install_missing ENTRY...: installs from Debian's packages those of the
# entries that this machine lacks; as anyone but root, fails and names them.
kesta_install_missing() {
    local missing
    mapfile -t missing < <(kesta_missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages (install them as root): ${missing[*]}" >&2
        return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get "${kesta_apt_options[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive apt-get "${kesta_apt_options[@]}" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
}
