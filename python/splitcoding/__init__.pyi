import os
from types import TracebackType
from typing import Any, Iterable, Literal, NotRequired, TypedDict

__version__: str
SCHEMES: tuple[str, ...]

class InputError(ValueError): ...

class Entry(TypedDict):
    pattern: str
    value: int
    mask: int
    action: Literal["in", "out"]

class Ternary(TypedDict):
    value: int
    mask: int

class ImageEntry(TypedDict):
    rule: int
    action: Literal["in", "out"]
    source_ip: Ternary
    destination_ip: Ternary
    source_port: Ternary
    destination_port: Ternary
    protocol: Ternary
    flags: Ternary
    range_checkers: NotRequired[Ternary]  # only in an image made with range checkers
    # nft input, where the chain matches them: the kernel's connection-tracking state bits
    # (invalid 1, established 2, related 4, new 8, untracked 64) and the interfaces by their
    # number in the chain (rules()["interfaces"], from 1; 0 for any other interface)
    ct_state: NotRequired[Ternary]
    iif: NotRequired[Ternary]
    oif: NotRequired[Ternary]
    handle: NotRequired[int]  # nft input only
    verdict: NotRequired[str]  # nft input only

class TableImage:
    def __iter__(self) -> TableImage: ...
    def __next__(self) -> ImageEntry: ...
    def close(self) -> None: ...
    def __enter__(self) -> TableImage: ...
    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...

# Keys named after the schemes (NAME_entries, NAME_ratio, ...), so not listed one by one.
WidthFigures = dict[str, Any]
RuleSetFigures = dict[str, Any]

def encode(width: int, low: int, high: int, scheme: str = "split") -> list[Entry]: ...
def cost(width: int, low: int, high: int, scheme: str = "split") -> int: ...
def histogram(width: int, scheme: str = "split", extremal: bool = False) -> dict[int, int]: ...
def stats(
    widths: Iterable[int] = range(1, 33), extremal: bool = False, histogram: bool = False
) -> list[WidthFigures]: ...
def rules(
    path: str | os.PathLike[str],
    lookup: str = "single",
    order: str = "compiled",
    range_checkers: int = 0,
    input: str = "classbench",
    chain: str = "",
    skip_unsupported: bool = False,
    threads: int = 0,
) -> RuleSetFigures: ...
def tcam(
    path: str | os.PathLike[str],
    scheme: str = "split",
    lookup: str = "single",
    order: str = "compiled",
    range_checkers: int = 0,
    input: str = "classbench",
    chain: str = "",
    skip_unsupported: bool = False,
    threads: int = 0,
) -> TableImage: ...
