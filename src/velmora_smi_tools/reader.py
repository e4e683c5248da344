"""The reader: the cards are read in a child process that owns the native library, under a deadline.

The native library may hold the interpreter lock for as long as a call takes, and a call may never
return; nor can a host without the driver load it at all. So neither the command line nor the
exporter ever imports the extension: a ``Reader`` starts a child process (its only importer,
``velmora_smi_tools.reading``), which reads card by card and sends each card as plain values the
moment it is read. The reader enforces a deadline counted from the start of each collection: what
arrived is kept, the cards not read in time are marked as timed out, and a child that overran is
killed and replaced; a child that died is replaced too.

One collection runs at a time, on the reader's own thread, which also starts every child: a child
asks the kernel to kill it when the thread that started it ends (``PR_SET_PDEATHSIG``), so that
thread must live as long as the reader, not as long as a request. Callers that ask for the same
collection while it is in flight share it; any other waits for it to end and then gets its own.

Children start by ``fork`` (the command line: a one-shot run pays for the interpreter once) or by
``spawn``, a fresh interpreter (the exporter: forking a process that serves on many threads is
unsafe, and it starts a child once, not per scrape).

Messages are tuples of plain values (str, int, float, bool, None, lists, dicts), framed by length
and encoded with ``marshal``: both ends run the same interpreter, and decoding imports nothing.

To the child:
    ("collect", seq, reads, select, last, skip, done, sample)   ``select``: selection terms or None;
                              ``last``: keys (``card_key``) of cards to read after the others;
                              ``skip``: positions not to touch; ``done``: positions to name only;
                              ``sample``: seconds between a first counter reading and the reads
    ("act", seq, verb, target, select)             see ``reading.Session.act``
    ("stop",)
From the child:
    ("ready", pid, simulated, load_error)   once, first; ``load_error``: the loader's reason when
                              the library could not be loaded (the child then answers every
                              request with that failure), else None
    ("fleet", seq, driver, disabled, errors, count)   the library-level reads; ``count`` None when
                              the cards could not be listed
    ("order", seq, positions)   the cards whose identity will be read, in that order
    ("ident", seq, position, index, bdf, uuid)   one card's identity (None where it failed)
    ("chosen", seq, chosen, unmatched)   the cards selected, in the order their values will be
                              read (but for those in ``done``); the selection terms that named none
    ("card", seq, position, index, bdf, uuid, values, errors, duration, sample)   ``sample``: the
                              first counter reading (None without one, or when it failed)
    ("done", seq, duration)
    ("acted", seq, errors, results, unmatched)
``errors`` map a read's name to ``(kind, message)``. The card a child is reading is the first of
those announced ("order", then "chosen") that it has not sent yet.
"""

from __future__ import annotations

import _thread
import marshal
import os
import select as _select
import sys
import time

from velmora_smi_tools.snapshot import (
    CARD_READ,
    NOT_LOADED,
    READS,
    TIMEOUT,
    WORKER_DIED,
    CardSnapshot,
    FleetSnapshot,
    ReadError,
    card_key,
    deadline_problem,
)  # fmt: skip

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing
    from collections.abc import Sequence
    from typing import Any

__all__ = ["Reader", "ActResult"]

_FRAME = 4  # bytes of a message's length, little-endian, before the message
_KILL_WAIT_S = 1.0  # how long to wait for a killed child to be gone before leaving it to be reaped later
_STOP_WAIT_S = 0.2  # how long a child told to stop has to end before it is killed
_SIGKILL = 9  # signal.SIGKILL, without importing signal (and enum) into the command


# The pipe ---------------------------------------------------------------------------------------


class _Channel:
    """One end of the pipes to or from a child: framed ``marshal`` messages."""

    def __init__(self, rfd: int, wfd: int) -> None:
        self.rfd, self.wfd = rfd, wfd
        self._buffer = bytearray()

    def send(self, message: tuple[Any, ...]) -> None:
        data = marshal.dumps(message)
        view = memoryview(len(data).to_bytes(_FRAME, "little") + data)
        while view:
            view = view[os.write(self.wfd, view) :]

    def _take(self) -> tuple[Any, ...] | None:
        buffer = self._buffer
        if len(buffer) < _FRAME:
            return None
        size = int.from_bytes(buffer[:_FRAME], "little")
        if len(buffer) < _FRAME + size:
            return None
        message = marshal.loads(buffer[_FRAME : _FRAME + size])
        del buffer[: _FRAME + size]
        return message  # type: ignore[no-any-return]

    def recv(self, deadline: float | None = None) -> tuple[Any, ...] | None:
        """The next message; None when none came before `deadline` (``time.monotonic()``; None:
        wait as long as it takes). Raises EOFError when the other end is gone."""
        poller = None
        while True:
            message = self._take()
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
            data = os.read(self.rfd, 1 << 20)
            if not data:
                raise EOFError("the reading process is gone")
            self._buffer += data

    def close(self) -> None:
        for fd in (self.rfd, self.wfd):
            try:
                os.close(fd)
            except OSError:
                pass


# The child ----------------------------------------------------------------------------------------


def _die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this process when the thread that started it ends (a child stuck in
    a native call never sees its pipe close); ends at once if the parent is already gone."""
    if sys.platform.startswith("linux"):
        import _ctypes  # the C calls alone: ctypes itself would cost a third of this process's start

        class Int(_ctypes._SimpleCData):  # type: ignore[type-arg]
            _type_ = "i"

        class Function(_ctypes.CFuncPtr):
            _flags_ = _ctypes.FUNCFLAG_CDECL
            _restype_ = Int

        pr_set_pdeathsig = 1
        try:
            this = _ctypes.dlopen(None, os.RTLD_NOW)  # type: ignore[arg-type]  # None: the process itself
            Function(_ctypes.dlsym(this, "prctl"))(pr_set_pdeathsig, _SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent:
        os._exit(0)


def _serve_unloaded(channel: _Channel, reason: str) -> None:
    """Answers every request with the failure to load the library."""
    errors = {"load": (NOT_LOADED, reason)}
    while True:
        request = channel.recv()
        assert request is not None
        if request[0] == "collect":
            channel.send(("fleet", request[1], None, None, errors, None))
            channel.send(("done", request[1], 0.0))
        elif request[0] == "act":
            channel.send(("acted", request[1], errors, [], []))
        else:
            return


def child_main(rfd: int, wfd: int, parent: int) -> None:
    """The child's life: loads the library, then answers requests until told to stop or the pipe
    closes. Never returns into the caller's code: the process ends here, quietly."""
    try:
        import _signal  # type: ignore[import-not-found]  # signal itself would import enum

        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)  # Ctrl-C is the parent's to handle
        _die_with_parent(parent)
        channel = _Channel(rfd, wfd)
        try:
            from velmora_smi_tools import reading
        except ImportError as error:
            channel.send(("ready", os.getpid(), None, str(error)))
            _serve_unloaded(channel, str(error))
            return
        import gc

        # Forked from the command, which runs without the collector: what the command made is
        # never garbage here, and the garbage of a request is collected after it is answered.
        collect_garbage = not gc.isenabled()
        if collect_garbage:
            gc.freeze()
        channel.send(reading.hello())
        session = reading.Session()
        while True:
            request = channel.recv()
            assert request is not None
            if request[0] == "collect":
                session.collect(channel.send, *request[1:])
            elif request[0] == "act":
                session.act(channel.send, *request[1:])
            else:
                return
            if collect_garbage:
                gc.collect(0)
    except BaseException:  # the parent is gone, or killed us: nothing to tell anyone
        pass
    finally:
        os._exit(0)


def _fork() -> int:
    """os.fork(), without the warning that Python 3.12 and later give when the process has other
    threads: the only other thread of the command, its main thread, waits for this one. Before
    3.12 there is no such warning, and the import of warnings would cost a one-shot run a
    twentieth of its time."""
    if sys.version_info < (3, 12):
        return os.fork()
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


class _Child:
    """A child process and the parent's end of its pipes."""

    def __init__(self, start: str) -> None:
        to_child, from_child = os.pipe(), os.pipe()
        parent = os.getpid()
        child_fds = (to_child[0], from_child[1])
        if start == "fork":
            pid = _fork()
            if pid == 0:
                os.close(to_child[1])
                os.close(from_child[0])
                child_main(*child_fds, parent)
        else:
            code = (f"import sys; sys.path[:] = {sys.path!r}; from velmora_smi_tools.reader import child_main; "
                    f"child_main({child_fds[0]}, {child_fds[1]}, {parent})")  # fmt: skip
            for fd in child_fds:
                os.set_inheritable(fd, True)
            try:
                pid = os.posix_spawn(sys.executable, [sys.executable, "-c", code], os.environ)
            except OSError:
                for fd in (*to_child, *from_child):
                    os.close(fd)
                raise
        for fd in child_fds:
            os.close(fd)
        self.pid = pid
        self.channel = _Channel(from_child[0], to_child[1])
        self.ready = False
        self.simulated: bool | None = None
        self.load_error: str | None = None
        self.reaped = False

    def recv(self, deadline: float | None) -> tuple[Any, ...] | None:
        """The next message but the start-up report, which is taken here; see ``_Channel.recv``."""
        while True:
            message = self.channel.recv(deadline)
            if message is None or message[0] != "ready":
                return message
            self.ready = True
            self.simulated, self.load_error = message[2], message[3]

    def wait_ready(self, deadline: float) -> bool:
        """Whether the start-up report came before `deadline`; raises EOFError if the child died."""
        while not self.ready:
            message = self.channel.recv(deadline)
            if message is None:
                return False
            if message[0] == "ready":
                self.ready = True
                self.simulated, self.load_error = message[2], message[3]
        return True

    def send(self, message: tuple[Any, ...]) -> None:
        """Raises EOFError when the child is gone."""
        try:
            self.channel.send(message)
        except OSError as error:  # BrokenPipeError, mostly
            raise EOFError(str(error)) from None

    def reap(self, wait: float) -> bool:
        """Whether the child is gone (and reaped), waiting up to `wait` seconds for it."""
        deadline = time.monotonic() + wait
        while not self.reaped:
            try:
                pid, _ = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                pid = self.pid
            if pid:
                self.reaped = True
            elif time.monotonic() >= deadline:
                break
            else:
                time.sleep(0.001)
        return self.reaped

    def kill(self) -> None:
        try:
            os.kill(self.pid, _SIGKILL)
        except ProcessLookupError:
            pass


# The parent -------------------------------------------------------------------------------------


class ActResult:
    """What the child reported of an action (see ``reading.Session.act``): ``errors``: read ->
    ``ReadError`` ("load", "init", "list", the verb); ``results``: ``(position, index, bdf,
    errors)`` per card acted on; ``unmatched``: selection terms that named no card."""

    def __init__(self, errors: dict[str, ReadError], results: list[tuple[int, int | None, str | None,
                 dict[str, ReadError]]], unmatched: list[str]) -> None:  # fmt: skip
        self.errors = errors
        self.results = results
        self.unmatched = unmatched


class _Flight:
    """One collection or action, asked for by one caller or shared by several."""

    def __init__(self, key: tuple[Any, ...]) -> None:
        self.key = key
        self.started = False
        self.done = False
        self.result: Any = None
        self.error: BaseException | None = None
        self._finished = _thread.allocate_lock()  # held until the flight is done
        self._finished.acquire()

    def finish(self) -> None:
        """Marks the flight done and lets its callers go; called once, with the reader's mutex held."""
        self.done = True
        self._finished.release()

    def wait(self) -> None:
        """Waits until the flight is done (Ctrl-C interrupts the wait)."""
        self._finished.acquire()
        self._finished.release()  # for the next caller waiting on it


def _errors(errors: dict[str, tuple[str, str]]) -> dict[str, ReadError]:
    return {read: ReadError(kind, message) for read, (kind, message) in errors.items()}


def _name_peers(read: list[CardSnapshot], known: dict[int, CardSnapshot]) -> None:
    """Names, in the per-peer values of the cards `read`, the peers that a later child could not
    name, as it left them alone, by the index an earlier child had read."""
    for card in read:
        for key in ("p2p", "link_types"):
            for entry in card.values.get(key, ()):
                peer = known.get(entry["position"])
                if entry["index"] is None and peer is not None:
                    entry["index"] = peer.index


class ReaderClosed(RuntimeError):
    """What a caller of a closed reader gets, or one whose collection the closing ended."""


class Reader:
    """Reads the cards in a child process, one collection at a time, each under a deadline of
    `timeout` seconds counted from its start. `start`: "fork" or "spawn" (see the module's
    docstring). `warm`: start a child at once, and a replacement as soon as one was killed, so
    that the next collection does not wait for it. Safe to call from any thread."""

    def __init__(self, timeout: float, *, start: str = "spawn", warm: bool = True) -> None:
        problem = deadline_problem(timeout)
        if problem is not None:
            raise ValueError(f"the deadline {problem}, not {timeout!r}")
        if start not in ("fork", "spawn"):
            raise ValueError(f"unknown start method {start!r}")
        self.timeout = timeout
        self.start_method = start
        self.warm = warm
        # Read by any thread, written by the reader's thread only.
        self.replaced = {TIMEOUT: 0, WORKER_DIED: 0}
        self.last: FleetSnapshot | None = None  # the last collection
        # The reader's thread's own.
        self._child: _Child | None = None
        self._seq = 0
        self._suspects: set[str] = set()
        self._gone: list[_Child] = []  # killed, not yet reaped
        self._collecting = False
        # Guarded by _mutex. The locks of the low-level thread module serve here, not the
        # threading module's, whose import alone would cost the command a seventh of its time.
        self._mutex = _thread.allocate_lock()
        self._flight: _Flight | None = None  # the flight in progress or next, or the last one
        self._closed = False
        # Released to wake the reader's thread, which alone acquires it; released only with
        # _mutex held and only while held, so never released twice.
        self._wake = _thread.allocate_lock()
        self._wake.acquire()
        self._stopped = _thread.allocate_lock()  # released when the reader's thread ends
        self._stopped.acquire()
        _thread.start_new_thread(self._serve, ())

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # The callers' side.

    def collect(self, reads: Sequence[str], select: Sequence[str] | None = None, *,
                resume: bool = False, sample: float = 0.0) -> FleetSnapshot:  # fmt: skip
        """Reads the library-level values and the cards (those that the selection terms `select`
        name: indexes, PCI addresses, UUIDs; every card without), making the `reads` of each
        (``snapshot.READS``; the identity is always read). Failures are recorded in the snapshot.
        With `resume`, a card that overran the deadline costs only that: its collection goes on
        in a new child, under a new deadline, without it; else the cards not read in time are
        marked as timed out. With `sample` (seconds) and ``counters`` among the reads, the child
        reads every chosen card's counters, waits `sample` seconds, then makes the reads: each
        card's first reading is its snapshot's ``sample``, from which and ``counters`` its
        utilization over the window follows. The window counts against the deadline. Raises
        ValueError for an unknown read name."""
        unknown = set(reads) - set(READS)
        if unknown:
            raise ValueError(f"unknown reads: {', '.join(sorted(unknown))}")
        if not 0 <= sample < self.timeout:
            raise ValueError(f"the sampling window must be at least 0 and shorter than the deadline, not {sample!r}")
        key = ("collect", tuple(reads), None if select is None else tuple(select), resume, sample)
        result: FleetSnapshot = self._share(key)
        return result

    def act(self, verb: str, target: str, select: Sequence[str] | None = None) -> ActResult:
        """Disables ("disable") or enables ("enable") the card at PCI address `target`, or sets
        ("governor") the profile `target` ("performance", "powersave") on the cards `select` names."""
        result: ActResult = self._share(("act", verb, target, None if select is None else tuple(select)))
        return result

    def status(self) -> dict[str, Any]:
        """The child's state ("starting", "idle", "collecting", "none"), its pid, and how many
        children were replaced, by reason."""
        child = self._child  # racy on purpose: a report, never acted upon
        state = "none" if child is None else "collecting" if self._collecting else "idle" if child.ready else "starting"
        return {"state": state, "pid": None if child is None else child.pid, "replaced": dict(self.replaced)}

    @property
    def pid(self) -> int | None:
        """Process id of the current child, None while there is none."""
        child = self._child
        return None if child is None else child.pid

    def close(self) -> None:
        """Stops the child (a collection still waiting on it ends as if it died) and the thread."""
        with self._mutex:
            self._closed = True
            self._wake_up()
        child = self._child
        if child is not None and self._collecting:  # the collection in flight ends as if it died
            child.kill()
        if self._stopped.acquire(timeout=2 * _KILL_WAIT_S):
            self._stopped.release()

    def _wake_up(self) -> None:
        """Wakes the reader's thread; called with _mutex held."""
        if self._wake.locked():
            self._wake.release()

    def _share(self, key: tuple[Any, ...]) -> Any:
        while True:
            with self._mutex:
                if self._closed:
                    raise ReaderClosed("the reader is closed")
                flight = self._flight
                ours = flight is not None and not flight.done and flight.key == key  # share the one in flight
                if flight is None or flight.done:
                    flight = self._flight = _Flight(key)
                    self._wake_up()
                    ours = True
            flight.wait()  # when it is another kind of flight, for it to end
            if ours:
                break
        if flight.error is not None:
            raise flight.error
        return flight.result

    # The reader's thread.

    def _serve(self) -> None:
        flight: _Flight | None = None
        warm = self.warm
        try:
            while True:
                if warm and self._child is None:
                    warm = self._warm_up()
                while True:
                    with self._mutex:
                        if self._closed:
                            return
                        flight = self._flight
                        if flight is not None and not flight.started:
                            flight.started = True
                            break
                    self._wake.acquire()
                try:
                    self._collecting = True
                    if flight.key[0] == "collect":
                        flight.result = self._collect(*flight.key[1:])
                        self.last = flight.result
                    else:
                        flight.result = self._act(*flight.key[1:])
                except BaseException as error:  # handed to the callers
                    flight.error = error
                finally:
                    self._collecting = False
                    with self._mutex:
                        flight.finish()
                warm = self.warm
        finally:
            with self._mutex:
                self._closed = True
                flight = self._flight
                if flight is not None and not flight.done:
                    flight.error = ReaderClosed("the reader is closed")
                    flight.finish()
            self._end_children()
            self._stopped.release()

    def _warm_up(self) -> bool:
        """Starts a child ahead of the next collection and takes its start-up report; whether to
        try again (not when it died at once)."""
        child = self._start_child()
        if child is None:
            return False
        try:
            child.wait_ready(time.monotonic() + self.timeout)
        except EOFError:
            self._end_child(WORKER_DIED)
            return False
        return True

    def _end_children(self) -> None:
        child = self._child
        if child is not None:
            self._child = None
            self._gone.append(child)
            try:
                child.send(("stop",))
                child.reap(_STOP_WAIT_S)
            except EOFError:
                pass
        for child in self._gone:
            if not child.reaped:
                child.kill()
                child.reap(_KILL_WAIT_S)
            child.channel.close()
        self._gone.clear()

    def _start_child(self) -> _Child | None:
        """A new child, and its start-up report when it comes within the deadline; None when no
        process could be started."""
        self._reap_gone()
        if self._closed:
            return None
        try:
            self._child = _Child(self.start_method)
        except OSError as error:
            print(f"velmora-smi: cannot start the reading process: {error}", file=sys.stderr)
            return None
        return self._child

    def _reap_gone(self) -> None:
        for child in list(self._gone):
            if child.reap(0):
                child.channel.close()
                self._gone.remove(child)

    def _end_child(self, reason: str) -> None:
        """Kills the child, which overran a deadline or died."""
        child = self._child
        assert child is not None
        child.kill()
        self.replaced[reason] += 1
        self._child = None
        if not child.reap(0.05):  # gone at once, unless stuck in the kernel: then reaped later
            self._gone.append(child)
        else:
            child.channel.close()

    def _live_child(self) -> _Child | None:
        child = self._child
        if child is not None and child.reap(0):  # it died between collections
            self._end_child(WORKER_DIED)
            child = None
        return child if child is not None else self._start_child()

    def _unfinished_message(self, outcome: str) -> str:
        if outcome == TIMEOUT:
            return f"timed out (deadline {self.timeout:g} s)"
        return "the reading process died"

    def _collect(self, reads: tuple[str, ...], select: tuple[str, ...] | None, resume: bool,
                 sample: float = 0.0) -> FleetSnapshot:  # fmt: skip
        started = time.monotonic()
        fleet = FleetSnapshot(taken_at=time.time())
        cards: dict[int, CardSnapshot] = {}  # read, or only named on the way
        stuck: dict[int, str] = {}  # cards left behind by a child that overran or died, and why
        chosen: list[int] | None = None
        deadline = started + self.timeout
        while True:
            done = [p for p, card in cards.items() if card.values or card.errors]
            outcome, at, chosen = self._pass(fleet, cards, reads, select, sorted(stuck), done, deadline, chosen,
                                             sample)  # fmt: skip
            if outcome == "complete":
                break
            fleet.outcome = outcome
            if fleet.count is None and "list" not in fleet.errors:
                # The child never reported the library-level reads: the listing is not known.
                fleet.errors["list"] = ReadError(outcome, self._unfinished_message(outcome))
            if at is None:
                break
            stuck[at] = outcome
            if outcome == TIMEOUT:  # the next collections read it after the others
                self._suspects.add(card_key(at, None))
                self._suspects.add(card_key(at, cards[at].bdf if at in cards else None))
            unread = [p for p in (chosen if chosen is not None else range(fleet.count or 0))
                      if p not in stuck and not (p in cards and (cards[p].values or cards[p].errors))]  # fmt: skip
            if not (resume and unread):
                break
            deadline = time.monotonic() + self.timeout
        if fleet.count is not None:
            if chosen is None:  # stopped before the cards were chosen
                chosen = list(range(fleet.count)) if select is None else sorted(stuck)
            for position in chosen:
                card = cards.setdefault(position, CardSnapshot(position))
                if not (card.values or card.errors):
                    reason = stuck.get(position, fleet.outcome if fleet.outcome != "complete" else WORKER_DIED)
                    card.errors = {CARD_READ: ReadError(reason, self._unfinished_message(reason))}
            fleet.cards = [cards[p] for p in sorted(chosen)]
            if stuck:
                _name_peers(fleet.cards, cards)
        fleet.duration_s = time.monotonic() - started
        return fleet

    def _pass(self, fleet: FleetSnapshot, cards: dict[int, CardSnapshot], reads: tuple[str, ...],
              select: tuple[str, ...] | None, skip: list[int], done: list[int], deadline: float,
              chosen: list[int] | None, sample: float = 0.0) -> tuple[str, int | None, list[int] | None]:  # fmt: skip
        """One child's part of a collection: what it sent goes into `fleet` and `cards`. `skip`:
        cards not to touch; `done`: cards already read, to name only. Returns the outcome, the
        position of the card the child was reading when it overran or died (None if none), and
        the positions of the chosen cards, once known."""
        child = self._live_child()
        if child is None:
            return WORKER_DIED, None, chosen
        self._seq += 1
        seq = self._seq
        queue: list[int] = []  # the cards announced and not sent yet: the first is being read
        try:
            child.send(("collect", seq, list(reads), None if select is None else list(select),
                        sorted(self._suspects), skip, done, sample))  # fmt: skip
            while True:
                message = child.recv(deadline)
                if message is None:
                    self._end_child(TIMEOUT)
                    return TIMEOUT, queue[0] if queue else None, chosen
                kind = message[0]
                if message[1] != seq:
                    continue
                if kind == "ident":
                    position, index, bdf, uuid = message[2:]
                    if position not in cards:
                        cards[position] = CardSnapshot(position, index, bdf, uuid)
                    queue.remove(position)
                elif kind == "card":
                    position, index, bdf, uuid, values, errors, duration, first = message[2:]
                    cards[position] = CardSnapshot(position, index, bdf, uuid, values, _errors(errors), duration,
                                                   first)  # fmt: skip
                    self._suspects.discard(card_key(position, None))
                    self._suspects.discard(card_key(position, bdf))
                    queue.remove(position)
                elif kind == "order":
                    queue = list(message[2])
                elif kind == "chosen":
                    order, unmatched = message[2:]
                    queue = [p for p in order if p not in done]
                    if chosen is None:
                        fleet.unmatched = unmatched
                        # A card left behind before it was named may be one a term names.
                        chosen = order + [p for p in skip if select is None or unmatched]
                elif kind == "fleet":
                    fleet.simulated = child.simulated
                    fleet.driver, fleet.disabled, errors, fleet.count = message[2:]
                    fleet.errors.update(_errors(errors))
                elif kind == "done":
                    return "complete", None, chosen
        except EOFError:
            self._end_child(WORKER_DIED)
            return WORKER_DIED, queue[0] if queue else None, chosen

    def _act(self, verb: str, target: str, select: tuple[str, ...] | None) -> ActResult:
        deadline = time.monotonic() + self.timeout
        child = self._live_child()
        outcome = WORKER_DIED
        if child is not None:
            self._seq += 1
            try:
                child.send(("act", self._seq, verb, target, None if select is None else list(select)))
                while True:
                    message = child.recv(deadline)
                    if message is None:
                        self._end_child(TIMEOUT)
                        outcome = TIMEOUT
                        break
                    if message[0] == "acted" and message[1] == self._seq:
                        errors, results, unmatched = message[2:]
                        return ActResult(_errors(errors), [(p, i, b, _errors(e)) for p, i, b, e in results], unmatched)
            except EOFError:
                self._end_child(WORKER_DIED)
        return ActResult({verb: ReadError(outcome, self._unfinished_message(outcome))}, [], [])
