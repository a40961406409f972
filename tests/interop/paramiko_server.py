#!/usr/bin/python3
"""A Paramiko SSH server on 127.0.0.1 for the transport interop tests.

Binds a free port and prints it as the first line of standard output, then
serves a bounded number of connections one after the other and exits. Every
connection logs in with the methods given, accepts one "session" channel
with the "sftp" subsystem and echoes all channel data back until the client
closes the channel. What the server saw is printed to standard output, one
"key value" line each, for the test to check; the log goes to standard error.

With --sftp-root the "sftp" subsystem is Paramiko's own SFTP server over
that folder instead of the echo (with --rekey-every the server starts a
key exchange every so many milliseconds while the session lasts), and each
--scenario adds a hostile behaviour (entries of the root folder that exist only on this server):

  zero-data       "zero-data", 100000 bytes by its size, whose every READ
                  is answered with a DATA of no bytes
  absurd-size     "absurd-size", a file of 2^64 - 1 bytes
  long-names      files whose names are 134, 200 and 255 bytes long
                  ("L" repeated), and one of 127 "\u00e9" (254 bytes)
  nul-name        "nul\0name", a name with an embedded NUL
  backslash-name  "back\\slash", a name with a backslash
  short-reads     "short-reads", 3 MiB and 4321 bytes, whose every READ is
                  answered with about a third of the bytes asked for

Secrets come from the environment, never from the command line:
  PARAMIKO_SERVER_PASSWORD  the password that "password" accepts
  PARAMIKO_SERVER_ANSWERS   the keyboard-interactive answers, one a line
"""

import argparse
import base64
import logging
import os
import signal
import socket
import sys
import threading
import time

import paramiko
from paramiko.sftp import CMD_DATA, CMD_READ
from paramiko.common import MSG_REQUEST_FAILURE, MSG_REQUEST_SUCCESS, cMSG_GLOBAL_REQUEST
from paramiko.message import Message

log = logging.getLogger("paramiko_server")


report_lock = threading.Lock()


def report(key, value):
    # Both the transport's thread and the main one report: one whole line
    # at a time.
    with report_lock:
        sys.stdout.write("{} {}\n".format(key, value))
        sys.stdout.flush()


def parse_arguments():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--kex", default="diffie-hellman-group1-sha1")
    p.add_argument("--host-key", choices=("rsa", "dss"), default="rsa")
    p.add_argument("--ciphers", default="aes128-cbc,3des-cbc")
    p.add_argument("--macs", default="hmac-sha1,hmac-md5")
    p.add_argument("--compression", default="none", help='e.g. "zlib"')
    p.add_argument("--banner", default="")
    p.add_argument("--auth", default="password", help="password,keyboard-interactive,publickey")
    p.add_argument("--user", default="quillmere-test")
    p.add_argument("--authorized-key", help="an OpenSSH public key file that publickey accepts")
    p.add_argument("--kbd-notice", nargs=2, metavar=("NAME", "INSTRUCTION"),
                   help="first send a keyboard-interactive request without prompts")
    p.add_argument("--kbd-prompt", action="append", default=[], help="a keyboard-interactive prompt")
    p.add_argument("--global-request", help="send this GLOBAL_REQUEST in the middle of the echo")
    p.add_argument("--global-want-reply", action="store_true")
    p.add_argument("--global-after", type=int, default=65536, help="echoed bytes before the request")
    p.add_argument("--rekey-after", type=int, default=0,
                   help="start a key exchange once this many bytes were echoed")
    p.add_argument("--sftp-root", help="serve SFTP over this folder instead of echoing")
    p.add_argument("--rekey-every", type=int, default=0,
                   help="with --sftp-root: start a key exchange every this many milliseconds")
    p.add_argument("--scenario", action="append", default=[], choices=sorted(SCENARIOS),
                   help="a hostile behaviour of the SFTP server (repeatable)")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--time-limit", type=int, default=60, help="seconds until the server gives up")
    p.add_argument("-v", "--verbose", action="store_true", help="Paramiko's debug log")
    return p.parse_args()


# The root folder's entries that only this server has, by scenario: name
# (bytes) and size.
SCENARIOS = {
    "zero-data": [(b"zero-data", 100000)],
    "absurd-size": [(b"absurd-size", 2 ** 64 - 1)],
    "long-names": [(b"L" * n, n) for n in (134, 200, 255)] + [(("\u00e9" * 127).encode(), 254)],
    "nul-name": [(b"nul\0name", 8)],
    "backslash-name": [(b"back\\slash", 10)],
    "short-reads": [(b"short-reads", 3 * 1048576 + 4321)],
}


class VirtualFile(paramiko.SFTPHandle):
    """An open entry of a scenario: reads give its name, repeated, up to its
    size (zero-data's are answered by HostileSftpServer)."""

    def __init__(self, name, size):
        super().__init__()
        self.name, self.size = name, size

    def read(self, offset, length):
        if self.name == b"short-reads":
            length = max(1, length // 3)
        end = min(self.size, offset + length, 1 << 30)
        if offset >= end:
            return b""
        pattern = self.name * (1 + (end - offset) // max(1, len(self.name)) + 1)
        start = offset % max(1, len(self.name))
        return pattern[start:start + end - offset]

    def stat(self):
        return virtual_attributes(self.name, self.size)


class RealFile(paramiko.SFTPHandle):
    def __init__(self, f, flags):
        super().__init__(flags)
        self.readfile = self.writefile = f
        self.file = f

    def stat(self):
        return paramiko.SFTPAttributes.from_stat(os.fstat(self.file.fileno()))

    def chattr(self, attributes):
        return apply_attributes(self.file.fileno(), attributes)


def virtual_attributes(name, size):
    a = paramiko.SFTPAttributes()
    a.filename = name.decode("utf-8", "surrogateescape")
    a.st_size, a.st_mode, a.st_uid, a.st_gid = size, 0o100644, os.getuid(), os.getgid()
    a.st_atime = a.st_mtime = 1700000000
    return a


def apply_attributes(target, attributes):
    try:
        if attributes.st_size is not None:
            os.truncate(target, attributes.st_size)
        if attributes.st_atime is not None:
            os.utime(target, (attributes.st_atime, attributes.st_mtime))
    except OSError as e:
        return paramiko.SFTPServer.convert_errno(e.errno)
    return paramiko.SFTP_OK


class HostileSftpInterface(paramiko.SFTPServerInterface):
    """Paramiko's SFTP server over a folder, plus the scenario entries."""

    def __init__(self, server, root, scenarios):
        super().__init__(server)
        self.root = root
        self.virtual = {name: size for s in scenarios for name, size in SCENARIOS[s]}

    def _virtual(self, path):
        name = path.encode("utf-8", "surrogateescape").lstrip(b"/")
        return name if name in self.virtual else None

    def _local(self, path):
        return os.path.join(self.root, self.canonicalize(path).lstrip("/"))

    def _error(self, e):
        return paramiko.SFTPServer.convert_errno(e.errno)

    def canonicalize(self, path):
        # normpath keeps two leading slashes: one is made sure of first.
        return os.path.normpath("/" + path.lstrip("/"))

    def list_folder(self, path):
        try:
            entries = []
            local = self._local(path)
            for name in os.listdir(local):
                a = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(local, name)))
                a.filename = name
                entries.append(a)
            if self.canonicalize(path) == "/":
                entries += [virtual_attributes(n, size) for n, size in self.virtual.items()]
            return entries
        except OSError as e:
            return self._error(e)

    def stat(self, path):
        name = self._virtual(path)
        if name is not None:
            return virtual_attributes(name, self.virtual[name])
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(self._local(path)))
        except OSError as e:
            return self._error(e)

    lstat = stat

    def open(self, path, flags, attr):
        name = self._virtual(path)
        if name is not None:
            return VirtualFile(name, self.virtual[name])
        try:
            fd = os.open(self._local(path), flags, 0o644)
            mode = "r+b" if flags & (os.O_WRONLY | os.O_RDWR) else "rb"
            if flags & os.O_APPEND:
                mode = "a+b"
            return RealFile(os.fdopen(fd, mode), flags)
        except OSError as e:
            return self._error(e)

    def remove(self, path):
        try:
            os.remove(self._local(path))
        except OSError as e:
            return self._error(e)
        return paramiko.SFTP_OK

    def rename(self, old, new):
        try:
            if os.path.exists(self._local(new)):
                return paramiko.SFTP_FAILURE
            os.rename(self._local(old), self._local(new))
        except OSError as e:
            return self._error(e)
        return paramiko.SFTP_OK

    def mkdir(self, path, attr):
        try:
            os.mkdir(self._local(path))
        except OSError as e:
            return self._error(e)
        return paramiko.SFTP_OK

    def rmdir(self, path):
        try:
            os.rmdir(self._local(path))
        except OSError as e:
            return self._error(e)
        return paramiko.SFTP_OK

    def chattr(self, path, attr):
        return apply_attributes(self._local(path), attr)


class HostileSftpServer(paramiko.SFTPServer):
    """Answers READ of zero-data with a DATA of no bytes, as no sane server
    does before the end of a file."""

    def _process(self, t, request_number, msg):
        if t == CMD_READ:
            at = msg.packet.tell()
            handle = msg.get_binary()
            msg.packet.seek(at)
            f = self.file_table.get(handle)
            if isinstance(f, VirtualFile) and f.name == b"zero-data":
                self._response(request_number, CMD_DATA, b"")
                return
        super()._process(t, request_number, msg)


def split_list(text):
    return tuple(name for name in text.split(",") if name)


class EchoServer(paramiko.ServerInterface):
    """Authentication and channel decisions for one connection."""

    def __init__(self, args):
        self.args = args
        self.methods = split_list(args.auth)
        self.password = os.environ.get("PARAMIKO_SERVER_PASSWORD", "")
        self.answers = os.environ.get("PARAMIKO_SERVER_ANSWERS", "").split("\n")
        self.key_blob = None
        if args.authorized_key:
            with open(args.authorized_key) as f:
                self.key_blob = base64.b64decode(f.read().split()[1])
        self.subsystem = threading.Event()
        self.notice_pending = False

    def get_allowed_auths(self, username):
        return self.args.auth

    def get_banner(self):
        return (self.args.banner or None, "en")

    def _result(self, method, ok):
        report("auth", "{} {}".format(method, "ok" if ok else "failed"))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        ok = "password" in self.methods and username == self.args.user and password == self.password
        return self._result("password", ok)

    def check_auth_publickey(self, username, key):
        # Paramiko asks this for the query and again before it checks the
        # signature of the signed request.
        ok = (
            "publickey" in self.methods
            and username == self.args.user
            and self.key_blob is not None
            and key.asbytes() == self.key_blob
        )
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def _prompts(self):
        return paramiko.InteractiveQuery("", "", *[(p, False) for p in self.args.kbd_prompt])

    def check_auth_interactive(self, username, submethods):
        if "keyboard-interactive" not in self.methods or username != self.args.user:
            return paramiko.AUTH_FAILED
        if self.args.kbd_notice:
            self.notice_pending = True
            return paramiko.InteractiveQuery(*self.args.kbd_notice)
        return self._prompts()

    def check_auth_interactive_response(self, responses):
        if self.notice_pending:
            self.notice_pending = False
            report("notice-responses", len(responses))
            if responses:
                return self._result("keyboard-interactive", False)
            return self._prompts()
        expected = self.answers[: len(self.args.kbd_prompt)]
        return self._result("keyboard-interactive", list(responses) == expected)

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_subsystem_request(self, channel, name):
        report("subsystem", name)
        if name != "sftp":
            return False
        # With a subsystem handler (SFTP mode) Paramiko starts it.
        if self.args.sftp_root and not super().check_channel_subsystem_request(channel, name):
            return False
        self.subsystem.set()
        return True


class CountingTransport(paramiko.Transport):
    """Counts the replies the client sends to our global requests."""

    def _count_success(self, m):
        self.replies["success"] += 1
        return paramiko.Transport._parse_request_success(self, m)

    def _count_failure(self, m):
        self.replies["failure"] += 1
        return paramiko.Transport._parse_request_failure(self, m)

    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_REQUEST_SUCCESS] = _count_success
    _handler_table[MSG_REQUEST_FAILURE] = _count_failure

    def __init__(self, sock):
        super().__init__(sock)
        self.replies = {"success": 0, "failure": 0}


def send_global_request(transport, kind, want_reply):
    m = Message()
    m.add_byte(cMSG_GLOBAL_REQUEST)
    m.add_string(kind)
    m.add_boolean(want_reply)
    transport._send_user_message(m)
    report("global-request", "{} want-reply={}".format(kind, int(want_reply)))


def serve(connection, host_key, args, deadline):
    transport = CountingTransport(connection)
    options = transport.get_security_options()
    options.kex = split_list(args.kex)
    options.ciphers = split_list(args.ciphers)
    options.digests = split_list(args.macs)
    options.compression = split_list(args.compression)
    transport.add_server_key(host_key)
    if args.sftp_root:
        transport.set_subsystem_handler("sftp", HostileSftpServer, HostileSftpInterface, args.sftp_root,
                                        args.scenario)
    server = EchoServer(args)
    try:
        transport.start_server(server=server)
        # Short waits: a client that gives up makes the transport inactive.
        channel = None
        while channel is None and transport.is_active() and time.monotonic() < deadline:
            channel = transport.accept(timeout=0.5)
        if channel is None:
            report("channel", "none")
            return
        report("host-key", transport.host_key_type)
        report("cipher", "{} {}".format(transport.local_cipher, transport.remote_cipher))
        report("mac", "{} {}".format(transport.local_mac, transport.remote_mac))
        report("compression", "{} {}".format(transport.local_compression, transport.remote_compression))
        if not server.subsystem.wait(max(1, deadline - time.monotonic())):
            report("subsystem", "none")
            return
        if args.sftp_root:
            # Paramiko's SFTP server runs on its own thread until the client
            # closes the channel and disconnects.
            pause = args.rekey_every / 1000.0 if args.rekey_every else 0.5
            rekeys = 0
            while transport.is_active() and time.monotonic() < deadline:
                transport.join(pause)
                if args.rekey_every and transport.is_active():
                    # Returns once the new keys are in use both ways; fails
                    # when the session ends meanwhile (or breaks).
                    try:
                        transport.renegotiate_keys()
                    except paramiko.SSHException:
                        break
                    rekeys += 1
            if args.rekey_every:
                report("rekeys", rekeys)
            report("sftp", "done")
            return
        channel.settimeout(max(1, deadline - time.monotonic()))
        echoed = 0
        requested = False
        rekeyed = False
        while True:
            data = channel.recv(65536)
            if not data:
                break
            channel.sendall(data)
            echoed += len(data)
            if args.rekey_after and not rekeyed and echoed >= args.rekey_after:
                # Returns once the new keys are in use both ways.
                transport.renegotiate_keys()
                report("rekeyed", echoed)
                rekeyed = True
            if args.global_request and not requested and echoed >= args.global_after:
                send_global_request(transport, args.global_request, args.global_want_reply)
                requested = True
        report("echoed", echoed)
        channel.close()
        # The client disconnects after closing its channel.
        transport.join(max(1, deadline - time.monotonic()))
    except Exception as e:  # a broken session ends this connection, not the test run
        log.exception("connection failed")
        report("error", repr(e))
    finally:
        if args.global_request:
            report("global-replies", "failure={failure} success={success}".format(**transport.replies))
        transport.close()


def main():
    args = parse_arguments()
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    # A hard bound whatever happens: SIGALRM's default action ends the process.
    signal.alarm(args.time_limit)
    deadline = time.monotonic() + args.time_limit

    if args.host_key == "rsa":
        host_key = paramiko.RSAKey.generate(2048)
    else:
        host_key = paramiko.DSSKey.generate(1024)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)

    for number in range(args.connections):
        listener.settimeout(max(1, deadline - time.monotonic()))
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            report("accept", "timed out")
            return 1
        report("connection", number + 1)
        serve(connection, host_key, args, deadline)
        connection.close()
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
