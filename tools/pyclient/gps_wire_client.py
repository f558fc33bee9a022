#!/usr/bin/env python3
"""A message-service client for a gps-host, written from docs/wire-format.md alone.

It logs in, asks for the link to be established (send request), optionally subscribes to devices,
then prints every package it receives as one JSON line on standard output:

  {"kind":"accept"}                                  the login was accepted
  {"kind":"reject","code":16777218,"local_id":"..."} the login was refused (exit status 1)
  {"kind":"send_response"}                           the link is established
  {"kind":"answer","serial":7,"reply":{"ret":0}}     a command's answer
  {"kind":"event","data":{...}}                      a position-data event (head 0x82/2)
  {"kind":"fix","data":{...}}                        a position fix for platform links (0x82/1)
  {"kind":"broadcast","info_kind":1,"flag":1,"data":{...}}

Exit status: 0 when --count data lines arrived (or the server closed the link after them with
--count 0), 1 on a reject, 2 when the server sent something that breaks the wire format or
answered out of turn, 3 on a timeout or an early close.
"""

import argparse
import json
import socket
import struct
import sys
import time

MAGIC = b"MP"
VERSION = 1
HEAD_SIZE = 16
MAX_PACKAGE = 65535
MAX_ATTRIBUTES = 32

CODE_LOGIN = 9
CODE_ACCEPT = 10
CODE_REJECT = 11
CODE_SEND_REQUEST = 12
CODE_SEND_RESPONSE = 13
CODE_COMMAND = 15
CODE_ANSWER = 16
CODE_BROADCAST = 17

ATTR_DEVICE_ID = 1
ATTR_ROUTING = (2, 3, 4)
ATTR_LOGIN_DATA = 5
ATTR_LOGIN_KIND = 6
ATTR_SERIAL = 7
ATTR_DATA = 8
ATTR_RESPONSE_DATA = 9
ATTR_REJECT_CODE = 10
ATTR_NUMBERS = 11
ATTR_BROADCAST_INFO = 12

LOGIN_KINDS = {"device": 1, "gps": 0x800B, "platform": 0x8020}

DATA_HI = 0x82  # head byte 9 of the module's data packages
DATA_LO_FIX = 1
DATA_LO_EVENT = 2
PAYLOAD_IS_JSON = 3  # attribute 9 of a data package


class WireError(Exception):
    """The peer sent bytes that are not a valid package stream; the link cannot be resynchronised."""


class Package:
    def __init__(self, code, lo, hi, flags, attributes):
        self.code = code
        self.lo = lo
        self.hi = hi
        self.flags = flags
        self.attributes = attributes  # type -> data; the first of a type counts

    def attr(self, kind):
        return self.attributes.get(kind)


def pad4(n):
    return (n + 3) & ~3


def encode_package(code, attributes, lo=0, hi=0, flags=0):
    """attributes: a list of (type, bytes) in wire order."""
    body = bytearray()
    for kind, data in attributes:
        length = 4 + len(data)
        if length > 0xFFFF:
            raise ValueError("attribute too long")
        body += struct.pack("<BBH", kind, 0, length) + data
        body += b"\0" * (pad4(length) - length)
    total = HEAD_SIZE + len(body)
    if total > MAX_PACKAGE:
        raise ValueError("package too long")
    head = MAGIC + struct.pack("<BBBBHBBHI", VERSION, flags, 0, code, 0, lo, hi, 0, total)
    return head + bytes(body)


def parse_head(head):
    if head[0:2] != MAGIC or head[2] != VERSION:
        raise WireError("bad magic or version: " + head[0:3].hex())
    total = struct.unpack_from("<I", head, 12)[0]
    if total < HEAD_SIZE or total > MAX_PACKAGE or total % 4 != 0:
        raise WireError("bad total length %d" % total)
    return total


def decode_package(raw):
    total = parse_head(raw)
    if len(raw) != total:
        raise WireError("package of %d bytes, head says %d" % (len(raw), total))
    attributes = {}
    count = 0
    pos = HEAD_SIZE
    while pos < total:
        if total - pos < 4:
            raise WireError("attribute head cut at %d" % pos)
        kind, _, length = struct.unpack_from("<BBH", raw, pos)
        if length < 4:
            raise WireError("attribute len %d below 4 at %d" % (length, pos))
        if pos + pad4(length) > total:
            raise WireError("attribute at %d runs past the package" % pos)
        count += 1
        if count > MAX_ATTRIBUTES:
            raise WireError("more than %d attributes" % MAX_ATTRIBUTES)
        attributes.setdefault(kind, bytes(raw[pos + 4 : pos + length]))
        pos += pad4(length)
    return Package(raw[5], raw[8], raw[9], raw[3], attributes)


class Link:
    """A TCP link framed into packages; reads survive any split of the stream."""

    def __init__(self, address, deadline):
        host, _, port = address.rpartition(":")
        self.deadline = deadline
        self.sock = socket.create_connection((host, int(port)), timeout=self._left())
        self.buf = bytearray()

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        return left

    def send(self, data):
        self.sock.settimeout(self._left())
        self.sock.sendall(data)

    def _fill(self, want):
        while len(self.buf) < want:
            self.sock.settimeout(self._left())
            chunk = self.sock.recv(65536)
            if not chunk:
                if self.buf:
                    raise WireError("link closed inside a package (%d bytes pending)" % len(self.buf))
                return False
            self.buf += chunk
        return True

    def read_package(self):
        """The next package, or None when the server closed the link between packages."""
        if not self._fill(HEAD_SIZE):
            return None
        # Refuse a bad head before waiting for the bytes it claims.
        total = parse_head(bytes(self.buf[:HEAD_SIZE]))
        if not self._fill(total):
            raise WireError("link closed inside a package")
        raw = bytes(self.buf[:total])
        del self.buf[:total]
        return decode_package(raw)

    def close(self):
        self.sock.close()


def text_of(data, what):
    """A NUL-terminated text attribute as str."""
    if data is None:
        raise WireError("%s missing" % what)
    if not data.endswith(b"\0"):
        raise WireError("%s not NUL-terminated" % what)
    return data[:-1].decode("utf-8", errors="replace")


def json_of(data, what):
    text = text_of(data, what)
    try:
        return json.loads(text)
    except ValueError:
        raise WireError("%s is not JSON: %r" % (what, text[:200]))


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class Session:
    def __init__(self, link, lo, hi, login_kind):
        self.link = link
        self.lo = lo
        self.hi = hi
        self.login_kind = login_kind
        self.data_lines = 0

    def data_package(self, p):
        """Prints a package that may arrive at any time; True when it was one."""
        if p.code == CODE_SEND_RESPONSE and p.hi == DATA_HI and p.lo in (DATA_LO_FIX, DATA_LO_EVENT):
            info = p.attr(ATTR_RESPONSE_DATA)
            if info is None or len(info) < 4 or struct.unpack_from("<I", info)[0] != PAYLOAD_IS_JSON:
                raise WireError("data package without response data 3")
            kind = "fix" if p.lo == DATA_LO_FIX else "event"
            emit({"kind": kind, "data": json_of(p.attr(ATTR_DATA), "data of a %s" % kind)})
            self.data_lines += 1
            return True
        if p.code == CODE_BROADCAST:
            info = p.attr(ATTR_BROADCAST_INFO)
            if info is None or len(info) < 5:
                raise WireError("broadcast without its info")
            info_kind, flag = struct.unpack_from("<IB", info)
            emit({"kind": "broadcast", "info_kind": info_kind, "flag": flag,
                  "data": json_of(p.attr(ATTR_DATA), "data of a broadcast")})
            return True
        return False

    def wait_for(self, code):
        """The next package of this code, printing data packages that come first."""
        while True:
            p = self.link.read_package()
            if p is None:
                raise EOFError("link closed while waiting for code %d" % code)
            if self.data_package(p):
                continue
            if p.code == code:
                return p
            if p.code == CODE_REJECT and code == CODE_ACCEPT:
                return p
            raise WireError("code %d while waiting for code %d" % (p.code, code))

    def echoes(self, p):
        return p.lo == self.lo and p.hi == self.hi

    def login(self, device_id):
        kind = struct.pack("<H", self.login_kind)
        self.link.send(encode_package(CODE_LOGIN, [(ATTR_DEVICE_ID, device_id.encode() + b"\0"),
                                                   (ATTR_LOGIN_KIND, kind)], self.lo, self.hi))
        p = self.wait_for(CODE_ACCEPT)
        if p.code == CODE_REJECT:
            code = p.attr(ATTR_REJECT_CODE)
            if code is None or len(code) < 4:
                raise WireError("reject without its code")
            emit({"kind": "reject", "code": struct.unpack_from("<I", code)[0],
                  "local_id": text_of(p.attr(ATTR_DEVICE_ID), "local id of a reject")})
            return False
        if not self.echoes(p):
            raise WireError("accept does not echo the sequence bytes")
        if p.attr(ATTR_LOGIN_DATA) is None:
            raise WireError("accept without login data")
        emit({"kind": "accept"})
        return True

    def establish(self):
        self.link.send(encode_package(CODE_SEND_REQUEST, [], self.lo, self.hi))
        p = self.wait_for(CODE_SEND_RESPONSE)
        if not self.echoes(p) or p.attr(ATTR_RESPONSE_DATA) is None:
            raise WireError("send response does not echo the sequence bytes or lacks response data")
        emit({"kind": "send_response"})

    def command(self, text, serial):
        routing = [(t, b"\0") for t in ATTR_ROUTING]
        attributes = [(ATTR_DEVICE_ID, b"\0")] + routing + [
            (ATTR_SERIAL, struct.pack("<I", serial)),
            (ATTR_DATA, text.encode() + b"\0"),
        ]
        self.link.send(encode_package(CODE_COMMAND, attributes, self.lo, self.hi))
        p = self.wait_for(CODE_ANSWER)
        got_serial = p.attr(ATTR_SERIAL)
        if not self.echoes(p) or got_serial is None or got_serial[:4] != struct.pack("<I", serial):
            raise WireError("answer does not echo the sequence bytes or the serial")
        for t in (ATTR_DEVICE_ID,) + ATTR_ROUTING:
            if p.attr(t) != b"\0":
                raise WireError("answer does not echo routing attribute %d" % t)
        data = p.attr(ATTR_DATA)
        numbers = p.attr(ATTR_NUMBERS)
        if numbers is None or len(numbers) < 12:
            raise WireError("answer without its numbers")
        v1, v2, v3, v4 = struct.unpack_from("<HHII", numbers)
        if data is None or v3 != len(data):
            raise WireError("answer numbers do not give the reply's length")
        emit({"kind": "answer", "serial": serial, "numbers": [v1, v2, v3, v4],
              "reply": json_of(data, "reply of a command")})

    def read_data(self, count):
        while count == 0 or self.data_lines < count:
            p = self.link.read_package()
            if p is None:
                if count == 0:
                    return
                raise EOFError("link closed after %d of %d data lines" % (self.data_lines, count))
            if not self.data_package(p):
                raise WireError("unexpected package of code %d" % p.code)


def byte_value(text):
    v = int(text, 0)
    if not 0 <= v <= 255:
        raise argparse.ArgumentTypeError("a byte: 0 to 255")
    return v


def main(argv=None):
    ap = argparse.ArgumentParser(description="Log in to a gps-host and print what it sends, as JSON lines.")
    ap.add_argument("--connect", default="127.0.0.1:8900", help="the host's link address HOST:PORT")
    ap.add_argument("--login", choices=sorted(LOGIN_KINDS), default="gps",
                    help="gps (32779) or platform (32800): log in with the host's local id; "
                         "device (1): log in to one device's events")
    ap.add_argument("--id", default="GPS-HOST", help="the device id of the login: the host's local id "
                    "for gps and platform, the device for device")
    ap.add_argument("--subscribe", action="append", default=[], metavar="DEV_ID",
                    help="with --login gps: subscribe to this device (repeatable)")
    ap.add_argument("--count", type=int, default=0,
                    help="end after this many events or fixes (0: until the server closes the link)")
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds for the whole run")
    ap.add_argument("--seq-lo", type=byte_value, default=0x34, help="head byte 8 of the requests")
    ap.add_argument("--seq-hi", type=byte_value, default=0x12,
                    help="head byte 9 of the requests (not 130: that marks data packages)")
    ap.add_argument("--serial", type=int, default=1, help="serial number of the subscribe command")
    args = ap.parse_args(argv)
    if args.seq_hi == DATA_HI:
        ap.error("--seq-hi 130 would make the send response look like a data package")
    if args.subscribe and args.login != "gps":
        ap.error("--subscribe needs --login gps")

    deadline = time.monotonic() + args.timeout
    link = None
    try:
        link = Link(args.connect, deadline)
        session = Session(link, args.seq_lo, args.seq_hi, LOGIN_KINDS[args.login])
        if not session.login(args.id):
            return 1
        session.establish()
        if args.subscribe:
            session.command(json.dumps({"cmd": "subscribe", "param": {"dev_ids": args.subscribe}},
                                       separators=(",", ":")), args.serial)
        session.read_data(args.count)
        return 0
    except WireError as e:
        print("gps_wire_client: refused: %s" % e, file=sys.stderr)
        return 2
    except (TimeoutError, socket.timeout):
        print("gps_wire_client: timed out", file=sys.stderr)
        return 3
    except (EOFError, OSError) as e:
        print("gps_wire_client: %s" % e, file=sys.stderr)
        return 3
    finally:
        if link is not None:
            link.close()


if __name__ == "__main__":
    sys.exit(main())
