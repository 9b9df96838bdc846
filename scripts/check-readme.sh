#!/usr/bin/env bash
# Runs the commands of the README's Quick start and install sections as they
# are written there, so that what a reader types is what is known to work.
# They are taken from the code blocks that follow a line
# "<!-- check-readme: NAME -->", one command a line, and each runs in a
# scratch copy of the tree: the Quick start's, the build, the .deb (made
# from that plain configure, checked with lintian where it is installed,
# installed into this machine with dpkg -i and removed again with dpkg -r),
# and the CMake installation, into a scratch /usr/local (a bind mount in a
# mount namespace of its own), and its removal through install_manifest.txt. A Quick start command that .ci/run itself
# runs as written (scripts/test.sh, the whole suite) is found there rather
# than run a second time, unless --with-tests is given.
# Needs root, for the .deb; refuses to run where a kesta package or
# /usr/bin/kesta is already there, and leaves neither behind.
# Usage: scripts/check-readme.sh [--with-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
with_tests=false
case ${1:-} in
    --with-tests) with_tests=true ;;
    '') ;;
    *) echo "usage: $0 [--with-tests]" >&2; exit 2 ;;
esac

fail() {
    echo "check-readme: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run it as root: the .deb is installed into this machine"
if dpkg-query -W -f='${Status}' kesta 2>/dev/null | grep -q 'ok installed' || [ -e /usr/bin/kesta ]; then
    fail "kesta is already installed here; this check installs and removes it, so it leaves it alone"
fi

# block NAME: the commands of the README's block NAME, one a line, without
# the comments that follow them.
block() {
    awk -v marker="<!-- check-readme: $1 -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^```/ { found = 2; next }
        found == 2 && /^```/ { exit }
        found == 2 { sub(/[ \t]+#.*$/, ""); if ($0 != "") print }
    ' "$source/README.md"
}

scratch=$(mktemp -d)
cleanup() {
    # Whatever happened, the machine is left without the package.
    if dpkg-query -W -f='${Status}' kesta 2>/dev/null | grep -q 'ok installed\|config-files'; then
        dpkg --purge kesta >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# The tree as it is checked out, changes included, without build directories.
tree=$scratch/tree
mkdir "$tree"
git -C "$source" ls-files -z | tar -C "$source" --null -T - -cf - | tar -C "$tree" -xf -

# run NAME COMMAND: one command of block NAME, as written, in the tree.
run() {
    echo "== check-readme ($1): $2"
    (cd "$tree" && bash -euo pipefail -c "$2")
}

for name in quick-start build deb cmake-install; do
    mapfile -t commands < <(block "$name")
    [ ${#commands[@]} -gt 0 ] || fail "README.md has no commands in its block $name"
done

# The Quick start, with a temporary folder of its own, which run-example.sh
# must leave empty.
mapfile -t commands < <(block quick-start)
for command in "${commands[@]}"; do
    if ! $with_tests && grep -q -x -F -- "$command" "$source/.ci/run"; then
        echo "== check-readme (quick-start): $command: .ci/run runs it as written"
        continue
    fi
    mkdir -p "$scratch/tmp"
    TMPDIR=$scratch/tmp run quick-start "$command" | tee "$scratch/quick-start.out"
    case $command in
        scripts/run-example.sh*)
            grep -q '^exit status: 0$' "$scratch/quick-start.out" ||
                fail "$command did not show a run that exited 0"
            [ -z "$(ls -A "$scratch/tmp")" ] || fail "$command left files in its temporary folder"
            ;;
    esac
done

mapfile -t commands < <(block build)
for command in "${commands[@]}"; do run build "$command"; done

mapfile -t commands < <(block deb)
for command in "${commands[@]}"; do
    run deb "$command"
    case $command in
        *--target\ package*)
            debs=("$tree"/build-release/kesta_*_amd64.deb)
            [ -f "${debs[0]}" ] || fail "$command made no .deb"
            # Made from a plain configure, the package has the hardening
            # flags all the same.
            if command -v lintian >/dev/null; then
                lintian --fail-on error,warning "${debs[0]}"
                lintian --display-info "${debs[0]}" | tee "$scratch/lintian.txt"
                if grep -E 'hardening-no-' "$scratch/lintian.txt"; then
                    fail "a .deb from a plain configure is built without the hardening flags"
                fi
            else
                echo "== check-readme: lintian is missing (Debian: lintian); the .deb is not checked"
            fi
            ;;
        dpkg\ -i*)
            for file in /usr/bin/kesta /usr/share/man/man1/kesta.1.gz \
                        /usr/share/doc/kesta/examples/kesta@.service; do
                [ -f "$file" ] || fail "$command installed no $file"
            done
            ;;
        dpkg\ -r*)
            dpkg-query -W -f='${Status}' kesta 2>/dev/null | grep -q 'ok installed' &&
                fail "$command left the package installed"
            [ ! -e /usr/bin/kesta ] || fail "$command left /usr/bin/kesta"
            ;;
    esac
done

# The CMake installation goes, as written, into /usr/local, but in a mount
# namespace of its own where /usr/local is a scratch folder, which the
# removal through the manifest must leave without a file.
cmake_install_block() {
    mount --bind "$1" /usr/local
    local tree=$2 command
    shift 2
    for command; do
        echo "== check-readme (cmake-install): $command"
        (cd "$tree" && bash -euo pipefail -c "$command")
        case $command in
            cmake\ --install*)
                [ -x /usr/local/bin/kesta ] || fail "$command installed no kesta"
                [ -f /usr/local/share/man/man1/kesta.1.gz ] || fail "$command installed no manual page"
                # lintian reads overrides only under /usr.
                [ ! -e /usr/local/share/lintian ] ||
                    fail "$command installed a lintian override under /usr/local"
                ;;
        esac
    done
}
[ -d /usr/local ] || fail "this machine has no /usr/local to install into"
mkdir "$scratch/usr-local"
mapfile -t commands < <(block cmake-install)
unshare --mount --propagation private -- bash -euo pipefail -c \
    "$(declare -f fail cmake_install_block); cmake_install_block \"\$@\"" \
    cmake_install_block "$scratch/usr-local" "$tree" "${commands[@]}"
leftover=$(find "$scratch/usr-local" -type f)
[ -z "$leftover" ] || fail "the uninstall left files: $leftover"

echo "check-readme: every command of the README's Quick start and install sections ran as written"
