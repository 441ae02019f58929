"""The service manager's end of NOTIFY_SOCKET: a Unix datagram socket of the test, read by a
thread that notes when each datagram arrived."""
import os
import socket
import threading
import time


class NotifySocket:
    def __init__(self, path, open_to_all=False):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        if open_to_all:  # a program run as another user must reach it
            os.chmod(self.path, 0o777)
        self.sock.settimeout(0.2)
        self.messages = []  # (arrival time, datagram text)
        self.running = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.running:
            try:
                self.messages.append((time.monotonic(), self.sock.recv(4096).decode()))
            except socket.timeout:
                pass

    def times_of(self, state):
        return [t for t, text in list(self.messages) if state in text.split("\n")]

    def wait_for(self, state, timeout=60):
        deadline = time.monotonic() + timeout
        while not self.times_of(state):
            assert time.monotonic() < deadline, f"no {state} within {timeout} s: {self.messages}"
            time.sleep(0.1)

    def close(self):
        self.running = False
        self.reader.join()
        self.sock.close()
        os.unlink(self.path)
