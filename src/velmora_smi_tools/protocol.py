"""The messages between the reader and its reading processes: the framing, one builder and one
check per kind of message, the size limit, and the pipe end that carries them.

A message is a tuple of plain values (str, int, float, bool, None, lists, dicts) whose first item
names its kind, encoded with ``marshal`` (both ends run the same interpreter, and decoding imports
nothing) and framed by its length, 4 bytes little-endian. A frame larger than ``MAX_MESSAGE``, one
that does not decode, or a message of an unknown kind or shape is a ``ProtocolError``: whoever
sent it is broken, and the pipe is not read further.

To the reading process:
    ("collect", seq, reads, select, last, skip, done, sample)   ``select``: selection terms or None;
                              ``last``: keys (``card_key``) of cards to read after the others;
                              ``skip``: positions not to touch; ``done``: positions to name only;
                              ``sample``: seconds between a first counter reading and the reads
    ("act", seq, verb, target, select)             see ``reading.Session.act``
    ("stop",)
From the reading process:
    ("ready", pid, simulated, load_error)   once, first; ``load_error``: the loader's reason when
                              the library could not be loaded (the process then answers every
                              request with that failure), else None
    ("fleet", seq, driver, disabled, errors, count)   the library-level reads; ``count`` None when
                              the cards could not be listed
    ("order", seq, positions)   the cards whose identity will be read, in that order
    ("ident", seq, position, index, bdf, uuid)   one card's identity (None where it failed)
    ("chosen", seq, chosen, unmatched)   the cards selected, in the order their values will be
                              read (but for those in ``done``); the selection terms that named none
    ("sampled", seq, position)   with a sampling window: the card's first counter reading is
                              taken (the reads follow once every chosen card's is, and the window
                              has passed)
    ("card", seq, position, index, bdf, uuid, values, errors, duration, sample)   ``sample``: the
                              first counter reading (None without one, or when it failed)
    ("done", seq, duration)
    ("acted", seq, errors, results, unmatched)
``errors`` map a read's name to ``(kind, message)``. The card a process is reading is the first of
those announced ("order", then "chosen") that it has not sent yet; with a sampling window, the
first chosen card not "sampled" yet comes before them.
"""

from __future__ import annotations

import marshal
import os
import select as _select
import time

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing
    from collections.abc import Callable
    from typing import Any

FRAME = 4  # bytes of a message's length, little-endian, before the message
MAX_MESSAGE = 16 << 20  # bytes of one message at most (a 64-card host's largest is some 20 KiB)


class ProtocolError(ValueError):
    """A message that is malformed, truncated, oversized or of an unknown kind."""


# Builders ------------------------------------------------------------------------------------------


def collect(seq: int, reads: list[str], select: list[str] | None, last: list[str], skip: list[int],
            done: list[int], sample: float) -> tuple[Any, ...]:  # fmt: skip
    return ("collect", seq, reads, select, last, skip, done, sample)


def act(seq: int, verb: str, target: str, select: list[str] | None) -> tuple[Any, ...]:
    return ("act", seq, verb, target, select)


def stop() -> tuple[Any, ...]:
    return ("stop",)


def ready(pid: int, simulated: bool | None, load_error: str | None) -> tuple[Any, ...]:
    return ("ready", pid, simulated, load_error)


def fleet(seq: int, driver: dict[str, Any] | None, disabled: list[str] | None, errors: dict[str, tuple[str, str]],
          count: int | None) -> tuple[Any, ...]:  # fmt: skip
    return ("fleet", seq, driver, disabled, errors, count)


def order(seq: int, positions: list[int]) -> tuple[Any, ...]:
    return ("order", seq, positions)


def ident(seq: int, position: int, index: int | None, bdf: str | None, uuid: str | None) -> tuple[Any, ...]:
    return ("ident", seq, position, index, bdf, uuid)


def chosen(seq: int, positions: list[int], unmatched: list[str]) -> tuple[Any, ...]:
    return ("chosen", seq, positions, unmatched)


def sampled(seq: int, position: int) -> tuple[Any, ...]:
    return ("sampled", seq, position)


def card(seq: int, position: int, index: int | None, bdf: str | None, uuid: str | None, values: dict[str, Any],
         errors: dict[str, tuple[str, str]], duration: float, sample: Any) -> tuple[Any, ...]:  # fmt: skip
    return ("card", seq, position, index, bdf, uuid, values, errors, duration, sample)


def done(seq: int, duration: float) -> tuple[Any, ...]:
    return ("done", seq, duration)


def acted(seq: int, errors: dict[str, tuple[str, str]], results: list[tuple[Any, ...]],
          unmatched: list[str]) -> tuple[Any, ...]:  # fmt: skip
    return ("acted", seq, errors, results, unmatched)


# Checks --------------------------------------------------------------------------------------------


def _int(v: Any) -> bool:
    return type(v) is int


def _opt(check: Callable[[Any], bool]) -> Callable[[Any], bool]:
    return lambda v: v is None or check(v)


def _str(v: Any) -> bool:
    return type(v) is str


def _number(v: Any) -> bool:
    return type(v) in (int, float)


def _list_of(check: Callable[[Any], bool]) -> Callable[[Any], bool]:
    return lambda v: type(v) is list and all(check(item) for item in v)


def _errors(v: Any) -> bool:
    return type(v) is dict and all(
        _str(read) and type(e) in (tuple, list) and len(e) == 2 and _str(e[0]) and _str(e[1]) for read, e in v.items()
    )


def _result(v: Any) -> bool:
    return type(v) in (tuple, list) and len(v) == 4 and _int(v[0]) and _opt(_int)(v[1]) and _opt(_str)(v[2]) and (
        _errors(v[3]))  # fmt: skip


def _any(v: Any) -> bool:
    return True


def _dict(v: Any) -> bool:
    return type(v) is dict


# The fields after the kind, one check each.
_SHAPES: dict[str, tuple[Callable[[Any], bool], ...]] = {
    "collect": (_int, _list_of(_str), _opt(_list_of(_str)), _list_of(_str), _list_of(_int), _list_of(_int), _number),
    "act": (_int, _str, _str, _opt(_list_of(_str))),
    "stop": (),
    "ready": (_int, _opt(lambda v: type(v) is bool), _opt(_str)),
    "fleet": (_int, _opt(_dict), _opt(_list_of(_str)), _errors, _opt(_int)),
    "order": (_int, _list_of(_int)),
    "ident": (_int, _int, _opt(_int), _opt(_str), _opt(_str)),
    "chosen": (_int, _list_of(_int), _list_of(_str)),
    "sampled": (_int, _int),
    "card": (_int, _int, _opt(_int), _opt(_str), _opt(_str), _dict, _errors, _number, _any),
    "done": (_int, _number),
    "acted": (_int, _errors, _list_of(_result), _list_of(_str)),
}


def check(message: Any) -> tuple[Any, ...]:
    """`message` if it is one of the kinds above, in its shape; else raises ProtocolError."""
    if type(message) is not tuple or not message or message[0] not in _SHAPES:
        raise ProtocolError(f"unknown message {str(message)[:80]!r}")
    fields = _SHAPES[message[0]]
    if len(message) != 1 + len(fields) or not all(ok(v) for ok, v in zip(fields, message[1:])):
        raise ProtocolError(f"malformed {message[0]!r} message")
    return message


def encode(message: tuple[Any, ...]) -> bytes:
    """`message` framed; raises ProtocolError when it is larger than MAX_MESSAGE."""
    data = marshal.dumps(message)
    if len(data) > MAX_MESSAGE:
        raise ProtocolError(f"a {message[0]!r} message of {len(data)} bytes, above the limit of {MAX_MESSAGE}")
    return len(data).to_bytes(FRAME, "little") + data


def decode(data: bytes) -> tuple[Any, ...]:
    """The message of one frame's content; raises ProtocolError when it is not one."""
    try:
        message = marshal.loads(data)
    except (ValueError, EOFError, TypeError) as error:
        raise ProtocolError(f"a message that does not decode: {error}") from None
    return check(message)


class Decoder:
    """Splits a byte stream into messages."""

    def __init__(self) -> None:
        self._buffer = bytearray()

    def feed(self, data: bytes) -> None:
        self._buffer += data

    def take(self) -> tuple[Any, ...] | None:
        """The next whole message, None until one has come; raises ProtocolError for a frame that
        announces more than MAX_MESSAGE or whose content is not a message."""
        buffer = self._buffer
        if len(buffer) < FRAME:
            return None
        size = int.from_bytes(buffer[:FRAME], "little")
        if size > MAX_MESSAGE:
            raise ProtocolError(f"a frame of {size} bytes, above the limit of {MAX_MESSAGE}")
        if len(buffer) < FRAME + size:
            return None
        data = bytes(buffer[FRAME : FRAME + size])
        del buffer[: FRAME + size]
        return decode(data)

    @property
    def pending(self) -> int:
        """Bytes received and not yet taken as a message."""
        return len(self._buffer)


def messages(stream: bytes) -> list[tuple[Any, ...]]:
    """Every message of a whole stream; raises ProtocolError for a bad or truncated one."""
    decoder = Decoder()
    decoder.feed(stream)
    found = []
    while (message := decoder.take()) is not None:
        found.append(message)
    if decoder.pending:
        raise ProtocolError(f"a truncated message: {decoder.pending} bytes left")
    return found


# The pipe ------------------------------------------------------------------------------------------


class Channel:
    """One end of the pipes to and from the other side: framed messages. Raises EOFError when the
    other side is gone, ProtocolError when what it sent is not a message."""

    def __init__(self, rfd: int, wfd: int) -> None:
        self.rfd, self.wfd = rfd, wfd
        self.decoder = Decoder()

    def send(self, message: tuple[Any, ...], deadline: float | None = None) -> bool:
        """Sends `message`; with a `deadline` (``time.monotonic()``), False when the other side did
        not take it all by then (what was written stays written: the pipe is unusable after that)."""
        view = memoryview(encode(message))
        if deadline is None:
            while view:
                view = view[os.write(self.wfd, view) :]
            return True
        poller = _select.poll()
        poller.register(self.wfd, _select.POLLOUT)
        os.set_blocking(self.wfd, False)
        try:
            while view:
                try:
                    view = view[os.write(self.wfd, view) :]
                except BlockingIOError:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return False
                    poller.poll(int(remaining * 1000) + 1)
        finally:
            os.set_blocking(self.wfd, True)
        return True

    def take(self) -> tuple[Any, ...] | None:
        """A message already received, if any."""
        return self.decoder.take()

    def fill(self) -> None:
        """Reads what the other side sent (blocks until something came)."""
        data = os.read(self.rfd, 1 << 20)
        if not data:
            raise EOFError("the other end is gone")
        self.decoder.feed(data)

    def recv(self, deadline: float | None = None) -> tuple[Any, ...] | None:
        """The next message; None when none came before `deadline` (``time.monotonic()``; None:
        wait as long as it takes)."""
        poller = None
        while True:
            message = self.take()
            if message is not None:
                return message
            if deadline is not None:
                if poller is None:
                    poller = _select.poll()
                    poller.register(self.rfd, _select.POLLIN)
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not poller.poll(max(0, int(remaining * 1000) + 1)):
                    if time.monotonic() >= deadline:
                        return None
                    continue
            self.fill()

    def close(self) -> None:
        for fd in (self.rfd, self.wfd):
            try:
                os.close(fd)
            except OSError:
                pass
