#!/usr/bin/env bash
# A Markdown table of the single-lookup images of rule files (ClassBench filter format), a row a
# file: rules, the entries of prefix expansion, of the per-rule reading, of the file-order image
# and of the compiled one, the rules the compiler left in file order, and the compiled image's
# time and peak memory ('tcam', wall clock and peak resident set). Where 'tcam' has a --threads
# option the compiled image is timed on one thread and on THREADS (default: every core);
# without one, once as it runs. Needs /usr/bin/time (Debian package time), python3 and a built
# binary.
# Usage: bench/rule-table.sh [-b path/to/splitcoding] [-t THREADS] FILE...
set -euo pipefail
binary=build/splitcoding
threads=$(nproc)
while getopts b:t: option; do
  case $option in
  b) binary=$OPTARG ;;
  t) threads=$OPTARG ;;
  *)
    echo "usage: $0 [-b path/to/splitcoding] [-t THREADS] FILE..." >&2
    exit 2
    ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  echo "usage: $0 [-b path/to/splitcoding] [-t THREADS] FILE..." >&2
  exit 2
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
has_threads=false
if "$binary" tcam --help | grep -q -- '--threads'; then has_threads=true; fi

compiled() {  # FILE [OPTIONS...]: "S s, M MB" of the compiled image, written and thrown away
  local file=$1
  shift
  /usr/bin/time -o "$dir/time" -f "%e %M" "$binary" tcam "$@" "$file" >/dev/null 2>"$dir/err"
  read -r seconds kib < <(tail -n 1 "$dir/time")
  awk -v s="$seconds" -v k="$kib" 'BEGIN { printf "%.2f s, %d MB", s, k * 1024 / 1e6 + 0.5 }'
}

if $has_threads; then
  echo "| file | rules | prefix expansion | per rule | file order | compiled | rules left in file order | compiled, 1 thread | compiled, $threads threads |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|---|"
else
  echo "| file | rules | prefix expansion | per rule | file order | compiled | rules left in file order | compiled |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|"
fi
for file in "$@"; do
  "$binary" rules --format json "$file" >"$dir/rules.json" 2>"$dir/rules.err"
  figures=$(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))[0]
keys = ["rules", "prefix_rule_entries", "split_rule_entries",
        "split_single_lookup_file_order_entries", "split_single_lookup_entries",
        "split_single_lookup_fallback_rules"]
print(" | ".join(f"{s[k]:,}" for k in keys))' "$dir/rules.json")
  if $has_threads; then
    echo "| $(basename "$file") | $figures | $(compiled "$file" --threads 1) | $(compiled "$file" --threads "$threads") |"
  else
    echo "| $(basename "$file") | $figures | $(compiled "$file") |"
  fi
  # What the compiler and the file-order construction said when their work ran out, if anything.
  cat "$dir/rules.err" >&2
done
