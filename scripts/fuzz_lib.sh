# Shared part of scripts/fuzz.sh and scripts/fuzz_core.sh (sourced, POSIX sh): which
# targets a run takes, the corpus folder's owner, and the run itself with its result.
#
# Environment of every fuzz/run.sh:
#   WOX_FUZZ_LIST=1        prints the name of each target the script would run and runs
#                          nothing (no build either)
#   WOX_FUZZ_ONLY="a b"    runs only the targets of these names (the others are skipped)
#   WOX_FUZZ_BUILD_ONLY=1  builds the targets that are out of date and runs none
#   WOX_FUZZ_SUMMARY=file  appends one line per finished run to file: name, runs,
#                          runs per second, covered edges, features, corpus inputs,
#                          seconds, exit status (tab-separated)

# True when the target NAME is to be built and run; prints it for WOX_FUZZ_LIST.
fuzz_wanted() {
  if [ -n "${WOX_FUZZ_LIST:-}" ]; then
    echo "$1"
    return 1
  fi
  if [ -n "${WOX_FUZZ_ONLY:-}" ]; then
    case " $WOX_FUZZ_ONLY " in
      *" $1 "*) ;;
      *) return 1 ;;
    esac
  fi
  return 0
}

# One output folder holds one target's corpus: a second target given the same folder
# would mix its inputs into the first one's (and both would start from the other's).
fuzz_claim_folder() {
  mkdir -p "$2/corpus"
  if [ -f "$2/.target" ] && [ "$(cat "$2/.target")" != "$1" ]; then
    echo "fuzz: $2 holds the corpus of $(cat "$2/.target"); give $1 a folder of its own" >&2
    exit 2
  fi
  echo "$1" >"$2/.target"
}

# libFuzzer's -max_total_time for a run of $1 seconds: libFuzzer stops once more than
# max_total_time whole seconds have passed since it started, so one less; at least 1
# (it takes 0 as "no limit"): a run is given 1 second at the least, and takes 2.
fuzz_seconds() {
  case "$1" in
    '' | *[!0-9]*) echo "fuzz: the time must be a number of seconds, not '$1'" >&2; exit 2 ;;
  esac
  if [ "$1" -le 2 ]; then echo 1; else echo $(($1 - 1)); fi
}

# The named objects of a name scope: the platform's files "wox.<scope>.*" in its
# shared-memory folder and greio's queues "gre.<scope>.*".
fuzz_tidy() {
  _fz_shm=${WOX_RTOS_SHMDIR:-/dev/shm}
  rm -f "$_fz_shm/wox.$1."* "/dev/mqueue/gre.$1."* 2>/dev/null || true
}

# Scopes of fuzz runs whose shell is gone (killed before it could tidy up).
fuzz_tidy_stale() {
  for _fz_f in "${WOX_RTOS_SHMDIR:-/dev/shm}"/wox.fz_* /dev/mqueue/gre.fz_*; do
    [ -e "$_fz_f" ] || continue
    _fz_scope=${_fz_f##*/}
    _fz_scope=${_fz_scope#*.}
    _fz_scope=${_fz_scope%%.*}
    _fz_pid=${_fz_scope##*_}
    case "$_fz_pid" in '' | *[!0-9]*) continue ;; esac
    kill -0 "$_fz_pid" 2>/dev/null || fuzz_tidy "$_fz_scope"
  done
}

# Runs ./NAME in OUT (the working folder) with the arguments that follow, its output
# also kept in OUT/NAME.log, then prints the run's result line (and appends it to
# WOX_FUZZ_SUMMARY); returns the target's exit status. The run has a name scope of its
# own (WOX_NAMESPACE "fz_<name>_<pid of this shell>"), whose named objects are removed
# at its end, also when the run is interrupted.
fuzz_exec() {
  _fz_name=$1 _fz_out=$2
  shift 2
  _fz_log="$_fz_out/$_fz_name.log"
  _fz_ns="fz_$(echo "$_fz_name" | tr -c 'A-Za-z0-9\n' '_')_$$"
  fuzz_tidy_stale
  trap 'fuzz_tidy "$_fz_ns"' EXIT
  trap 'fuzz_tidy "$_fz_ns"; exit 130' INT TERM HUP
  (cd "$_fz_out" && { WOX_NAMESPACE=$_fz_ns "./$_fz_name" "$@" 2>&1; echo $? >"$_fz_out/.status"; } | tee "$_fz_log")
  _fz_status=$(cat "$_fz_out/.status" 2>/dev/null || echo 1)
  # The last status line ("#<runs> DONE cov: ... ft: ... corp: <n>/<size> ...") and
  # the final statistics.
  _fz_last=$(grep -E '^#[0-9]+[[:space:]].*cov: ' "$_fz_log" | tail -n 1)
  _fz_cov=$(echo "$_fz_last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  _fz_ft=$(echo "$_fz_last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  _fz_corp=$(echo "$_fz_last" | sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p')
  _fz_runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$_fz_log" | tail -n 1)
  _fz_rate=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\).*/\1/p' "$_fz_log" | tail -n 1)
  _fz_secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$_fz_log" | tail -n 1)
  echo "fuzz result: $_fz_name runs ${_fz_runs:-?} runs/s ${_fz_rate:-?} cov ${_fz_cov:-?} ft ${_fz_ft:-?}" \
       "corpus ${_fz_corp:-?} time ${_fz_secs:-?} s status $_fz_status"
  if [ -n "${WOX_FUZZ_SUMMARY:-}" ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$_fz_name" "${_fz_runs:-?}" "${_fz_rate:-?}" "${_fz_cov:-?}" \
      "${_fz_ft:-?}" "${_fz_corp:-?}" "${_fz_secs:-?}" "$_fz_status" >>"$WOX_FUZZ_SUMMARY"
  fi
  return "$_fz_status"
}
