#!/usr/bin/python3
"""An SFTP version 3 server on standard input and output, run by a real sshd
as its "sftp" subsystem, for what no real server does on demand.

It serves the file system like sftp-server (enough for the drive's requests),
and the last component of a path picks a scripted behaviour:

  withhold*     the request is never answered
  late-MS*      the answer comes MS milliseconds later
  after*        answered only once every late answer has gone out
  hold-*        held, with every other held request, until no request has come
                for a quiet second; then all are answered (hold-dir* is a
                folder: STAT says so and OPENDIR gives a handle)
  holdio-*      answered at once; reads and writes on a handle opened on it
                are held as hold-* requests are (reads answer zeros)
  quietclose-*  answered at once, but the CLOSE of a handle opened on it is
                never answered
  .held-max     ATTRS whose size is the most requests held at once so far
  .requests     ATTRS whose size is the requests received since the last
                .requests (not counting itself)
  die           the server exits at once
  names-N       a directory whose first READDIR answers N names in one reply
  odd-names     a directory whose READDIR answers ODD_NAMES: names a drive
                can carry, and names it cannot (too long, a NUL, a separator,
                not UTF-8)
  two-names     REALPATH answers two names

Options: --version N (the version VERSION names), --bad-version (VERSION
with another type byte), --extended (every attribute record carries
extended pairs), --short-reads N (READ answers at most N bytes),
--limits READ,WRITE (VERSION offers limits@openssh.com, which tells these
most bytes of one READ and one WRITE; a READ or WRITE beyond them fails),
--pid-file PATH.
"""

import argparse
import heapq
import os
import select
import stat
import struct
import sys
import time

FXP = dict(INIT=1, VERSION=2, OPEN=3, CLOSE=4, READ=5, WRITE=6, LSTAT=7, FSTAT=8, SETSTAT=9, FSETSTAT=10,
           OPENDIR=11, READDIR=12, REMOVE=13, MKDIR=14, RMDIR=15, REALPATH=16, STAT=17, RENAME=18,
           STATUS=101, HANDLE=102, DATA=103, NAME=104, ATTRS=105, EXTENDED=200, EXTENDED_REPLY=201)
OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, FAILURE, BAD_MESSAGE, OP_UNSUPPORTED = 0, 1, 2, 3, 4, 5, 8
QUIET_SECONDS = 1.0
# Names a listing of "odd-names" answers: the first four can be carried, the
# others cannot.
ODD_NAMES = [b"L" * 133, b"L" * 200, "\u00e9".encode() * 127, b"ok", b"N" * 256, b"N" * 260, b"N" * 261,
             b"N" * 300, b"nul\x00name", b"back\\slash", b"sl/ash", b"bad\xffutf8"]


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        v = struct.unpack(">I", self.data[self.at:self.at + 4])[0]
        self.at += 4
        return v

    def u64(self):
        v = struct.unpack(">Q", self.data[self.at:self.at + 8])[0]
        self.at += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.at:self.at + n]
        self.at += n
        return v

    def attrs(self):
        flags = self.u32()
        a = {}
        if flags & 1:
            a["size"] = self.u64()
        if flags & 2:
            a["uid"], a["gid"] = self.u32(), self.u32()
        if flags & 4:
            a["permissions"] = self.u32()
        if flags & 8:
            a["atime"], a["mtime"] = self.u32(), self.u32()
        if flags & 0x80000000:
            for _ in range(self.u32()):
                self.string()
                self.string()
        return a


class Server:
    def __init__(self, options):
        self.options = options
        self.handles = {}
        self.next_handle = 0
        self.held = []
        self.max_held = 0
        self.requests = 0
        self.last_arrival = time.monotonic()
        self.delayed = []
        self.after = []
        self.sequence = 0

    # ---- replies ----

    def encode_attrs(self, st):
        flags = 0x1 | 0x2 | 0x4 | 0x8
        body = struct.pack(">Q", st.st_size) + u32(st.st_uid) + u32(st.st_gid) + u32(st.st_mode)
        body += u32(int(st.st_atime)) + u32(int(st.st_mtime))
        if self.options.extended:
            flags |= 0x80000000
            pairs = [(b"mime@example.org", b"text/plain"), (b"empty@example.org", b""), (b"x" * 70, b"y" * 300)]
            body += u32(len(pairs)) + b"".join(string(n) + string(v) for n, v in pairs)
        return u32(flags) + body

    def plain_attrs(self, size):
        flags = 0x1 | (0x80000000 if self.options.extended else 0)
        body = struct.pack(">Q", size)
        if self.options.extended:
            body += u32(1) + string("note@example.org") + string("scripted")
        return u32(flags) + body

    @staticmethod
    def packet(kind, rid, body):
        message = bytes([kind]) + u32(rid) + body
        return u32(len(message)) + message

    def status(self, rid, code, text=""):
        return self.packet(FXP["STATUS"], rid, u32(code) + string(text) + string(""))

    def errno_status(self, rid, error):
        code = {2: NO_SUCH_FILE, 20: NO_SUCH_FILE, 13: PERMISSION_DENIED, 1: PERMISSION_DENIED}.get(error.errno,
                                                                                                   FAILURE)
        return self.status(rid, code, error.strerror or "")

    def name(self, rid, entries):
        body = u32(len(entries))
        for file_name, attrs in entries:
            body += string(file_name) + string(file_name) + attrs
        return self.packet(FXP["NAME"], rid, body)

    # ---- scripted behaviour ----

    def script(self, path):
        """What the last component of a path asks for, or None."""
        leaf = os.path.basename(path.rstrip(b"/")).decode(errors="replace")
        for prefix in ("withhold", "late-", "after", "holdio-", "hold-", "quietclose-", ".held-max", ".requests",
                       "die", "two-names"):
            if leaf.startswith(prefix):
                return prefix, leaf
        return None

    def scripted(self, rid, kind, path):
        """A reply decision for a scripted path: (action, reply)."""
        found = self.script(path)
        if not found:
            return None
        prefix, leaf = found
        if prefix == "die":
            sys.exit(0)
        if prefix == "withhold":
            return ("withhold", None)
        if prefix == ".requests":
            reply = self.packet(FXP["ATTRS"], rid, self.plain_attrs(self.requests - 1))
            self.requests = 0
            return ("now", reply)
        if prefix == ".held-max":
            reply = self.packet(FXP["ATTRS"], rid, self.plain_attrs(self.max_held))
            self.max_held = 0
            return ("now", reply)
        if prefix == "two-names" and kind == FXP["REALPATH"]:
            entries = [(b"/first/of/two", self.plain_attrs(1)), (b"/second/of/two", self.plain_attrs(2))]
            return ("now", self.name(rid, entries))
        folder = leaf.startswith("hold-dir")
        if kind in (FXP["STAT"], FXP["LSTAT"]) and folder:
            reply = self.packet(FXP["ATTRS"], rid, u32(0x4) + u32(0o40755))
        elif kind in (FXP["STAT"], FXP["LSTAT"]):
            reply = self.packet(FXP["ATTRS"], rid, self.plain_attrs(len(leaf)))
        elif kind == FXP["OPEN"] or (kind == FXP["OPENDIR"] and folder):
            handle = b"scripted:%d" % self.next_handle
            self.next_handle += 1
            self.handles[handle] = ("scripted", path)
            reply = self.packet(FXP["HANDLE"], rid, string(handle))
        else:
            reply = self.status(rid, OK)
        if prefix == "late-":
            milliseconds = int("".join(c for c in leaf[5:] if c.isdigit()) or "0")
            return ("late", (milliseconds, reply))
        if prefix == "after":
            return ("after", reply)
        if prefix == "hold-":
            return ("hold", reply)
        return ("now", reply)

    # ---- requests ----

    def handle_request(self, kind, rid, r):
        if kind in (FXP["STAT"], FXP["LSTAT"], FXP["OPENDIR"], FXP["REALPATH"], FXP["REMOVE"], FXP["RMDIR"],
                    FXP["MKDIR"], FXP["OPEN"], FXP["SETSTAT"]):
            path = r.string()
            decided = self.scripted(rid, kind, path)
            if decided:
                return decided
            return ("now", self.filesystem(kind, rid, path, r))
        if kind in (FXP["READ"], FXP["WRITE"], FXP["CLOSE"], FXP["FSTAT"], FXP["FSETSTAT"], FXP["READDIR"]):
            handle = r.string()
            entry = self.handles.get(handle)
            if entry is None:
                return ("now", self.status(rid, FAILURE, "bad handle"))
            if entry[0] == "scripted":
                if kind == FXP["READ"]:
                    r.u64()
                    reply = self.packet(FXP["DATA"], rid, string(b"\0" * r.u32()))
                elif kind == FXP["CLOSE"]:
                    del self.handles[handle]
                    reply = self.status(rid, OK)
                else:
                    reply = self.status(rid, OK)
                hold = self.script(entry[1])
                if hold and hold[0] == "quietclose-" and kind == FXP["CLOSE"]:
                    return ("withhold", None)
                return ("hold", reply) if hold and hold[0] == "holdio-" and kind != FXP["CLOSE"] else ("now", reply)
            return ("now", self.with_handle(kind, rid, handle, entry, r))
        if kind == FXP["EXTENDED"] and self.options.limits and r.string() == b"limits@openssh.com":
            most_read, most_write = self.options.limits
            body = struct.pack(">QQQQ", most_write + 1024, most_read, most_write, 0)
            return ("now", self.packet(FXP["EXTENDED_REPLY"], rid, body))
        if kind == FXP["RENAME"]:
            old, new = r.string(), r.string()
            try:
                if os.path.lexists(new):
                    return ("now", self.status(rid, FAILURE, "exists"))
                os.rename(old, new)
                return ("now", self.status(rid, OK))
            except OSError as e:
                return ("now", self.errno_status(rid, e))
        return ("now", self.status(rid, OP_UNSUPPORTED))

    def filesystem(self, kind, rid, path, r):
        try:
            if kind == FXP["STAT"]:
                return self.packet(FXP["ATTRS"], rid, self.encode_attrs(os.stat(path)))
            if kind == FXP["LSTAT"]:
                return self.packet(FXP["ATTRS"], rid, self.encode_attrs(os.lstat(path)))
            if kind == FXP["REALPATH"]:
                resolved = os.path.realpath(path or b".")
                return self.name(rid, [(resolved, self.plain_attrs(0))])
            if kind == FXP["OPENDIR"]:
                leaf = os.path.basename(path.rstrip(b"/")).decode(errors="replace")
                if leaf.startswith("names-"):
                    count = int(leaf[6:])
                    names = [("n%03d" % i).encode() for i in range(count)]
                    listing = [names, None, True]
                elif leaf == "odd-names":
                    listing = [list(ODD_NAMES), None, True]
                else:
                    listing = [[b".", b".."] + sorted(os.listdir(path)), None, False]
                    os.stat(path)
                handle = b"dir:%d" % self.next_handle
                self.next_handle += 1
                self.handles[handle] = ("dir", path, listing)
                return self.packet(FXP["HANDLE"], rid, string(handle))
            if kind == FXP["OPEN"]:
                pflags = r.u32()
                r.attrs()
                flags = {1: os.O_RDONLY, 2: os.O_WRONLY, 3: os.O_RDWR}.get(pflags & 3, os.O_RDONLY)
                if pflags & 0x08:
                    flags |= os.O_CREAT
                if pflags & 0x10:
                    flags |= os.O_TRUNC
                if pflags & 0x20:
                    flags |= os.O_EXCL
                fd = os.open(path, flags, 0o644)
                handle = b"file:%d" % self.next_handle
                self.next_handle += 1
                self.handles[handle] = ("file", path, fd)
                return self.packet(FXP["HANDLE"], rid, string(handle))
            if kind == FXP["REMOVE"]:
                os.unlink(path)
            elif kind == FXP["RMDIR"]:
                os.rmdir(path)
            elif kind == FXP["MKDIR"]:
                os.mkdir(path)
            return self.status(rid, OK)
        except OSError as e:
            return self.errno_status(rid, e)

    def with_handle(self, kind, rid, handle, entry, r):
        try:
            if kind == FXP["CLOSE"]:
                del self.handles[handle]
                if entry[0] == "file":
                    os.close(entry[2])
                return self.status(rid, OK)
            if kind == FXP["READDIR"]:
                if entry[0] != "dir":
                    return self.status(rid, FAILURE)
                names, _, synthetic = entry[2]
                if not names:
                    return self.status(rid, EOF, "End of file")
                if synthetic:
                    batch, entry[2][0] = names, []
                    return self.name(rid, [(n, self.plain_attrs(i)) for i, n in enumerate(batch)])
                batch, entry[2][0] = names[:50], names[50:]
                return self.name(rid, [(n, self.encode_attrs(os.lstat(os.path.join(entry[1], n)))) for n in batch])
            if entry[0] != "file":
                return self.status(rid, FAILURE)
            fd = entry[2]
            if kind == FXP["READ"]:
                offset, length = r.u64(), r.u32()
                if self.options.limits and length > self.options.limits[0]:
                    return self.status(rid, FAILURE, "read beyond the limit")
                if self.options.short_reads:
                    length = min(length, self.options.short_reads)
                data = os.pread(fd, length, offset)
                if not data and length:
                    return self.status(rid, EOF, "End of file")
                return self.packet(FXP["DATA"], rid, string(data))
            if kind == FXP["WRITE"]:
                offset = r.u64()
                data = r.string()
                if self.options.limits and len(data) > self.options.limits[1]:
                    return self.status(rid, FAILURE, "write beyond the limit")
                os.pwrite(fd, data, offset)
                return self.status(rid, OK)
            if kind == FXP["FSTAT"]:
                return self.packet(FXP["ATTRS"], rid, self.encode_attrs(os.fstat(fd)))
            return self.status(rid, OK)
        except OSError as e:
            return self.errno_status(rid, e)

    # ---- the loop ----

    def write(self, data):
        view = memoryview(data)
        while view:
            written = os.write(1, view)
            view = view[written:]

    def dispatch(self, message):
        kind = message[0]
        if kind == FXP["INIT"]:
            version = self.options.version
            kind_byte = 99 if self.options.bad_version else FXP["VERSION"]
            body = bytes([kind_byte]) + u32(version) + string("scripted@example.org") + string("1")
            if self.options.limits:
                body += string("limits@openssh.com") + string("1")
            self.write(u32(len(body)) + body)
            return
        rid = struct.unpack(">I", message[1:5])[0]
        self.requests += 1
        action, reply = self.handle_request(kind, rid, Reader(message[5:]))
        now = time.monotonic()
        if action == "now":
            self.write(reply)
        elif action == "late":
            milliseconds, packet = reply
            self.sequence += 1
            heapq.heappush(self.delayed, (now + milliseconds / 1000.0, self.sequence, packet))
        elif action == "after":
            if self.delayed:
                self.after.append(reply)
            else:
                self.write(reply)
        elif action == "hold":
            self.held.append(reply)
            self.max_held = max(self.max_held, len(self.held))

    def flush_timed(self):
        now = time.monotonic()
        while self.delayed and self.delayed[0][0] <= now:
            self.write(heapq.heappop(self.delayed)[2])
        if not self.delayed and self.after:
            for packet in self.after:
                self.write(packet)
            self.after = []
        if self.held and now - self.last_arrival >= QUIET_SECONDS:
            for packet in self.held:
                self.write(packet)
            self.held = []

    def next_timeout(self):
        deadlines = []
        if self.delayed:
            deadlines.append(self.delayed[0][0])
        if self.held:
            deadlines.append(self.last_arrival + QUIET_SECONDS)
        if not deadlines:
            return None
        return max(0.0, min(deadlines) - time.monotonic())

    def run(self):
        pending = b""
        while True:
            ready, _, _ = select.select([0], [], [], self.next_timeout())
            if ready:
                data = os.read(0, 1 << 20)
                if not data:
                    return
                pending += data
                self.last_arrival = time.monotonic()
                while len(pending) >= 4:
                    length = struct.unpack(">I", pending[:4])[0]
                    if len(pending) < 4 + length:
                        break
                    message, pending = pending[4:4 + length], pending[4 + length:]
                    self.dispatch(message)
            self.flush_timed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", type=int, default=3)
    parser.add_argument("--bad-version", action="store_true")
    parser.add_argument("--extended", action="store_true")
    parser.add_argument("--short-reads", type=int, default=0)
    parser.add_argument("--limits", type=lambda text: tuple(int(n) for n in text.split(",")))
    parser.add_argument("--pid-file")
    options = parser.parse_args()
    if options.pid_file:
        with open(options.pid_file, "w") as f:
            f.write(str(os.getpid()))
    Server(options).run()


if __name__ == "__main__":
    main()
