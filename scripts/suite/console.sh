# shellcheck shell=bash
# Sourced by scripts/test.sh: the console and the counts of its steps. One line per step with its
# result and time (check, skip_step), the stage's log (begin_stage), the totals and the summary's
# lines (note). Uses test.sh's root, width, shown_lines, stage_log, the totals and summary.

# say TEXT: one console line, also written to the stage's log.
say() {
  printf '%s\n' "$1"
  printf '%s\n' "$1" >>"$stage_log"
}

# indented INDENT: stdin folded to the console width, each line after INDENT spaces.
indented() {
  local pad
  pad=$(printf '%*s' "$1" '')
  expand | fold -s -w $((width - $1)) | sed "s/^/$pad/"
}

# note STAGE PASSED FAILED TEXT: adds to the totals and to the summary.
note() {
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  summary+=("$(printf '%-7s %s' "$1" "$4")")
}

# begin_stage STAGE: the stage's log, test.log in its build directory, begun afresh.
begin_stage() {
  local dir=$root/$prefix-$1
  [ "$1" = native ] && dir=$root/$prefix
  mkdir -p "$dir"
  stage_log=$dir/test.log
  : >"$stage_log"
  say "== $1 (log: ${stage_log#"$root"/})"
}

# Without libFuzzer's dictionary: it is noise, not the finding.
without_dictionary() {
  sed -e '/^###### Recommended dictionary/,/^###### End of recommended dictionary/d'
}

# show_failure FROM: the end of what the stage's log got since byte FROM, on the console.
show_failure() {
  tail -c +$(($1 + 1)) "$stage_log" | without_dictionary | tail -n "$shown_lines" | indented 8
  echo "        (all of it: ${stage_log#"$root"/})"
}

# check STAGE NAME COMMAND...: runs one check step, its output into the stage's log; a failure is
# counted and its output shown, not fatal.
check() {
  local stage=$1 name=$2 from t status=0 took
  shift 2
  from=$(stat -c %s "$stage_log")
  t=$SECONDS
  # The line is ended when the step is: with its result and time.
  printf '%-7s %s ' "$stage" "$(dotted "$name")"
  printf '\n== %s: %s\n' "$stage" "$name" >>"$stage_log"
  "$@" >>"$stage_log" 2>&1 </dev/null || status=$?
  took=$((SECONDS - t))
  if [ "$status" -eq 0 ]; then
    printf 'ok     %4d s\n' "$took"
    note "$stage" 1 0 "$name: ok ($took s)"
  else
    printf 'FAILED %4d s\n' "$took"
    show_failure "$from"
    note "$stage" 0 1 "$name: FAILED ($took s)"
    return 1
  fi
}

# dotted NAME: NAME and dots up to a common column, so that the results line up.
dotted() {
  local text="$1 " column=70
  while [ ${#text} -lt $column ]; do text+=.; done
  printf '%s' "$text"
}

# skip_step STAGE NAME REASON: a check step that cannot run here, named in the summary.
skip_step() {
  printf '%-7s %s skipped\n' "$1" "$(dotted "$2")"
  total_skipped=$((total_skipped + 1))
  summary+=("$(printf '%-7s skipped %s' "$1" "$2")" "$(printf '%-7s         %s' "$1" "$3")")
}
