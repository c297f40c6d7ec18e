"""How many TCAM entries ranges of keys take under split coding, prefix expansion, the optimal
prefix encoding and the other schemes of SCHEMES; the entries themselves; the figures and table
images of rule sets.

Keys are width-bit unsigned ints, 1 <= width <= 64. An entry compares the bits of the key the
table looks up where its mask has a 1. A list of entries is read in first-match order: a key
belongs to the encoded set exactly when the first entry that matches it says "in".

The dicts have the keys and values of the command line's JSON (splitcoding stats, rules and tcam
with --format json), with exact ints for counts, keys and masks. SCHEMES names the schemes in the
order the command line gives them.

>>> import splitcoding
>>> splitcoding.cost(16, 1024, 65535), splitcoding.cost(16, 1024, 65535, "prefix")
(2, 6)
>>> splitcoding.histogram(16)[1]
131071
"""

import operator as _operator

from . import _splitcoding
from ._splitcoding import SCHEMES, InputError, __version__

__all__ = [
    "SCHEMES",
    "InputError",
    "__version__",
    "cost",
    "encode",
    "histogram",
    "rules",
    "stats",
    "tcam",
]


def encode(width, low, high, scheme="split"):
    """The entries of the range [low, high] of width-bit keys, in first-match order.

    A key is in the range exactly when the first entry whose pattern matches it says "in"; a key
    that no entry matches is out. The entries match the key itself, or under a scheme over Gray
    codes ("gray") the key's Gray code key ^ (key >> 1), as the "key" of
    `splitcoding encode --format json` says. Each entry is a dict like one entry of that JSON,
    with ints for the value and the mask:

      pattern  the "0"/"1"/"*" string, most significant bit first
      value    the compared bits (zero where the mask is)
      mask     bit 1 = compared
      action   "in" or "out"

    scheme is one of SCHEMES. Raises ValueError unless 1 <= width <= 64 and
    0 <= low <= high <= 2**width - 1, or for an unknown scheme.

    >>> [entry["pattern"] for entry in encode(16, 1024, 65535)]
    ['000000**********', '****************']
    >>> [entry["action"] for entry in encode(16, 1024, 65535)]
    ['out', 'in']
    """
    return _splitcoding.encode(*_ints(width, low, high), scheme)


def cost(width, low, high, scheme="split"):
    """The number of entries encode() gives for the same arguments, computed without them.

    Constant or linear time in the width. Raises ValueError like encode().

    >>> cost(4, 1, 13), cost(4, 1, 13, "optimal")
    (4, 3)
    """
    return _splitcoding.cost(*_ints(width, low, high), scheme)


def histogram(width, scheme="split", extremal=False):
    """The exact cost histogram of a scheme over the ranges of width-bit keys.

    A dict from cost (a number of entries) to the number of ranges that take it, costs without
    ranges left out; the counts are exact ints (past 2**127 at width 64). It counts all
    2**w * (2**w + 1) / 2 ranges, or with extremal=True the 2**(w + 1) - 1 that begin at key 0 or
    end at the largest key. Counted in closed form, so width 64 takes a fraction of a millisecond.
    Raises ValueError unless 1 <= width <= 64, or for an unknown scheme, and TypeError for an
    extremal that is not True or False.

    >>> histogram(2)
    {1: 7, 2: 3}
    >>> histogram(3, "prefix", extremal=True)
    {1: 7, 2: 6, 3: 2}
    """
    return _splitcoding.histogram(_operator.index(width), scheme, extremal)


def stats(widths=range(1, 33), extremal=False, histogram=False):
    """The figures of `splitcoding stats --format json`: a list with one dict per width.

    Each dict has the keys and values of the command's JSON objects: "width", "ranges" and, for
    each scheme NAME in SCHEMES, NAME_entries (an int), NAME_ratio (a float, the average rounded
    to 6 decimals) and NAME_max (an int). With histogram=True also NAME_histogram, as histogram()
    gives it (a dict from cost to ranges; its keys are ints where JSON writes them as strings).
    extremal=True counts the extremal ranges only. Each width is checked as it is taken, so an
    endless iterable stops at its first bad width: raises ValueError for a width outside 1-64, and
    TypeError for a flag that is not True or False.

    >>> [figures["split_entries"] for figures in stats([2, 3])]
    [13, 63]
    >>> stats([3])[0]["optimal_ratio"]
    1.722222
    """
    return _splitcoding.stats(widths, extremal, histogram)


def rules(path, lookup="single", order="compiled", range_checkers=0, input="classbench",
          chain="", skip_unsupported=False, threads=0):
    """The figures of `splitcoding rules --format json` for one rule file.

    path is a str or an os.PathLike naming a file of rules in the ClassBench filter format, one
    a line. The dict has the keys and values of one object of the command's JSON: "file" (the
    path), "rules", "source_port" and "destination_port" (each a dict of the field's distinct
    ranges and the entries each scheme takes over the rules and over the distinct ranges), and
    the entries of the whole rule set in one TCAM: "prefix_rule_entries", "split_rule_entries"
    (each rule's entries read on their own, which needs hardware that does so: an ordinary TCAM
    does one lookup over the whole table), with lookup="single" (one first-match lookup over
    the whole table, as `tcam` writes it by default) "split_single_lookup_entries", and
    "gray_rule_entries" (both ports Gray-coded; every entry says "in", so either lookup reads the
    same image). lookup="per-rule" leaves the single-lookup figures out and reads the file as a
    stream. Under lookup="single", "split_single_lookup_entries" is the image of `order`:
    "compiled" (the default: rules that do not overlap rearranged and entries no packet reaches
    left out) or "file" (the rules in file order); "split_single_lookup_file_order_entries" is
    the file-order image's either way, and "split_single_lookup_fallback_rules" the rules the
    compiler, out of work, left in file order (0 normally). Then "range_checkers", the checkers given to the rules' ranges (a list of dicts
    {"field": "source_port" or "destination_port", "low": int, "high": int}, checker c at index
    c), and "checker_rule_entries", the rules' entries with them and prefix expansion of the
    other ranges: range_checkers=K (0 to 64) gives at most K checkers, greedily to the ranges
    that save the most entries; with 0 the list is empty and the figure is
    "prefix_rule_entries". Last come the sizes in bits, since a TCAM is sized in bits:
    "key_width_bits" (an entry's key: the two IPv4 addresses, the two ports, the protocol and
    the flags, 120 bits), "split_single_lookup_bits" (with lookup="single") and
    "prefix_rule_bits", those figures' entries times the key width, and
    "checker_key_width_bits" (the key with a bit for each checker given) and
    "checker_rule_bits", "checker_rule_entries" times that width. The nft keys below come
    before them.

    input="nft" reads the JSON that `nft -j list ruleset` prints: one chain of it (chain=
    "TABLE/CHAIN" or "FAMILY/TABLE/CHAIN"; by default the one chain with rules), its rules
    numbered by their position in the chain, sets and ranges multiplied out into the classifier
    rules that "rules" counts. The dict then also has "input" ("nft"), "chain"
    ("FAMILY/TABLE/CHAIN"), "input_rules" (the chain's rules), "ipv6_only_rules" and
    "unsupported_rules" (those left out), "verdicts" (the rules read per verdict),
    "non_terminal_rules" (the rules without a verdict, which decide no packet: left out),
    "policy" ("accept" or "drop", "return" for a regular chain: the verdict of the chain's end,
    one classifier rule holding every packet after the chain's rules, numbered one past the
    last, handle 0), "type" and "hook" (a base chain's; "" for a regular chain), and for a chain
    that matches interfaces "interfaces" (their names, numbered from 1 in the order the chain
    first names them; the state and each interface field it matches widen "key_width_bits" by 8
    bits). A rule a
    5-tuple table cannot hold raises InputError naming its handle, unless skip_unsupported=True
    leaves it out (counted): that changes which rule some packets reach.

    threads=N builds the single-lookup images on N threads (0, the default: the machine's
    cores), groups of rules that no packet joins side by side; the figures are the same for
    every N.

    Raises ValueError for an unknown lookup, order or input, order="file" with lookup="per-rule",
    range_checkers outside 0-64, threads outside 0-1024, chain or
    skip_unsupported without input="nft", and a chain that cannot be told (none named, several
    with rules; the message lists them), TypeError for a lookup or input that is not a str or a
    skip_unsupported that is not a bool, OSError (FileNotFoundError, PermissionError, ...) for a
    file that cannot be opened and InputError for a malformed line, with the message
    "FILE:LINE: what is wrong". Ctrl-C stops it within a fraction of a second.
    """
    return _splitcoding.rules(
        path, lookup, order, _operator.index(range_checkers), input, chain, skip_unsupported,
        _operator.index(threads)
    )


def tcam(path, scheme="split", lookup="single", order="compiled", range_checkers=0,
         input="classbench", chain="", skip_unsupported=False, threads=0):
    """The table image of a rule file, as an iterator of its entries in priority order.

    Each entry is a dict like one object of `splitcoding tcam --format json`: "rule" (the rule's
    number, from 1 in file order), "action" ("in" or "out") and the fields "source_ip",
    "destination_ip", "source_port", "destination_port", "protocol" and "flags", each a dict
    with the ints "value" and "mask" (mask bit 1 = compared). With input="nft" (and chain and
    skip_unsupported, as for rules) "rule" is the position of an nftables rule in its chain, and
    every entry also has that rule's "handle" and "verdict"; before them, where the chain matches
    them, "ct_state" (the kernel's connection-tracking state bits: invalid 1, established 2,
    related 4, new 8, untracked 64; a packet has exactly one), "iif" and "oif" (the input and
    output interface by number: rules()["interfaces"] lists the names from number 1; 0 is any
    other interface).

    lookup="single" (the default) gives the image for one first-match lookup over the whole
    table: the first entry that matches a packet classifies it, as its rule when it says "in"
    and as matching no rule when it says "out"; order="compiled" (the default) compiles it,
    order="file" keeps the rules in file order (see rules()). lookup="per-rule" gives the image
    whose rules are each read on their own: a rule matches a packet exactly when the first of
    its entries that matches says "in". scheme is a scheme of SCHEMES with a rule-level image
    ("split", "prefix", "gray"). Under "gray" both port fields hold patterns over the ports' Gray codes
    port ^ (port >> 1): the table must be looked up with those, not with the ports.

    range_checkers=K (0 to 64; scheme="prefix" only) gives the image with the K checkers that
    rules(path, range_checkers=K) lists: a rule's range with checker c is matched by bit c of a
    K-bit field instead of its prefixes, and every entry gets "range_checkers", a dict with the
    ints "value" and "mask" of those bits. The file is then read whole here, and the image,
    every entry "in", is the same under either lookup.

    threads=N builds a single-lookup image on N threads (0, the default: the machine's cores);
    the image is the same, entry for entry, for every N.

    The entries stream like the command's: a per-rule image reads the file rule by rule as the
    entries are taken, and a malformed line raises InputError when the iteration reaches it (so
    the entries before it belong to the lines before it); a single-lookup image reads the whole
    file here, and raises for a malformed line before giving any entry. Raises ValueError for a
    scheme without a rule-level image, an unknown scheme, lookup or order (or order="file" with
    lookup="per-rule"), range_checkers outside 0-64 or with a scheme other than "prefix",
    threads outside 0-1024, and OSError for a file that cannot be opened, here too.

    The file is closed as soon as the image needs it no more: a single-lookup image's here, a
    per-rule image's at the end of the iteration or at an error, and either at close(). The
    iterator is a context manager too: `with tcam(path) as entries:` closes it at the end of the
    block. After an error or close() it gives nothing more.

    >>> import os, tempfile
    >>> with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as rule_file:
    ...     _ = rule_file.write("@10.0.0.0/8 192.168.1.0/24 1024 : 65535 1024 : 65535 0x06/0xFF")
    >>> [(entry["action"], entry["source_port"]["mask"], entry["destination_port"]["mask"])
    ...  for entry in tcam(rule_file.name)]
    [('out', 64512, 0), ('out', 0, 64512), ('in', 0, 0)]
    >>> os.remove(rule_file.name)
    """
    return _splitcoding.tcam(
        path, scheme, lookup, order, _operator.index(range_checkers), input, chain,
        skip_unsupported, _operator.index(threads)
    )


def _ints(width, low, high):
    return _operator.index(width), _operator.index(low), _operator.index(high)
