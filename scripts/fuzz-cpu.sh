#!/usr/bin/env bash
# Long fuzzing on a shared machine: runs the built libFuzzer targets one at a time, at the lowest
# priority, each until it has used a budget of CPU seconds (user + system, read from /proc, not
# the wall clock), on a corpus kept outside the repository so that runs add up across sessions.
# Each run's CPU seconds, executions and coverage are added to a table in the corpus folder.
#
# Usage: scripts/fuzz-cpu.sh CPU_SECONDS [TARGET...]   (default: every build-fuzz/bin/fuzz_*)
#   TMPDIR             scratch folder of targets that write files (default /dev/shm when there:
#                      a long run writes gigabytes, which on disk leaves the target waiting)
#   FUZZ_CORPUS_ROOT   corpus folder (default /work/fuzz-corpus); <root>/<target>/ per target,
#                      <root>/runs.tsv the run log, <root>/REPORT.md the table
# Build the targets first (scripts/fuzz.sh, or cmake --build --preset fuzz --target orv_fuzzers).
set -uo pipefail
cd "$(dirname "$0")/.."
budget="${1:?CPU seconds per target}"
shift
root="${FUZZ_CORPUS_ROOT:-/work/fuzz-corpus}"
mkdir -p "$root"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for t in build-fuzz/bin/fuzz_*; do targets+=("$(basename "$t")"); done
fi
ticks=$(getconf CLK_TCK)
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi

# CPU seconds used so far by process $1 (user + system).
cpu_of() {
  local f
  f=$(cut -d' ' -f14,15 "/proc/$1/stat" 2>/dev/null) || return 1
  set -- $f
  echo $(((${1} + ${2}) / ticks))
}

for name in "${targets[@]}"; do
  bin="build-fuzz/bin/$name"
  [[ -x "$bin" ]] || { echo "fuzz-cpu: $bin not built" >&2; continue; }
  corpus="$root/$name"
  mkdir -p "$corpus" "$root/findings/$name"
  seeds=()
  [[ -d "tests/fuzz/corpus/$name" ]] && seeds=("tests/fuzz/corpus/$name")
  log="$root/$name.last.log"
  # One process (no forks or jobs), so its CPU time is all there is to count.
  nice -n 19 "$bin" -print_final_stats=1 -artifact_prefix="$root/findings/$name/" \
    "$corpus" "${seeds[@]}" 2>"$log" &
  pid=$!
  used=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 5
    now=$(cpu_of "$pid") || break  # ended by itself (a finding): the last reading stands
    used=$now
    if ((used >= budget)); then
      kill -INT "$pid"  # libFuzzer prints its final statistics and exits
      break
    fi
  done
  wait "$pid"
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*')
  finding=none
  if grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    finding="see $root/findings/$name"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$name" "$used" "${runs:-0}" \
    "${cov:-?}" "${ft:-?}" "$rc" "$finding" >>"$root/runs.tsv"
  echo "fuzz-cpu: $name ${used}s CPU, ${runs:-0} runs, cov ${cov:-?} ft ${ft:-?}, exit $rc, findings: $finding"
done

# The table: CPU seconds and executions summed over every run, coverage of the latest run.
{
  echo "# Fuzzing by CPU time"
  echo
  echo "Runs of scripts/fuzz-cpu.sh (ASan+UBSan libFuzzer builds, nice 19, one at a time). CPU is"
  echo "user + system seconds of the fuzzing process, summed over runs; coverage (cov = edges,"
  echo "ft = features) is libFuzzer's last report of the latest run, on the corpus kept here."
  echo
  echo "| target | CPU s (cumulative) | executions (cumulative) | cov | ft | runs | findings |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{cpu[$2]+=$3; ex[$2]+=$4; cov[$2]=$5; ft[$2]=$6; n[$2]++;
               if ($8 != "none") f[$2]=$8; else if (!($2 in f)) f[$2]="none"}
              END {for (t in cpu) printf "| %s | %d | %d | %s | %s | %d | %s |\n",
                   t, cpu[t], ex[t], cov[t], ft[t], n[t], f[t]}' "$root/runs.tsv" | sort
  # Notes kept by hand (findings and what became of them) follow the table.
  if [[ -f "$root/NOTES.md" ]]; then
    echo
    cat "$root/NOTES.md"
  fi
} >"$root/REPORT.md"
