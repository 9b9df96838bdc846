# Reads ctest's console output and prints the output of every failed test,
# each headed by its status line, then the list of the failed tests' names;
# scripts/test.sh shows it at the end of a failed run. A failed test's status
# line holds "***" (Failed, Timeout, Exception, Not Run; a skipped test's
# "***Skipped" is no failure), and its output follows it up to the next line
# that ctest itself writes.
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
    in_failure = index($0, "***") > 0 && index($0, "***Skipped") == 0
    if (in_failure) print ""
}
/^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ || /^The following tests/ { in_failure = 0 }
in_failure { print }
/^The following tests (FAILED|did not run):/ { names = 1 }
names && /^[ \t]+[0-9]+ - / && !/\(Skipped\)$/ { list = list $0 "\n" }
END { if (list != "") printf "\n== the tests that failed ==\n%s", list }
