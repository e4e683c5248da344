"""Memory utilization: the four memory kinds, their blocks and the cores of each block."""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os

import pytest

MU = "get_memory_utilization"
RECORD = 71712
MEMORY = 17928
BLOCK = 280
KINDS = [("dram", 0), ("dram_shared", 17928), ("sram", 35856), ("instruction", 53784)]
KIND_IDS = [k for k, _ in KINDS]
U64_MAX = 2**64 - 1


def block_offset(base: int, i: int) -> int:
    return base + 8 + BLOCK * i


def patch_block(sim, base, i, cores, total, in_use, core_count=None):
    at = block_offset(base, i)
    sim.patch_fmt(MU, at, "I", len(cores) if core_count is None else core_count)
    if cores:
        sim.patch_fmt(MU, at + 4, f"{len(cores)}I", *cores)
    sim.patch_fmt(MU, at + 264, "QQ", total, in_use)


def block_values(memory):
    return [(b.core(), b.total_bytes(), b.in_use_bytes()) for b in memory.memory()]


@pytest.fixture
def blank(sim):
    """A memory utilization record of zeros: every kind without blocks."""
    sim.patch(MU, 0, bytes(RECORD))
    return sim


def test_memory_utilization_of_the_default_card(sim, dev):
    mu = dev.memory_utilization()
    for kind, _ in KINDS:
        memory = getattr(mu, kind)()
        blocks = memory.memory()
        assert blocks, kind
        for block in blocks:
            assert block.core() and all(type(c) is int for c in block.core())
            assert 0 <= block.in_use_bytes() <= block.total_bytes()
    assert type(mu).__name__ == "MemoryUtilization"


@pytest.mark.parametrize("kind,base", KINDS, ids=KIND_IDS)
def test_each_kind_reads_its_own_part_of_the_record(blank, dev, kind, base):
    patch_block(blank, base, 0, [7, 8], 1000, 250)
    patch_block(blank, base, 1, [9], 2000, 0)
    blank.patch_fmt(MU, base, "I", 2)
    mu = dev.memory_utilization()
    for other, _ in KINDS:
        expected = [([7, 8], 1000, 250), ([9], 2000, 0)] if other == kind else []
        assert block_values(getattr(mu, other)()) == expected, other


def test_all_four_kinds_at_once(blank, dev):
    for n, (kind, base) in enumerate(KINDS):
        blank.patch_fmt(MU, base, "I", n + 1)
        for i in range(n + 1):
            patch_block(blank, base, i, [n, i], 100 * n + i, i)
    mu = dev.memory_utilization()
    for n, (kind, _) in enumerate(KINDS):
        assert block_values(getattr(mu, kind)()) == [([n, i], 100 * n + i, i) for i in range(n + 1)], kind


@pytest.mark.parametrize("kind,base", KINDS, ids=KIND_IDS)
def test_accessors_give_new_memory_objects(sim, dev, kind, base):
    mu = dev.memory_utilization()
    a, b = getattr(mu, kind)(), getattr(mu, kind)()
    assert a is not b and (a == b) is False
    assert type(a).__name__ == "Memory"
    assert block_values(a) == block_values(b)
    blocks_a, blocks_b = a.memory(), a.memory()
    assert blocks_a is not blocks_b and all(x is not y for x, y in zip(blocks_a, blocks_b))
    assert type(blocks_a[0]).__name__ == "MemoryBlock"
    assert blocks_a[0].core() is not blocks_a[0].core()


@pytest.mark.parametrize("kind,base", KINDS, ids=KIND_IDS)
def test_a_memory_outlives_its_memory_utilization(blank, dev, kind, base):
    # A Memory holds its own copy of its kind: dropping the MemoryUtilization
    # and reading newer snapshots leaves it as it was.
    blank.patch_fmt(MU, base, "I", 1)
    patch_block(blank, base, 0, [3, 4], 4096, 1024)
    memory = getattr(dev.memory_utilization(), kind)()
    blank.patch(MU, 0, bytes(RECORD))
    newer = [getattr(dev.memory_utilization(), kind)() for _ in range(3)]
    assert block_values(memory) == [([3, 4], 4096, 1024)]
    assert [block_values(m) for m in newer] == [[], [], []]


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]  # fmt: skip


def heap_in_use():
    """Bytes the C library's allocator has handed out and not got back."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if "asan" in os.environ.get("LD_PRELOAD", "") or not hasattr(libc, "mallinfo2"):
        pytest.skip("needs the C library's own allocator and its mallinfo2")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


# What a kept object holds on the heap: a part its own 17,928 bytes, not the
# 71,712-byte record it was copied from; a snapshot that record once, not a
# second copy beside it.
HELD = [(kind, lambda dev, kind=kind: getattr(dev.memory_utilization(), kind)(), MEMORY) for kind in KIND_IDS]
HELD.append(("memory_utilization", lambda dev: dev.memory_utilization(), 4 * MEMORY))


@pytest.mark.parametrize(("make", "size"), [(make, size) for _, make, size in HELD], ids=[name for name, _, _ in HELD])
def test_a_kept_object_holds_one_copy_of_its_record(sim, dev, make, size):
    keep = 2000
    make(dev)
    gc.collect()
    before = heap_in_use()
    kept = [make(dev) for _ in range(keep)]
    per_object = (heap_in_use() - before) / keep
    assert size <= per_object < size + 2048
    assert len(kept) == keep


def test_memory_utilization_is_a_new_object_each_call(sim, dev):
    assert dev.memory_utilization() is not dev.memory_utilization()
    assert sim.call_count(MU, sim.handle(0)) == 2


@pytest.mark.parametrize("kind,base", KINDS, ids=KIND_IDS)
def test_64_blocks_in_order(blank, dev, kind, base):
    blank.patch_fmt(MU, base, "I", 64)
    for i in range(64):
        patch_block(blank, base, i, [i], 1 << i, i)
    blocks = getattr(dev.memory_utilization(), kind)().memory()
    assert [(b.core(), b.total_bytes(), b.in_use_bytes()) for b in blocks] == [([i], 1 << i, i) for i in range(64)]


@pytest.mark.parametrize(
    "cores",
    [[], [4, 5, 6], [9, 2, 9], list(range(100, 164)), [4294967295, 0]],
    ids=["none", "three", "unsorted-duplicate", "full-64", "u32-extremes"],
)
def test_block_cores(blank, dev, cores):
    blank.patch_fmt(MU, 0, "I", 1)
    patch_block(blank, 0, 0, cores, 1, 0)
    [block] = dev.memory_utilization().dram().memory()
    assert block.core() == cores


def test_block_cores_past_the_array_fail_only_that_block(blank, dev, internal_failure):
    base = 35856  # sram
    blank.patch_fmt(MU, base, "I", 3)
    patch_block(blank, base, 0, [1], 10, 1)
    patch_block(blank, base, 1, [2, 3], 20, 2, core_count=65)
    patch_block(blank, base, 2, [4, 5, 6], 30, 3)
    first, bad, last = dev.memory_utilization().sram().memory()  # the blocks themselves are fine
    internal_failure(bad.core)
    assert (bad.total_bytes(), bad.in_use_bytes()) == (20, 2)
    assert first.core() == [1] and last.core() == [4, 5, 6]


@pytest.mark.parametrize(
    "total,in_use",
    [(U64_MAX, 2**63), (2**32, 2**32 - 1), (0, U64_MAX), (0, 0)],
    ids=["u64-max", "past-u32", "in-use-max", "zero"],
)
def test_byte_counts_are_unsigned_64_bit(blank, dev, total, in_use):
    blank.patch_fmt(MU, 53784, "I", 1)
    patch_block(blank, 53784, 0, [0], total, in_use)
    [block] = dev.memory_utilization().instruction().memory()
    assert block.total_bytes() == total and block.in_use_bytes() == in_use
    assert type(block.total_bytes()) is int


def test_total_bytes_u64_max(blank, dev):
    blank.patch_fmt(MU, 0, "I", 1)
    patch_block(blank, 0, 0, [0], 18446744073709551615, 0)
    assert dev.memory_utilization().dram().memory()[0].total_bytes() == 18446744073709551615
