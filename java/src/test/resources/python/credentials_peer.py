#!/usr/bin/env python3
"""A peer for the Java tests, written with nothing but Python's standard socket module.

Every mode takes an abstract socket name (without the leading NUL) and prints
its results as lines of the form "word key=value key=value ...".

  send-credentials NAME [UID GID]  connect; after the go byte, send byte 0x81 and 0x02,
                                   each with an explicit SCM_CREDENTIALS message (own pid,
                                   and own uid/gid or the given ones), then 0x03 plainly
  peer-credentials NAME [UID GID]  optionally become UID/GID first; connect; print the
                                   SO_PEERCRED of the connection and this process's ids
  exchange NAME                    connect; send the bytes 0..255, shut down writing,
                                   print what came back until end of stream
  receive-credentials NAME         listen with SO_PASSCRED; accept one connection and
                                   print the one byte and the credentials that came with it
  send-descriptors NAME COUNT      connect; after the go byte, send COUNT bytes, each with
                                   three descriptors of its own (SCM_RIGHTS)
"""
import os
import socket
import struct
import sys

UCRED = struct.Struct('iII')  # pid, uid, gid as the kernel's struct ucred lays them out
WAIT_SECONDS = 20  # no step waits for ever, whatever the other side does


def say(word, **values):
    print(word, *('%s=%s' % item for item in values.items()), flush=True)


def connect(name):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(WAIT_SECONDS)
    sock.connect('\0' + name)
    return sock


def read_to_end(sock):
    data = b''
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


def send_credentials(name, uid=None, gid=None):
    uid = os.getuid() if uid is None else int(uid)
    gid = os.getgid() if gid is None else int(gid)
    credentials = UCRED.pack(os.getpid(), uid, gid)
    with connect(name) as sock:
        if sock.recv(1) != b'g':
            raise SystemExit('no go byte')
        for data in (b'\x81', b'\x02'):
            sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, credentials)])
        sock.sendall(b'\x03')
        say('sent', pid=os.getpid(), uid=uid, gid=gid)
        read_to_end(sock)  # the other side closes when it has read


def peer_credentials(name, uid=None, gid=None):
    if uid is not None:
        os.setgid(int(gid))
        os.setuid(int(uid))
    with connect(name) as sock:
        pid, peer_uid, peer_gid = UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, UCRED.size))
        say('peer', pid=pid, uid=peer_uid, gid=peer_gid)
        say('self', pid=os.getpid(), uid=os.geteuid(), gid=os.getegid())
        read_to_end(sock)  # stays connected while the other side looks at us


def exchange(name):
    with connect(name) as sock:
        sock.sendall(bytes(range(256)))
        sock.shutdown(socket.SHUT_WR)
        say('received', hex=read_to_end(sock).hex() or '-')


def receive_credentials(name):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)  # accepted sockets inherit it
        server.settimeout(WAIT_SECONDS)
        server.bind('\0' + name)
        server.listen(1)
        say('ready', pid=os.getpid())
        connection, _ = server.accept()
        with connection:
            connection.settimeout(WAIT_SECONDS)
            data, ancillary, _, _ = connection.recvmsg(1, socket.CMSG_SPACE(UCRED.size))
            found = [UCRED.unpack(d[:UCRED.size]) for level, kind, d in ancillary
                     if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS]
            if not found:
                say('received', byte=data.hex() or '-', credentials='none')
            else:
                pid, uid, gid = found[0]
                say('received', byte=data.hex() or '-', pid=pid, uid=uid, gid=gid)


def send_descriptors(name, count):
    with connect(name) as sock, open(os.devnull) as passed:
        if sock.recv(1) != b'g':
            raise SystemExit('no go byte')
        for n in range(int(count)):
            socket.send_fds(sock, [bytes([n])], [passed.fileno()] * 3)
        say('sent', count=count)
        read_to_end(sock)


MODES = {
    'send-credentials': send_credentials,
    'peer-credentials': peer_credentials,
    'exchange': exchange,
    'receive-credentials': receive_credentials,
    'send-descriptors': send_descriptors,
}

if __name__ == '__main__':
    MODES[sys.argv[1]](*sys.argv[2:])
