#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds with both compilers, and runs
# every test under Wine, both builds' suites side by side (the second compiler's runs
# its unit tests and file checks), each on an X display of its own. Says a line a stage
# and a line a test, a failure's output in full, and the totals; CTest's own output is
# kept in build/logs/. Extra arguments go to ctest (for example -R Channel).
set -euo pipefail
started=$SECONDS
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_project
stage "Configure and build: clang-i686" "$logs/clang-i686.log" configure_and_build clang-i686
start_display_if_needed
# The unit tests' Wine servers stay up a while after their last test: not past the run.
stop_servers() {
  (wine_settings "$build/wine"
   for prefix in "$build"/wine/*/ "$build"/wine/Program.*/*/; do WINEPREFIX=$prefix wineserver -k 2>/dev/null && WINEPREFIX=$prefix wineserver -w; done)
}
on_exit+=(stop_servers)

preset_args=("$@")
echo "Tests: mingw-i686 (all) and clang-i686 (unit tests and file checks), side by side"
suite_start=$SECONDS
status=0
(set -o pipefail; ctest --preset mingw-i686 --no-tests=ignore "${preset_args[@]}" 2>&1 | tee "$logs/ctest-mingw-i686.log" |
  python3 "$root/scripts/ctest-lines.py" mingw-i686) &
mingw=$!
(set -o pipefail; "$root/scripts/own-display.sh" ctest --preset clang-i686 --no-tests=ignore "${preset_args[@]}" 2>&1 |
  tee "$logs/ctest-clang-i686.log" | python3 "$root/scripts/ctest-lines.py" clang-i686) &
clang=$!
wait $mingw || status=$?
wait $clang || status=$?
echo "Tests took $((SECONDS - suite_start)) s; all of test.sh $((SECONDS - started)) s ($( ((status == 0)) && echo passed || echo FAILED)); CTest's output in $(shown "$logs")/ctest-*.log"
# What sets a run's time, and what the build weighs after it, from this run.
slowest=$(grep -hE '^\s*[0-9]+/[0-9]+ Test +#' "$logs"/ctest-*.log | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
  sort -rn | head -3 | awk '{ printf "%s%s %.0f s", (NR > 1 ? ", " : ""), $2, $1 }')
echo "Slowest tests: ${slowest:-none}; $(shown "$root/build") weighs $(du -sh "$root/build" | cut -f1)"
exit $status
