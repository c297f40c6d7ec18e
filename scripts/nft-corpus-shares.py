#!/usr/bin/env python3
# The share of the rules of the nftables corpus (tests/data/nft-corpus/*.nft) that splitcoding
# reads: each ruleset is loaded into a network namespace of its own (unshare -n, as root; the
# machine's own firewall is never touched) and listed there with `nft -j list ruleset`; then each
# base chain with rules is read with `rules --input nft --skip-unsupported --chain ...`. A rule
# is counted each time a reading meets it (a regular chain once per jump that leads there), as
# `rules` counts it: read, left out as IPv6-only, left out without a verdict (non-terminal), or
# refused, by reason (values, handles and set names taken out of the reason).
#
# usage: scripts/nft-corpus-shares.py BINARY [CORPUS_DIR]
import collections
import json
import pathlib
import re
import subprocess
import sys


def listed(ruleset: pathlib.Path) -> str:
    for unshare in (["unshare", "-n"], ["unshare", "-rn"]):
        run = subprocess.run(
            unshare + ["sh", "-c", 'nft -f "$0" && nft -j list ruleset', str(ruleset)],
            capture_output=True,
            text=True,
        )
        if run.returncode == 0:
            return run.stdout
    sys.exit(f"{ruleset}: nft refused it or no namespace could be made: {run.stderr.strip()}")


def base_chains(listing: dict) -> list:
    with_rules = set()
    for element in listing["nftables"]:
        if "rule" in element:
            rule = element["rule"]
            with_rules.add((rule["family"], rule["table"], rule["chain"]))
    chains = []
    for element in listing["nftables"]:
        chain = element.get("chain")
        if chain and "hook" in chain:
            key = (chain["family"], chain["table"], chain["name"])
            if key in with_rules:
                chains.append("/".join(key))
    return chains


def reason(line: str) -> str:
    why = re.sub(r"^.*?: left out handle \d+: ", "", line.strip())
    why = re.sub(r" is not supported$", "", why)
    why = re.sub(r"@\S+?(?=[ ,]|$)", "@SET", why)
    why = re.sub(r"\b\d+\b", "N", why)
    return why


def main() -> None:
    binary = sys.argv[1]
    corpus = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "tests/data/nft-corpus")
    totals = collections.Counter()
    reasons = collections.Counter()
    print(f"{'ruleset':28} {'rules':>6} {'read':>6} {'ipv6':>6} {'nonterm':>7} {'refused':>7}")
    for ruleset in sorted(corpus.glob("*.nft")):
        text = listed(ruleset)
        counts = collections.Counter()
        for chain in base_chains(json.loads(text)):
            run = subprocess.run(
                [binary, "rules", "--input", "nft", "--skip-unsupported", "--format", "json",
                 "--lookup", "per-rule", "--chain", chain, "-"],
                input=text, capture_output=True, text=True,
            )
            if run.returncode != 0:
                sys.exit(f"{ruleset} {chain}: {run.stderr.strip()}")
            figures = json.loads(run.stdout)[0]
            counts["rules"] += figures["input_rules"]
            counts["ipv6"] += figures["ipv6_only_rules"]
            counts["refused"] += figures["unsupported_rules"]
            counts["nonterm"] += figures.get("non_terminal_rules", 0)
            for line in run.stderr.splitlines():
                if ": left out handle " in line:
                    reasons[reason(line)] += 1
        counts["read"] = counts["rules"] - counts["ipv6"] - counts["refused"] - counts["nonterm"]
        totals.update(counts)
        print(f"{ruleset.stem:28} {counts['rules']:6} {counts['read']:6} {counts['ipv6']:6} "
              f"{counts['nonterm']:7} {counts['refused']:7}")
    whole = max(totals["rules"], 1)
    print(f"{'all':28} {totals['rules']:6} {totals['read']:6} {totals['ipv6']:6} "
          f"{totals['nonterm']:7} {totals['refused']:7}")
    print(f"read {100 * totals['read'] / whole:.1f}%, left out IPv6-only "
          f"{100 * totals['ipv6'] / whole:.1f}%, without a verdict "
          f"{100 * totals['nonterm'] / whole:.1f}%, refused {100 * totals['refused'] / whole:.1f}%")
    print("refused, by reason:")
    for why, count in reasons.most_common():
        print(f"  {count:4}  {why}")


if __name__ == "__main__":
    main()
