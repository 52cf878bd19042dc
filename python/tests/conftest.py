"""Fixtures of the zorvel tests: the library of the build under test, images, unique simulated
devices. The library holds one link per process, so each test file runs in its own process
(ctest starts one pytest per file) and the tests of a file run one after the other."""

import os
import random
import sys
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the package of this checkout, not an installed one

import zorvel  # noqa: E402


def pytest_configure(config):
    if not os.environ.get(zorvel.LIBRARY_ENV):
        raise pytest.UsageError(
            f"set {zorvel.LIBRARY_ENV} to the build's libZorvelHidCoreLib.so (ctest does)")


def make_image(path: Path, size: int, seed: int = 1) -> Path:
    """An image of `size` bytes with no erased (0xFF) chunk, so that every chunk is sent."""
    rnd = random.Random(seed)
    path.write_bytes(bytes(rnd.randrange(0, 0xFF) for _ in range(size)))
    return path


@pytest.fixture
def image(tmp_path):
    def make(size: int = 32 * 1024, name: str = "fw.bin", seed: int = 1) -> Path:
        return make_image(tmp_path / name, size, seed)

    return make


@pytest.fixture
def sim():
    """A path of a fresh simulated device: sim("headset", battery=80)."""

    def make(model: str, **knobs) -> str:
        knobs.setdefault("id", uuid.uuid4().hex[:12])
        return f"sim:{model}?" + "&".join(f"{k}={v}" for k, v in knobs.items())

    return make


def package_file(path: Path, text_a: str, text_b: str, field13: str) -> Path:
    """A package: 4 KiB, entries from 0x100 (type, one byte, 16-bit LE length, body)."""
    p = bytearray(4096)
    o = 0x100

    def entry(kind: int, body: bytes, size: int = 0) -> None:
        nonlocal o
        p[o] = kind
        p[o + 2 : o + 4] = len(body).to_bytes(2, "little")
        p[o + 4 : o + 4 + len(body)] = body
        o += size or 4 + len(body)

    entry(0x11, bytes([0x11]) * 10, 14)
    entry(0x13, field13.encode().ljust(28, b"\0"), 32)
    entry(0x20, text_a.encode())
    entry(0x21, text_b.encode())
    p[o] = 0xEE
    path.write_bytes(bytes(p))
    return path
