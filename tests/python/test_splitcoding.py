"""The Python package against the command line's output, and against brute force on small
widths. ctest runs it with the package of the build tree first on PYTHONPATH and names the
binary and the test data in SPLITCODING_BINARY and SPLITCODING_TEST_DATA."""

import ast
import doctest
import errno
import functools
import inspect
import itertools
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import splitcoding

BINARY = os.environ["SPLITCODING_BINARY"]
DATA = pathlib.Path(os.environ["SPLITCODING_TEST_DATA"])


def run(*arguments):
    """The command line's standard output; it must succeed."""
    done = subprocess.run([BINARY, *map(str, arguments)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_failing(*arguments):
    """The command line's one-line error message, without the program's name."""
    done = subprocess.run([BINARY, *map(str, arguments)], capture_output=True, text=True)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("splitcoding: ") and done.stderr.endswith("\n")
    return done.stderr[len("splitcoding: ") : -1]


def test_version_and_schemes_are_the_command_lines():
    assert run("--version") == f"splitcoding {splitcoding.__version__}\n"
    figures = json.loads(run("stats", "--widths", "1", "--format", "json"))[0]
    in_order = [key[: -len("_entries")] for key in figures if key.endswith("_entries")]
    assert splitcoding.SCHEMES == tuple(in_order)
    assert len(splitcoding.SCHEMES) >= 3


RANGES = [
    (1, 1, 1),
    (4, 1, 13),
    (16, 1024, 65535),
    (16, 1, 65534),
    (16, 80, 80),
    (32, 7, 4000000000),
    (63, 1, 2**63 - 2),
    (64, 0, 2**64 - 1),
    (64, 3, 2**64 - 6),
    (64, 2**63 - 1, 2**63),
]


@pytest.mark.parametrize("scheme", splitcoding.SCHEMES)
def test_encode_and_cost_equal_the_command_line(scheme):
    for width, low, high in RANGES:
        printed = json.loads(
            run("encode", "--format", "json", "--scheme", scheme, width, low, high)
        )
        expected = [
            dict(entry, value=int(entry["value"], 16), mask=int(entry["mask"], 16))
            for entry in printed["entries"]
        ]
        entries = splitcoding.encode(width, low, high, scheme)
        assert entries == expected, (width, low, high)
        assert [list(entry) for entry in entries] == [list(entry) for entry in printed["entries"]]
        assert splitcoding.cost(width, low, high, scheme=scheme) == len(expected)


def first_match(entries, key):
    for entry in entries:
        if key & entry["mask"] == entry["value"]:
            return entry["action"] == "in"
    return False


def looked_up(scheme):
    """What the scheme's entries match, as the command line says: the key or its Gray code."""
    coding = json.loads(run("encode", "--format", "json", "--scheme", scheme, 1, 0, 0))["key"]
    assert coding in ("binary", "gray")
    return (lambda key: key ^ key >> 1) if coding == "gray" else (lambda key: key)


# Brute force at width 5: every range's entries, read in first-match order over every key, give
# exactly the range; cost counts them; the histogram counts the ranges at each cost.
@pytest.mark.parametrize("scheme", splitcoding.SCHEMES)
def test_entries_and_histograms_against_brute_force(scheme):
    width = 5
    keys = range(2**width)
    table_key = looked_up(scheme)
    counted, extremal = {}, {}
    for low in keys:
        for high in range(low, 2**width):
            entries = splitcoding.encode(width, low, high, scheme)
            read = [first_match(entries, table_key(key)) for key in keys]
            assert read == [low <= key <= high for key in keys]
            for entry in entries:
                assert entry["value"] & ~entry["mask"] == 0
                assert entry["pattern"] == "".join(
                    "*" if not entry["mask"] >> bit & 1 else str(entry["value"] >> bit & 1)
                    for bit in reversed(range(width))
                )
            cost = splitcoding.cost(width, low, high, scheme)
            assert cost == len(entries)
            counted[cost] = counted.get(cost, 0) + 1
            if low == 0 or high == 2**width - 1:
                extremal[cost] = extremal.get(cost, 0) + 1
    assert splitcoding.histogram(width, scheme) == counted
    assert splitcoding.histogram(width, scheme, extremal=True) == extremal


def int_keys(histogram):
    return {int(cost): ranges for cost, ranges in histogram.items()}


@pytest.mark.parametrize("extremal", [False, True])
def test_stats_and_histograms_equal_the_command_line(extremal):
    flags = ["--extremal"] if extremal else []
    printed = json.loads(
        run("stats", "--widths", "1-64", "--format", "json", "--histogram", *flags)
    )
    figures = splitcoding.stats(range(1, 65), extremal=extremal, histogram=True)
    assert len(figures) == len(printed) == 64
    for ours, theirs in zip(figures, printed):
        width = theirs["width"]
        assert list(ours) == list(theirs)
        for scheme in splitcoding.SCHEMES:
            key = f"{scheme}_histogram"
            theirs[key] = int_keys(theirs[key])
            histogram = splitcoding.histogram(width, scheme, extremal)
            assert histogram == ours[key] == theirs[key]
            ranges = 2 ** (width + 1) - 1 if extremal else 2**width * (2**width + 1) // 2
            assert sum(histogram.values()) == ranges == ours["ranges"]
            entries = sum(cost * count for cost, count in histogram.items())
            assert entries == ours[f"{scheme}_entries"]
            assert max(histogram) == ours[f"{scheme}_max"]
        assert ours == theirs
        assert all(type(ours[f"{scheme}_ratio"]) is float for scheme in splitcoding.SCHEMES)
    # Without histograms, and the default widths 1-32.
    assert splitcoding.stats(extremal=extremal) == json.loads(
        run("stats", "--format", "json", *flags)
    )


def test_stats_takes_any_iterable_of_widths():
    assert [figures["width"] for figures in splitcoding.stats(iter([64, 1, 64]))] == [64, 1, 64]
    assert splitcoding.stats([]) == []


FIXTURES = ["small-rules.txt", "rule-level.txt"]
LOOKUPS = ["single", "per-rule"]


@pytest.mark.parametrize("name", FIXTURES)
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_rules_equal_the_command_line(name, lookup):
    path = str(DATA / name)
    (printed,) = json.loads(run("rules", "--lookup", lookup, "--format", "json", path))
    figures = splitcoding.rules(path, lookup)
    assert figures == printed
    assert list(figures) == list(printed)
    assert splitcoding.rules(pathlib.Path(path), lookup=lookup) == printed
    assert ("split_single_lookup_entries" in figures) == (lookup == "single")
    if lookup == "single":
        assert splitcoding.rules(path) == figures


@functools.cache
def image_schemes():
    """The schemes whose table image the command line writes; it refuses the others. Asked once:
    one run of the command line per scheme."""
    path = DATA / "small-rules.txt"
    refused = lambda scheme: subprocess.run(
        [BINARY, "tcam", "--scheme", scheme, path], capture_output=True
    ).returncode == 2
    return tuple(scheme for scheme in splitcoding.SCHEMES if not refused(scheme))


def ints(field):
    return {"value": int(field["value"], 16), "mask": int(field["mask"], 16)}


@pytest.mark.parametrize("name", FIXTURES)
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_tcam_equals_the_command_line(name, lookup):
    path = str(DATA / name)
    schemes = image_schemes()
    assert "split" in schemes and "prefix" in schemes
    for scheme in schemes:
        printed = json.loads(
            run("tcam", "--scheme", scheme, "--lookup", lookup, "--format", "json", path)
        )
        expected = [
            {key: ints(value) if isinstance(value, dict) else value for key, value in entry.items()}
            for entry in printed
        ]
        entries = splitcoding.tcam(path, scheme, lookup)
        assert iter(entries) is entries
        image = list(entries)
        assert image == expected, scheme
        assert [list(entry) for entry in image] == [list(entry) for entry in printed]
        assert list(entries) == []
        assert list(splitcoding.tcam(pathlib.Path(path), scheme=scheme, lookup=lookup)) == expected
    split = list(splitcoding.tcam(path, "split", lookup))
    assert list(splitcoding.tcam(path, lookup=lookup)) == split
    if lookup == "single":
        assert list(splitcoding.tcam(path)) == split


# order= is --order: the compiled image by default, the file-order one on request, both as the
# command line writes them; the file-order figure is in both dicts.
@pytest.mark.parametrize("name", FIXTURES)
@pytest.mark.parametrize("order", ["compiled", "file"])
def test_order_equals_the_command_line(name, order):
    path = str(DATA / name)
    (printed,) = json.loads(run("rules", "--order", order, "--format", "json", path))
    assert splitcoding.rules(path, order=order) == printed
    assert splitcoding.rules(path, "single", order) == printed
    image = json.loads(run("tcam", "--order", order, "--format", "json", path))
    expected = [
        {key: ints(value) if isinstance(value, dict) else value for key, value in entry.items()}
        for entry in image
    ]
    assert list(splitcoding.tcam(path, order=order)) == expected
    assert list(splitcoding.tcam(path, "split", "single", order)) == expected
    assert printed["split_single_lookup_entries"] == len(expected)
    (file_order,) = json.loads(run("rules", "--order", "file", "--format", "json", path))
    assert printed["split_single_lookup_file_order_entries"] == (
        file_order["split_single_lookup_entries"]
    )


def test_tcam_refuses_the_schemes_without_a_rule_level_image():
    refused = [scheme for scheme in splitcoding.SCHEMES if scheme not in image_schemes()]
    assert "optimal" in refused
    for scheme in refused:
        with pytest.raises(ValueError) as raised:
            splitcoding.tcam(RULES, scheme)
        assert type(raised.value) is ValueError
        assert str(raised.value) == f"the {scheme} scheme has no rule-level table image"


# Range checkers: rules() and tcam() give the command line's keys and values; the image's entries
# all carry the checker bits, as many entries as the figure; without checkers none carries them.
@pytest.mark.parametrize("name", FIXTURES)
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_range_checkers_equal_the_command_line(name, lookup):
    path = str(DATA / name)
    for checkers in [0, 1, 3, 64]:
        (printed,) = json.loads(
            run("rules", "--lookup", lookup, "--range-checkers", checkers, "--format", "json", path)
        )
        figures = splitcoding.rules(path, lookup, range_checkers=checkers)
        assert figures == printed and list(figures) == list(printed)
        sizes = ["key_width_bits", "split_single_lookup_bits", "prefix_rule_bits",
                 "checker_key_width_bits", "checker_rule_bits"]
        if lookup == "per-rule":
            sizes.remove("split_single_lookup_bits")
        ending = ["range_checkers", "checker_rule_entries"] + sizes
        assert list(figures)[-len(ending):] == ending
        if checkers == 0:
            assert figures["range_checkers"] == []
            assert figures["checker_rule_entries"] == figures["prefix_rule_entries"]
            continue
        printed_image = json.loads(
            run("tcam", "--scheme", "prefix", "--lookup", lookup, "--range-checkers", checkers,
                "--format", "json", path)
        )
        image = list(splitcoding.tcam(path, "prefix", lookup, range_checkers=checkers))
        assert image == [
            {key: ints(value) if isinstance(value, dict) else value for key, value in entry.items()}
            for entry in printed_image
        ]
        assert all(list(entry)[-1] == "range_checkers" for entry in image)
        assert len(image) == figures["checker_rule_entries"]
    assert all("range_checkers" not in entry for entry in splitcoding.tcam(path, "prefix", lookup))


def test_range_checkers_of_the_small_fixture():
    figures = splitcoding.rules(RULES, range_checkers=2)
    assert figures["range_checkers"] == [
        {"field": "source_port", "low": 1024, "high": 65535},
        {"field": "destination_port", "low": 1, "high": 14},
    ]
    assert figures["checker_rule_entries"] == 4
    image = splitcoding.tcam(RULES, "prefix", range_checkers=2)
    bits = [entry["range_checkers"] for entry in image]
    assert bits == [{"value": v, "mask": v} for v in [0, 1, 2, 3]]


# A TCAM is sized in bits: 120-bit keys (32 + 32 + 16 + 16 + 8 + 16), a bit more a checker given.
# small-rules.txt: 10 compiled entries, 49 under prefix expansion, 4 with its 2 checkers.
def test_sizes_in_bits():
    figures = splitcoding.rules(RULES, range_checkers=2)
    assert figures["key_width_bits"] == 120
    assert figures["split_single_lookup_bits"] == 10 * 120
    assert figures["prefix_rule_bits"] == 49 * 120
    assert figures["checker_key_width_bits"] == 122
    assert figures["checker_rule_bits"] == 4 * 122
    for name in FIXTURES:
        for lookup in LOOKUPS:
            for checkers in [0, 1, 3]:
                figures = splitcoding.rules(DATA / name, lookup, range_checkers=checkers)
                width = figures["key_width_bits"]
                assert width == 120
                if lookup == "single":
                    assert figures["split_single_lookup_bits"] == (
                        figures["split_single_lookup_entries"] * width
                    )
                else:
                    assert "split_single_lookup_bits" not in figures
                assert figures["prefix_rule_bits"] == figures["prefix_rule_entries"] * width
                checker_width = figures["checker_key_width_bits"]
                assert checker_width == width + len(figures["range_checkers"])
                assert figures["checker_rule_bits"] == (
                    figures["checker_rule_entries"] * checker_width
                )


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: splitcoding.rules(RULES, range_checkers=-1),
            "range_checkers must be 0 to 64, not -1",
        ),
        (
            lambda: splitcoding.rules(RULES, range_checkers=65),
            "range_checkers must be 0 to 64, not 65",
        ),
        (
            lambda: splitcoding.tcam(RULES, "prefix", range_checkers=2**70),
            f"range_checkers must be 0 to 64, not {2**70}",
        ),
        (
            lambda: splitcoding.tcam(RULES, range_checkers=1),
            "range checkers go with the prefix scheme only, not split",
        ),
        (
            lambda: splitcoding.rules(RULES, threads=-1),
            "threads must be 0 (the machine's cores) to 1024, not -1",
        ),
        (
            lambda: splitcoding.tcam(RULES, threads=1025),
            "threads must be 0 (the machine's cores) to 1024, not 1025",
        ),
        (
            lambda: splitcoding.tcam(RULES, "prefix", threads=2**70),
            f"threads must be 0 (the machine's cores) to 1024, not {2**70}",
        ),
    ],
)
def test_bad_numbers_of_range_checkers_and_threads_raise_value_error(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


@pytest.mark.parametrize("threads", ["1", 1.0, None])
def test_threads_of_the_wrong_type_raise_type_error(threads):
    with pytest.raises(TypeError):
        splitcoding.rules(RULES, threads=threads)
    with pytest.raises(TypeError):
        splitcoding.tcam(RULES, threads=threads)


# The figures and the image are the same on any number of threads.
def test_any_number_of_threads_gives_the_same_figures_and_image():
    for name in FIXTURES:
        for order in ["compiled", "file"]:
            figures = [
                splitcoding.rules(DATA / name, order=order, threads=n) for n in [1, 2, 8, 0]
            ]
            assert all(f == figures[0] for f in figures)
            images = [list(splitcoding.tcam(DATA / name, order=order, threads=n)) for n in [1, 8]]
            assert images[0] == images[1]


@pytest.mark.parametrize("checkers", ["1", 1.0, None])
def test_range_checkers_of_the_wrong_type_raise_type_error(checkers):
    with pytest.raises(TypeError):
        splitcoding.rules(RULES, range_checkers=checkers)
    with pytest.raises(TypeError):
        splitcoding.tcam(RULES, "prefix", range_checkers=checkers)


def text_line(entry):
    fields = [value for value in entry.values() if isinstance(value, dict)]
    ternaries = [f"{hex(field['value'])}/{hex(field['mask'])}" for field in fields]
    return " ".join([str(entry["rule"]), entry["action"], *ternaries])


# A per-rule image stops at a malformed line as the command does: the entries before it, then
# InputError with the command's message, then nothing. A single-lookup image gives none.
def test_tcam_stops_at_a_malformed_line_as_the_command_does(tmp_path):
    path = bad_rule_file(tmp_path)
    done = subprocess.run(
        [BINARY, "tcam", "--lookup", "per-rule", path], capture_output=True, text=True
    )
    assert done.returncode == 1
    message = done.stderr.removeprefix("splitcoding: ").removesuffix("\n")
    entries = splitcoding.tcam(path, lookup="per-rule")
    taken = []
    with pytest.raises(splitcoding.InputError) as raised:
        for entry in entries:
            taken.append(text_line(entry))
    assert str(raised.value) == message
    assert taken == done.stdout.splitlines() and len(taken) == 3
    assert list(entries) == []
    with pytest.raises(splitcoding.InputError) as raised:
        splitcoding.tcam(path)
    assert str(raised.value) == message == run_failing("tcam", path)


# A per-rule image is read as it is taken: its first entries come while the rest of the file has
# not been written yet.
def test_tcam_reads_a_per_rule_image_as_it_goes(tmp_path):
    fifo = tmp_path / "rules"
    os.mkfifo(fifo)
    first_taken, rest_written = threading.Event(), threading.Event()
    line = "@10.0.0.0/8\t192.168.1.0/24\t1024 : 65535\t1024 : 65535\t0x06/0xFF\n"

    def write():
        with open(fifo, "w") as pipe:
            pipe.write(line)
            pipe.flush()
            first_taken.wait(timeout=30)
            pipe.write(line)
            rest_written.set()

    writer = threading.Thread(target=write)
    writer.start()
    try:
        entries = splitcoding.tcam(fifo, lookup="per-rule")
        first = [next(entries) for _ in range(3)]
        assert not rest_written.is_set()
        first_taken.set()
        rest = list(entries)
    finally:
        first_taken.set()
        writer.join()
    assert [entry["rule"] for entry in first + rest] == [1, 1, 1, 2, 2, 2]


def test_tcam_entries_are_read_by_one_thread_at_a_time(tmp_path):
    fifo = tmp_path / "rules"
    os.mkfifo(fifo)
    opened = threading.Event()

    def write():
        with open(fifo, "w"):
            opened.wait(timeout=30)

    writer = threading.Thread(target=write)
    writer.start()
    entries = splitcoding.tcam(fifo, lookup="per-rule")
    reader = threading.Thread(target=lambda: list(entries))
    reader.start()
    try:
        time.sleep(0.2)  # the reader waits on the empty pipe, without the lock
        with pytest.raises(ValueError, match="already being read"):
            next(entries)
    finally:
        opened.set()
        writer.join()
        reader.join()


def bad_rule_file(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_text(
        "@10.0.0.0/8\t192.168.1.0/24\t1024 : 65535\t1024 : 65535\t0x06/0xFF\n"
        "\n"
        "@10.0.0.0/8\t192.168.1.0/24\t1024 : 65535\t80 : 79\t0x06/0xFF\n"
    )
    return str(path)


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_a_malformed_rule_file_raises_input_error_with_the_command_lines_message(tmp_path, lookup):
    path = bad_rule_file(tmp_path)
    with pytest.raises(splitcoding.InputError) as raised:
        splitcoding.rules(path, lookup)
    assert str(raised.value) == run_failing("rules", "--lookup", lookup, path)
    assert str(raised.value).startswith(f"{path}:3: ")
    assert isinstance(raised.value, ValueError)
    assert splitcoding.InputError.__module__ == "splitcoding"


@pytest.mark.parametrize(
    "path, error, number",
    [
        ("/nonexistent/rules.txt", FileNotFoundError, errno.ENOENT),
        (str(DATA), IsADirectoryError, errno.EISDIR),
        (DATA / "no-such-file.txt", FileNotFoundError, errno.ENOENT),
    ],
)
@pytest.mark.parametrize("function", [splitcoding.rules, splitcoding.tcam])
def test_a_file_that_cannot_be_opened_raises_os_error(path, error, number, function):
    with pytest.raises(error) as raised:
        function(path)  # tcam too, before any entry is asked for
    assert raised.value.errno == number
    assert raised.value.filename == os.fspath(path)
    assert str(raised.value) == f"[Errno {number}] {os.strerror(number)}: {os.fspath(path)!r}"


SCHEME_LIST = ", ".join(splitcoding.SCHEMES[:-1]) + " or " + splitcoding.SCHEMES[-1]
RULES = DATA / "small-rules.txt"


def unknown_scheme(name):
    return f"unknown scheme '{name}': expected {SCHEME_LIST}"


def unknown_lookup(name):
    return f"unknown lookup '{name}': expected single or per-rule"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: splitcoding.encode(0, 0, 0), "key width 0 is not in 1-64"),
        (lambda: splitcoding.cost(65, 0, 0), "key width 65 is not in 1-64"),
        (lambda: splitcoding.encode(-(2**80), 0, 0), f"key width {-(2**80)} is not in 1-64"),
        (lambda: splitcoding.encode(8, 3, 2), "[3, 2] is not a range of 8-bit keys"),
        (lambda: splitcoding.cost(8, 0, 256), "[0, 256] is not a range of 8-bit keys"),
        (lambda: splitcoding.cost(8, -1, 3), "[-1, 3] is not a range of 8-bit keys"),
        (lambda: splitcoding.encode(64, 0, 2**64), f"[0, {2**64}] is not a range of 64-bit keys"),
        (lambda: splitcoding.encode(0, -1, 2**64), "key width 0 is not in 1-64"),
        (lambda: splitcoding.histogram(0), "key width 0 is not in 1-64"),
        (lambda: splitcoding.stats([16, 65]), "key width 65 is not in 1-64"),
        (lambda: splitcoding.encode(4, 1, 2, "gray code"), unknown_scheme("gray code")),
        (lambda: splitcoding.cost(4, 1, 2, ""), unknown_scheme("")),
        (lambda: splitcoding.histogram(4, "Split"), unknown_scheme("Split")),
        (lambda: splitcoding.rules("rules\0.txt"), "embedded null byte in the path"),
        (lambda: splitcoding.tcam("rules\0.txt"), "embedded null byte in the path"),
        (lambda: splitcoding.tcam(RULES, "gray code"), unknown_scheme("gray code")),
        (lambda: splitcoding.tcam(RULES, lookup="both"), unknown_lookup("both")),
        (lambda: splitcoding.rules(RULES, "per rule"), unknown_lookup("per rule")),
        (
            lambda: splitcoding.rules(RULES, order="filed"),
            "unknown order 'filed': expected compiled or file",
        ),
        (
            lambda: splitcoding.tcam(RULES, lookup="per-rule", order="file"),
            'order goes with lookup="single" only: a per-rule image keeps the file\'s order',
        ),
    ],
)
def test_bad_values_raise_value_error(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: splitcoding.encode(4.0, 1, 2),
        lambda: splitcoding.cost(4, "1", 2),
        lambda: splitcoding.histogram(None),
        lambda: splitcoding.stats(16),
        lambda: splitcoding.stats(["16"]),
        lambda: splitcoding.rules(3),
        lambda: splitcoding.tcam(None),
        lambda: splitcoding.tcam(RULES, lookup=0),
        lambda: splitcoding.encode(4, 1, 2, scheme=1),
    ],
)
def test_values_of_the_wrong_type_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def public_functions():
    objects = [getattr(splitcoding, name) for name in splitcoding.__all__]
    return [thing for thing in objects if inspect.isfunction(thing)]


def test_every_function_is_documented_and_its_examples_hold():
    for function in public_functions():
        assert len(inspect.getdoc(function) or "") > 100, function.__name__
    results = doctest.testmod(splitcoding)
    assert results.failed == 0 and results.attempted >= 10


# The docstrings keep up with the command line: rules() names every key of its JSON object, tcam()
# every scheme that has a table image.
def test_the_docstrings_name_every_figure_and_image_scheme():
    (printed,) = json.loads(run("rules", "--format", "json", DATA / "small-rules.txt"))
    for key in printed:
        assert f'"{key}"' in inspect.getdoc(splitcoding.rules), key
    for scheme in image_schemes():
        assert f'"{scheme}"' in inspect.getdoc(splitcoding.tcam), scheme


# The stubs declare every public name, each function with the runtime's parameters and defaults.
def test_the_type_stubs_match_the_module():
    package = pathlib.Path(splitcoding.__file__).parent
    assert (package / "py.typed").exists()
    stubs = ast.parse((package / "__init__.pyi").read_text())
    declared = {}
    for node in stubs.body:
        if isinstance(node, ast.FunctionDef):
            declared[node.name] = node
        elif isinstance(node, ast.ClassDef):
            declared[node.name] = node
        elif isinstance(node, (ast.AnnAssign, ast.Assign)):
            target = node.target if isinstance(node, ast.AnnAssign) else node.targets[0]
            declared[target.id] = node
    assert set(splitcoding.__all__) <= set(declared)
    for function in public_functions():
        stub = declared[function.__name__].args
        parameters = inspect.signature(function).parameters.values()
        assert [argument.arg for argument in stub.args] == [p.name for p in parameters]
        defaults = [eval(ast.unparse(default)) for default in stub.defaults]
        assert defaults == [p.default for p in parameters if p.default is not p.empty]


def test_the_example_draws_the_histograms(tmp_path):
    script = pathlib.Path(__file__).parents[2] / "examples" / "python" / "plot_histograms.py"
    output = tmp_path / "histograms.png"
    environment = dict(os.environ, MPLCONFIGDIR=str(tmp_path / "matplotlib"))
    environment.pop("DISPLAY", None)
    done = subprocess.run(
        [sys.executable, str(script), str(output)], capture_output=True, text=True, env=environment
    )
    assert done.returncode == 0, done.stderr
    assert output.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert output.stat().st_size > 10000


NFT = DATA / "nft-edge-cases.json"


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_nft_input_equals_the_command_line(lookup):
    for chain in ["edge/c", "ip6/six/c"]:
        options = ["--input", "nft", "--chain", chain, "--lookup", lookup]
        (printed,) = json.loads(run("rules", *options, "--format", "json", NFT))
        figures = splitcoding.rules(NFT, lookup, input="nft", chain=chain)
        assert figures == printed and list(figures) == list(printed)
        for scheme in image_schemes():
            printed = json.loads(run("tcam", *options, "--scheme", scheme, "--format", "json", NFT))
            expected = [
                {k: ints(v) if isinstance(v, dict) else v for k, v in entry.items()}
                for entry in printed
            ]
            image = list(splitcoding.tcam(NFT, scheme, lookup, input="nft", chain=chain))
            assert image == expected
            assert all(list(entry)[-2:] == ["handle", "verdict"] for entry in image)
    assert splitcoding.rules(NFT, input="nft", chain="edge/c", skip_unsupported=True)["rules"] == 10


def test_nft_rules_without_a_verdict_and_the_chains_end():
    verdicts = DATA / "nft-verdicts.json"
    figures = splitcoding.rules(verdicts, input="nft", chain="issue/through", skip_unsupported=True)
    keys = list(figures)
    after = keys[keys.index("verdicts") + 1 :][:4]
    assert after == ["non_terminal_rules", "policy", "type", "hook"]
    assert [figures[key] for key in after] == [3, "drop", "filter", "forward"]
    plain = splitcoding.rules(verdicts, input="nft", chain="issue/plain")
    assert (plain["policy"], plain["type"], plain["hook"]) == ("return", "", "")
    # Rule 1 counts and decides nothing: rule 2, 3 and the end, rule 4 with handle 0.
    image = list(splitcoding.tcam(verdicts, input="nft", chain="issue/c"))
    assert [(e["rule"], e["handle"], e["verdict"]) for e in image] == [
        (2, 7, "drop"),
        (3, 8, "accept"),
        (4, 0, "accept"),
    ]


def test_nft_input_errors():
    with pytest.raises(ValueError, match="several chains have rules; .*: edge/c, six/c"):
        splitcoding.rules(NFT, input="nft")
    with pytest.raises(ValueError, match="unknown input 'xml'"):
        splitcoding.rules(NFT, input="xml")
    with pytest.raises(ValueError, match="nft input only"):
        splitcoding.tcam(DATA / "small-rules.txt", chain="t/c")
    # Refused by the library's own check of the options, which every front end shares.
    for call in (splitcoding.rules, splitcoding.tcam):
        with pytest.raises(ValueError) as raised:
            call(DATA / "small-rules.txt", skip_unsupported=True)
        assert str(raised.value) == "a chain and skipping unsupported rules go with nft input only"
    with pytest.raises(splitcoding.InputError, match="small-rules.txt: not JSON"):
        splitcoding.rules(DATA / "small-rules.txt", input="nft")
    # A chain's name is any str, NUL bytes too, and the message quotes it whole.
    for call in [splitcoding.rules, splitcoding.tcam]:
        with pytest.raises(ValueError) as raised:
            call(NFT, input="nft", chain="edge/c\0x")
        assert str(raised.value) == (
            f"{NFT}: --chain 'edge/c\0x' names no chain of the ruleset; its chains: edge/c, six/c"
        )


def run_python(script):
    """Runs `script` in a Python of its own (a crash there fails the test, not pytest), with this
    package; returns what it printed."""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=120
    )
    assert done.returncode == 0, (done.returncode, done.stderr)
    return done.stdout


# An object made by __new__ alone has no C++ object behind it: every method of every class the
# module exposes raises TypeError for it, and for a self of another type.
def test_objects_made_without_their_constructor_raise_type_error():
    printed = run_python(
        f"""
import splitcoding, splitcoding._splitcoding as compiled
classes = [thing for thing in vars(compiled).values()
           if isinstance(thing, type) and not issubclass(thing, BaseException)]
assert type(splitcoding.tcam({str(RULES)!r})) in classes
for cls in classes:
    makers = [base.__new__ for base in cls.__mro__ if base is not object]
    for make in makers:
        try:
            empty = make(cls)
        except TypeError:
            continue
        for name, method in vars(cls).items():
            if not callable(method) or name in ("__new__", "__init_subclass__", "__subclasshook__"):
                continue
            for self in (empty, 5):
                try:
                    getattr(cls, name)(self)
                except TypeError:
                    continue
                raise SystemExit(f"{{cls.__name__}}.{{name}} took {{self!r}}")
            print(cls.__name__, name)
entries = splitcoding.tcam({str(RULES)!r})
try:
    next(type(entries).__new__(type(entries)))
except TypeError as error:
    assert str(error) == "this TableImage was not made by splitcoding.tcam() and holds nothing"
assert len(list(entries)) > 0
"""
    )
    assert "TableImage __next__" in printed.splitlines()
    assert "TableImage close" in printed.splitlines()


# A rule file stays open no longer than its image needs it: not after a single-lookup image has
# read it, nor after a per-rule iteration ends or fails, nor after close() or a with block.
def test_rule_files_are_closed_once_the_image_needs_them_no_more(tmp_path):
    bad = bad_rule_file(tmp_path)
    run_python(
        f"""
import resource, splitcoding
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
kept = []
for _ in range(30):
    kept.append(splitcoding.tcam({str(RULES)!r}))
for _ in range(30):
    entries = splitcoding.tcam({str(RULES)!r}, lookup="per-rule")
    assert list(entries) and list(entries) == []
    kept.append(entries)
for _ in range(10):
    entries = splitcoding.tcam({bad!r}, lookup="per-rule")
    try:
        list(entries)
        raise SystemExit("no InputError")
    except splitcoding.InputError:
        kept.append(entries)
for _ in range(10):
    entries = splitcoding.tcam({str(RULES)!r}, lookup="per-rule")
    next(entries)
    entries.close()
    entries.close()
    assert list(entries) == []
    kept.append(entries)
for _ in range(10):
    with splitcoding.tcam({str(RULES)!r}, lookup="per-rule") as entries:
        assert iter(entries) is entries
        next(entries)
    assert list(entries) == []
    kept.append(entries)
assert len(kept) == 90
splitcoding.rules({str(RULES)!r})
assert list(splitcoding.tcam({str(RULES)!r}))
"""
    )


# An error ends the iteration for good: the entries after a malformed middle line never come.
def test_an_iterators_error_is_final(tmp_path):
    path = tmp_path / "middle.txt"
    good = "@10.0.0.0/8\t192.168.1.0/24\t0 : 65535\t80 : 80\t0x06/0xFF\n"
    path.write_text(good + "@10.0.0.0/8 oops\n" + good + good)
    entries = splitcoding.tcam(path, lookup="per-rule")
    assert next(entries)["rule"] == 1
    with pytest.raises(splitcoding.InputError, match=":2: "):
        next(entries)
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(entries)


def interrupted_after(seconds, call):
    """Calls `call` with SIGALRM raising KeyboardInterrupt after `seconds`; returns the seconds
    from the signal to the KeyboardInterrupt."""
    import signal

    def interrupt(number, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    start = time.monotonic()
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - start - seconds
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Long calls stop soon after a signal: rules() in the single-lookup figure of a set whose rules
# all overlap (seconds of work), tcam() and a per-rule iteration while they read a pipe that
# never ends.
def test_long_calls_stop_at_a_signal(tmp_path):
    import random

    generator = random.Random(7)

    def port():
        low, high = sorted(generator.sample(range(65536), 2))
        return f"{low} : {high}"

    heavy = tmp_path / "heavy.txt"
    heavy.write_text(
        "".join(
            f"@10.{generator.randrange(4)}.0.0/16\t0.0.0.0/0\t{port()}\t{port()}\t0x06/0xFF\n"
            for _ in range(10000)
        )
    )
    assert interrupted_after(0.3, lambda: splitcoding.rules(heavy)) < 1.0
    # So do the threads: one, and four over groups (rules apart by protocol).
    assert interrupted_after(0.3, lambda: splitcoding.rules(heavy, threads=1)) < 1.0
    grouped = tmp_path / "grouped.txt"
    grouped.write_text(
        "".join(
            f"@10.{generator.randrange(4)}.0.0/16\t0.0.0.0/0\t{port()}\t{port()}\t0x{g:02X}/0xFF\n"
            for _ in range(5000)
            for g in range(4)
        )
    )
    assert interrupted_after(0.3, lambda: splitcoding.rules(grouped, threads=4)) < 1.0

    fifo = tmp_path / "rules"
    os.mkfifo(fifo)
    stop = threading.Event()

    def write(line):
        try:
            with open(fifo, "w") as pipe:
                while not stop.wait(0.001):
                    pipe.write(line)
                    pipe.flush()
        except BrokenPipeError:
            pass  # the reader stopped

    for line, call in [
        ("@10.0.0.0/8\t192.168.1.0/24\t0 : 65535\t80 : 80\t0x06/0xFF\n", lambda: splitcoding.tcam(fifo)),
        ("\n", lambda: next(splitcoding.tcam(fifo, lookup="per-rule"))),
    ]:
        stop.clear()
        writer = threading.Thread(target=write, args=(line,))
        writer.start()
        # Without the interrupt the call would wait for ever: the writer stops after 10 s.
        timer = threading.Timer(10, stop.set)
        timer.start()
        try:
            assert interrupted_after(0.3, call) < 1.0
        finally:
            stop.set()
            timer.cancel()
            writer.join()


# Reading an nftables listing stops soon after a signal too: while a large document is read and
# parsed, and while the chains of one with very many are found and named.
def test_reading_an_nftables_listing_stops_at_a_signal(tmp_path):
    large = tmp_path / "large.json"
    large.write_text(
        '{"nftables": [{"table": {"family": "ip", "name": "t", "handle": 1, "unread": ['
        + "0, " * 15_000_000
        + '0]}}, {"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 1, "expr": []}}]}'
    )
    chains = tmp_path / "chains.json"
    chains.write_text(
        '{"nftables": ['
        + ", ".join(
            f'{{"rule": {{"family": "ip", "table": "t", "chain": "c{i}", "handle": 1, "expr": []}}}}'
            for i in range(300_000)
        )
        + "]}"
    )
    for path in [large, chains]:
        assert interrupted_after(0.3, lambda: splitcoding.rules(path, input="nft")) < 1.0
        assert interrupted_after(0.3, lambda: splitcoding.tcam(path, input="nft")) < 1.0


# Flags take a bool only; a name is a str, and any other type gets one line naming the argument
# and the values it takes.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: splitcoding.histogram(4, extremal="no"), "extremal must be True or False, not str"),
        (lambda: splitcoding.histogram(4, extremal=1), "extremal must be True or False, not int"),
        (lambda: splitcoding.stats([4], extremal=None), "extremal must be True or False, not NoneType"),
        (lambda: splitcoding.stats([4], histogram="yes"), "histogram must be True or False, not str"),
        (lambda: splitcoding.cost(4, 1, 2, 1), f"scheme must be a str, one of {SCHEME_LIST}, not int"),
        (lambda: splitcoding.encode(4, 1, 2, b"split"), f"scheme must be a str, one of {SCHEME_LIST}, not bytes"),
        (lambda: splitcoding.histogram(4, None), f"scheme must be a str, one of {SCHEME_LIST}, not NoneType"),
        (lambda: splitcoding.tcam(RULES, ["split"]), f"scheme must be a str, one of {SCHEME_LIST}, not list"),
        (lambda: splitcoding.tcam(RULES, lookup=0), "lookup must be a str, one of single or per-rule, not int"),
        (lambda: splitcoding.rules(RULES, lookup=True), "lookup must be a str, one of single or per-rule, not bool"),
    ],
)
def test_arguments_of_the_wrong_type_raise_one_line_type_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert splitcoding.histogram(2, extremal=True) == splitcoding.histogram(2, "split", True)


# Widths are checked as they are taken: an endless or very long iterable stops at the first bad one.
@pytest.mark.parametrize("widths", [lambda: range(1, 10**8), lambda: itertools.count(1)])
def test_stats_stops_at_the_first_bad_width(widths):
    with pytest.raises(ValueError, match="^key width 65 is not in 1-64$"):
        splitcoding.stats(widths())


# Messages carry every byte, NUL bytes too, to their closing quote.
def test_nul_bytes_stay_in_messages(tmp_path):
    with pytest.raises(ValueError) as raised:
        splitcoding.cost(16, 0, 1, "split\0")
    assert str(raised.value) == unknown_scheme("split\0")
    with pytest.raises(ValueError) as raised:
        splitcoding.rules(RULES, "single\0x")
    assert str(raised.value) == unknown_lookup("single\0x")
    path = tmp_path / "nul.txt"
    path.write_bytes(b"@10.0.0.0/8\t1.2\x003.4/8\t0 : 65535\t0 : 65535\t0x06/0xFF\n")
    expected = f"{path}:1: destination address: expected '.', found '\x003.4/8'"
    for call in [
        lambda: splitcoding.rules(path),
        lambda: splitcoding.rules(path, "per-rule"),
        lambda: splitcoding.tcam(path),
        lambda: list(splitcoding.tcam(path, lookup="per-rule")),
    ]:
        with pytest.raises(splitcoding.InputError) as raised:
            call()
        assert str(raised.value) == expected
