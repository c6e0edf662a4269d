#!/usr/bin/python3
# Asks the Wayland compositor (WAYLAND_DISPLAY, a socket's full path) for an xdg-activation
# token, as a launcher does for the program it starts, and prints it. Spoken on the wire
# itself: no Python binding of the protocol is packaged.
import os
import socket
import struct
import sys


def message(obj, opcode, payload=b""):
    return struct.pack("<IHH", obj, opcode, 8 + len(payload)) + payload


def text(value):
    raw = value.encode() + b"\0"
    return struct.pack("<I", len(raw)) + raw + b"\0" * (-len(raw) % 4)


connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect(os.environ["WAYLAND_DISPLAY"])
connection.settimeout(10)
buffered = b""


def events():
    global buffered
    while True:
        while len(buffered) >= 8:
            obj, opcode, size = struct.unpack("<IHH", buffered[:8])
            if len(buffered) < size:
                break
            payload, buffered = buffered[8:size], buffered[size:]
            yield obj, opcode, payload
        chunk = connection.recv(65536)
        if not chunk:
            sys.exit("the compositor hung up")
        buffered += chunk


def read_text(payload):
    length = struct.unpack("<I", payload[:4])[0]
    return payload[4:4 + length - 1].decode(), payload[4 + length + (-length % 4):]


REGISTRY, SYNC, ACTIVATION, TOKEN = 2, 3, 4, 5
connection.sendall(message(1, 1, struct.pack("<I", REGISTRY)) + message(1, 0, struct.pack("<I", SYNC)))
activation = None
for obj, opcode, payload in events():
    if obj == REGISTRY and opcode == 0:
        name = struct.unpack("<I", payload[:4])[0]
        interface, _ = read_text(payload[4:])
        if interface == "xdg_activation_v1":
            activation = name
    elif obj == SYNC:
        break
if activation is None:
    sys.exit("the compositor offers no xdg_activation_v1")
connection.sendall(message(REGISTRY, 0, struct.pack("<I", activation) + text("xdg_activation_v1") +
                           struct.pack("<II", 1, ACTIVATION)) +
                   message(ACTIVATION, 1, struct.pack("<I", TOKEN)) + message(TOKEN, 3))
for obj, opcode, payload in events():
    if obj == TOKEN and opcode == 0:
        print(read_text(payload)[0], flush=True)
        break
    if obj == 1 and opcode == 0:
        sys.exit("the compositor refused the request")
