#!/usr/bin/python3
# A stand-in for the converter beside quillory-open that tells, over the
# progress channel quillory-open hands it, each report that TOLD lists
# (separated by commas) in turn. After each one, once quillory-open has read
# it, it makes the file HOLD/told-N (N counted from 1) and waits until that
# file is gone; then it exits 0.
import fcntl
import os
import socket
import struct
import termios
import time

channel = socket.socket(fileno=int(os.environ["QUILLORY_PROGRESS_FD"]))
hold = os.environ["HOLD"]


def unread():
    # The bytes sent over a Unix socket that its reader has not yet taken.
    return struct.unpack("i", fcntl.ioctl(channel, termios.TIOCOUTQ, b"\0" * 4))[0]


for number, told in enumerate(os.environ["TOLD"].split(","), 1):
    channel.send(told.encode())
    while unread() > 0:
        time.sleep(0.005)
    marker = os.path.join(hold, "told-%d" % number)
    open(marker, "w").close()
    while os.path.exists(marker):
        time.sleep(0.005)
