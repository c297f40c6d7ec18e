"""The connection state and interface fields through the Python package: the entries carry
ct_state, iif and oif where the chain matches them, as the command line's JSON does, and the
reading lists the chain's interface names."""

import json
import os
import pathlib
import subprocess

import pytest

import splitcoding

DATA = pathlib.Path(os.environ["SPLITCODING_TEST_DATA"])
FIXTURE = DATA / "nft-connection.json"


def run(*arguments):
    done = subprocess.run(
        [os.environ["SPLITCODING_BINARY"], *map(str, arguments)], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def ints(field):
    return {key: int(value, 16) for key, value in field.items()}


@pytest.mark.parametrize(
    "chain, keys, interfaces",
    [
        ("fields/through", ["ct_state", "iif", "oif"], ["lan0", "wan0", "wg0"]),
        ("fields/plain", [], None),
        ("fields/states", ["ct_state"], None),
        ("fields/outputs", ["oif"], ["wan0"]),
    ],
)
def test_entries_and_reading_equal_the_command_line(chain, keys, interfaces):
    options = ["--input", "nft", "--chain", chain]
    printed = json.loads(run("tcam", *options, "--format", "json", FIXTURE))
    expected = [
        {k: ints(v) if isinstance(v, dict) else v for k, v in entry.items()} for entry in printed
    ]
    image = list(splitcoding.tcam(FIXTURE, input="nft", chain=chain))
    assert image == expected
    fields = ["source_ip", "destination_ip", "source_port", "destination_port", "protocol"]
    for entry in image:
        assert list(entry) == ["rule", "action", *fields, "flags", *keys, "handle", "verdict"]
    figures = splitcoding.rules(FIXTURE, input="nft", chain=chain)
    assert figures.get("interfaces") == interfaces
    (printed_figures,) = json.loads(run("rules", *options, "--format", "json", FIXTURE))
    assert figures == printed_figures and list(figures) == list(printed_figures)
