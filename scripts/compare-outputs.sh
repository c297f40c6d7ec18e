#!/bin/sh
# Compares the output of two builds of splitcoding, byte for byte: `rules` and `tcam` (text,
# json and ovs formats, --order file, --lookup per-rule, range checkers, nftables input) over the
# shared rule sets and the test fixtures, and the usage and input errors of the rule options,
# each on standard output, standard error and exit status.
#
# usage: scripts/compare-outputs.sh OLD_BINARY NEW_BINARY [SHARED_DATA_DIR]
# Prints one line per difference and "N runs, M differ"; exits 1 when any differ.
set -u
old=$1
new=$2
shared=${3:-../shared/data}
here=$(cd "$(dirname "$0")/.." && pwd)
data=$here/tests/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=0
differ=0

# run ARGS...: one comparison; the file name comes last in ARGS.
run() {
  runs=$((runs + 1))
  "$old" "$@" >"$work/old.out" 2>"$work/old.err"
  echo $? >"$work/old.rc"
  "$new" "$@" >"$work/new.out" 2>"$work/new.err"
  echo $? >"$work/new.rc"
  for part in out err rc; do
    if ! cmp -s "$work/old.$part" "$work/new.$part"; then
      differ=$((differ + 1))
      echo "differs ($part): splitcoding $*"
      break
    fi
  done
}

classbench=$(ls "$shared"/*.txt "$data"/*.txt)
for file in $classbench; do
  for lookup in single per-rule; do
    run rules --lookup "$lookup" "$file"
    run rules --lookup "$lookup" --format json "$file"
    run rules --lookup "$lookup" --range-checkers 8 "$file"
    run rules --lookup "$lookup" --range-checkers 8 --format json "$file"
    for scheme in split prefix gray; do
      run tcam --scheme "$scheme" --lookup "$lookup" "$file"
      run tcam --scheme "$scheme" --lookup "$lookup" --format json "$file"
    done
    run tcam --scheme prefix --lookup "$lookup" --range-checkers 8 "$file"
    run tcam --scheme prefix --lookup "$lookup" --range-checkers 8 --format json "$file"
  done
  run rules --order file "$file"
  run rules --order file --format json "$file"
  for scheme in split prefix gray; do
    run tcam --scheme "$scheme" --order file "$file"
  done
  run tcam --scheme prefix --order file --range-checkers 8 "$file"
  run tcam --format ovs "$file"
  run tcam --format ovs --scheme prefix "$file"
done

nft=$data/nft-edge-cases.json
for chain in edge/c six/c ip/edge/c; do
  for skip in "" --skip-unsupported; do
    for lookup in single per-rule; do
      run rules --input nft --chain "$chain" $skip --lookup "$lookup" "$nft"
      run rules --input nft --chain "$chain" $skip --lookup "$lookup" --format json "$nft"
      run rules --input nft --chain "$chain" $skip --lookup "$lookup" --range-checkers 8 "$nft"
      for scheme in split prefix gray; do
        run tcam --input nft --chain "$chain" $skip --scheme "$scheme" --lookup "$lookup" "$nft"
        run tcam --input nft --chain "$chain" $skip --scheme "$scheme" --lookup "$lookup" \
          --format json "$nft"
      done
      run tcam --input nft --chain "$chain" $skip --scheme prefix --lookup "$lookup" \
        --range-checkers 8 "$nft"
    done
    run rules --input nft --chain "$chain" $skip --order file "$nft"
    run tcam --input nft --chain "$chain" $skip --order file "$nft"
    run tcam --input nft --chain "$chain" $skip --format ovs "$nft"
  done
done

# The errors of the rule options and of the input.
small=$data/small-rules.txt
for command in rules tcam; do
  run $command --lookup per-rule --order file "$small"
  run $command --lookup per-rule --order compiled "$small"
  run $command --range-checkers 65 "$small"
  run $command --range-checkers -1 "$small"
  run $command --range-checkers abc "$small"
  run $command --range-checkers 99999999999999999999 "$small"
  run $command --range-checkers 4294967297 "$small"
  run $command --skip-unsupported "$small"
  run $command --chain t/c "$small"
  run $command --input nft "$nft"
  run $command --input nft --chain no/such "$nft"
  run $command --input nft "$small"
  run $command --input xml "$small"
  run $command "$data/bad-prefix-length.txt"
  run $command --lookup per-rule "$data/bad-prefix-length.txt"
  run $command /no/such/file
done
run tcam --scheme split --range-checkers 1 "$small"
run tcam --scheme gray --range-checkers 64 "$small"
run tcam --scheme optimal "$small"
run tcam --scheme optimal --range-checkers 1 "$small"
run tcam --format ovs --order file "$small"
run tcam --format ovs --lookup per-rule "$small"
run tcam --format ovs --range-checkers 2 --scheme prefix "$small"
run tcam --format ovs --scheme gray "$small"
run tcam --scheme prefix --range-checkers 2 --lookup per-rule "$data/bad-prefix-length.txt"

echo "$runs runs, $differ differ"
[ "$differ" -eq 0 ]
