#!/bin/sh
# Installs the Windows Installer package of a Windows build under Wine, in a
# Wine prefix of its own, as an administrator would (msiexec /i ... /qn);
# checks that kesta.exe and its texts are in Program Files\KESTA and that
# folder on the system's PATH; runs the installed kesta.exe by that PATH once
# in a directory with a log; uninstalls the package (msiexec /x ... /qn) and
# checks that the files, the folder and the PATH entry are gone. .ci/run
# runs it after the Windows workflow.
#
# Usage: msi_under_wine_test.sh MSI
set -eu
msi=$(realpath "$1")
[ -f "$msi" ] || { echo "FAILED: no package at $1"; exit 1; }
command -v wine >/dev/null 2>&1 || { echo "FAILED: wine is not installed"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesta-msi-XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
cleanup() {
    wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
installed="$WINEPREFIX/drive_c/Program Files/KESTA"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
system_path() { wine reg query "$environment" /v PATH | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'; }
windows_name() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }

wineboot -i >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1
path_before=$(system_path)
wine msiexec /i "$(windows_name "$msi")" /qn
for file in kesta.exe kesta.txt LICENSE.txt README-Windows.txt; do
    [ -f "$installed/$file" ] || { echo "FAILED: the package did not install $file"; exit 1; }
done
case ";$(system_path);" in
    *';C:\Program Files\KESTA\;'* | *';C:\Program Files\KESTA;'*) ;;
    *) printf 'FAILED: PATH lacks the installed folder: %s\n' "$(system_path)"; exit 1 ;;
esac

mkdir "$scratch/logs"
printf 'first line\r\nsecond line\r\n' >"$scratch/logs/QM.LOG"
(cd "$scratch/logs" && wine cmd /c kesta.exe >"$scratch/console.out" 2>&1)
[ ! -e "$scratch/logs/QM.LOG" ] || { echo "FAILED: the installed kesta.exe left QM.LOG"; exit 1; }
[ "$(cat "$scratch/logs/QM1_LOG.001")" = "$(printf 'first line\r\nsecond line\r')" ] ||
    { echo "FAILED: the backup is not the log's text"; exit 1; }
grep -q 'Goodbye' "$scratch/console.out" || { echo "FAILED: no farewell"; cat "$scratch/console.out"; exit 1; }
version=$(cd "$scratch/logs" && wine cmd /c kesta --version | tr -d '\r')
[ "$version" = "kesta $(basename "$msi" | sed 's/^kesta-\(.*\)-win64\.msi$/\1/')" ] ||
    { echo "FAILED: kesta --version by PATH says \"$version\""; exit 1; }

wine msiexec /x "$(windows_name "$msi")" /qn
[ ! -e "$installed" ] || { echo "FAILED: uninstalling left $(ls -A "$installed")"; exit 1; }
case ";$(system_path);" in
    *KESTA*) printf 'FAILED: uninstalling left PATH as %s\n' "$(system_path)"; exit 1 ;;
esac
[ "$(system_path | sed 's/;$//')" = "$(printf '%s' "$path_before" | sed 's/;$//')" ] ||
    { printf 'FAILED: PATH was "%s", is "%s"\n' "$path_before" "$(system_path)"; exit 1; }
echo "the .msi installs, runs and uninstalls under Wine"
