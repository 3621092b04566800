"""A peer for the tarvel tests, written with nothing but Python's socket module.

    peer.py echo-upper ADDRESS COUNT  listen, accept one connection, receive one byte with
                                      credentials and print "creds BYTE PID UID GID", then read
                                      COUNT bytes, send them back upper-cased and close
    peer.py sink ADDRESS              listen, accept, read until end of stream, print "got N SHA256"
    peer.py source ADDRESS COUNT      connect, send COUNT pseudo-random bytes, print "sent N SHA256", close
    peer.py send-creds ADDRESS BYTE TEXT
                                      connect, send BYTE with this process's credentials, then TEXT,
                                      print what comes back until end of stream
    peer.py answer ADDRESS DELAY PIECES GAP
                                      listen, accept, read a line, wait DELAY seconds, send PIECES
                                      lines "piece N" GAP seconds apart, then print "closed" once
                                      the other side closes; it never closes first
    peer.py reply-after-end ADDRESS   listen, accept, read until end of stream, print "request N",
                                      send "reply to: " and the request back, then close
    peer.py hang-up ADDRESS           connect and close at once, reading nothing
    peer.py refuse-input ADDRESS      connect, shut down reading (a write to it fails), print
                                      "refusing" and hold the connection until standard input ends
    peer.py read-line ADDRESS         connect, print the first line that arrives, close

ADDRESS is a path, or @NAME for the abstract namespace. "listening" is printed once the socket listens.
"""
import hashlib
import os
import random
import socket
import struct
import sys
import time

CREDENTIALS = struct.Struct("iII")  # struct ucred: pid, uid, gid


def address(text):
    return "\0" + text[1:] if text.startswith("@") else text


def listen(text):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(address(text))
    server.listen(1)
    print("listening", flush=True)
    connection, _ = server.accept()
    server.close()
    return connection


def connect(text):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(address(text))
    return connection


def read_until_end(connection):
    chunks = []
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise EOFError("end of stream after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def echo_upper(text, count):
    connection = listen(text)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    data, ancillary, _, _ = connection.recvmsg(1, socket.CMSG_SPACE(CREDENTIALS.size))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            pid, uid, gid = CREDENTIALS.unpack(payload[:CREDENTIALS.size])
            print("creds %d %d %d %d" % (data[0], pid, uid, gid), flush=True)
    connection.sendall(read_exactly(connection, count).upper())
    connection.close()


def sink(text):
    data = read_until_end(listen(text))
    print("got %d %s" % (len(data), hashlib.sha256(data).hexdigest()), flush=True)


def source(text, count):
    data = random.Random(count).randbytes(count)
    connection = connect(text)
    connection.sendall(data)
    connection.close()
    print("sent %d %s" % (len(data), hashlib.sha256(data).hexdigest()), flush=True)


def send_creds(text, byte, message):
    connection = connect(text)
    credentials = CREDENTIALS.pack(os.getpid(), os.getuid(), os.getgid())
    connection.sendmsg([bytes([byte])], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, credentials)])
    connection.sendall(message.encode())
    sys.stdout.write(read_until_end(connection).decode())
    sys.stdout.flush()


def answer(text, delay, pieces, gap):
    connection = listen(text)
    request = b""
    while not request.endswith(b"\n"):
        chunk = connection.recv(1)
        if not chunk:
            sys.exit("end of stream before the request's end")
        request += chunk
    time.sleep(delay)
    for n in range(1, pieces + 1):
        if n > 1:
            time.sleep(gap)
        connection.sendall(b"piece %d\n" % n)
    read_until_end(connection)
    print("closed", flush=True)


def reply_after_end(text):
    connection = listen(text)
    request = read_until_end(connection)
    print("request %d" % len(request), flush=True)
    connection.sendall(b"reply to: " + request)
    connection.close()


def refuse_input(text):
    connection = connect(text)
    connection.shutdown(socket.SHUT_RD)
    print("refusing", flush=True)
    sys.stdin.read()
    connection.close()


def read_line(text):
    connection = connect(text)
    line = b""
    while not line.endswith(b"\n"):
        chunk = connection.recv(1)
        if not chunk:
            break
        line += chunk
    sys.stdout.write(line.decode())
    sys.stdout.flush()
    connection.close()


if __name__ == "__main__":
    mode, where = sys.argv[1], sys.argv[2]
    if mode == "echo-upper":
        echo_upper(where, int(sys.argv[3]))
    elif mode == "sink":
        sink(where)
    elif mode == "source":
        source(where, int(sys.argv[3]))
    elif mode == "send-creds":
        send_creds(where, int(sys.argv[3]), sys.argv[4])
    elif mode == "answer":
        answer(where, float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "reply-after-end":
        reply_after_end(where)
    elif mode == "hang-up":
        connect(where).close()
    elif mode == "refuse-input":
        refuse_input(where)
    elif mode == "read-line":
        read_line(where)
    else:
        sys.exit("unknown mode " + mode)
