"""Another computer on the LAN, for the web GUI's remote-access tests: a network namespace of its
own, joined to this one by a veth pair, with many addresses on its side so that it can be many
clients at once. The station (listening on every interface) sees its requests come from those
addresses. Needs root (the tests run as root)."""
import ctypes
import http.client
import json
import os
import random
import socket
import subprocess
from contextlib import contextmanager

from web_client import send_json

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


def _ip_batch(commands, *options):
    subprocess.run(["ip", *options, "-batch", "-"], input="\n".join(commands) + "\n", text=True, check=True,
                   capture_output=True, timeout=10)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class LanPeer:
    def __init__(self, address_count):
        tag = f"{os.getpid() % 10000}{random.randrange(10000)}"
        self.namespace = f"hlv{tag}"
        self.host_link = f"hlvh{tag}"
        self.peer_link = f"hlvp{tag}"
        net = f"10.{random.randrange(200, 250)}.{random.randrange(256)}"
        self.station_address = f"{net}.1"
        self.addresses = [f"{net}.{i}" for i in range(2, 2 + address_count)]

    def create(self):
        _ip("netns", "add", self.namespace)
        _ip_batch([f"link add {self.host_link} type veth peer name {self.peer_link}",
                   f"link set {self.peer_link} netns {self.namespace}",
                   f"addr add {self.station_address}/24 dev {self.host_link}",
                   f"link set {self.host_link} up"])
        _ip_batch(["link set lo up",
                   *(f"addr add {address}/24 dev {self.peer_link}" for address in self.addresses),
                   f"link set {self.peer_link} up"], "-n", self.namespace)
        return self

    def remove(self):
        # Removing the namespace removes the veth pair with it.
        subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True, timeout=10)
        subprocess.run(["ip", "link", "del", self.host_link], capture_output=True, timeout=10)

    @contextmanager
    def inside(self):
        """Sockets made in this block belong to the peer's network (and stay there after it)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open(f"/run/netns/{self.namespace}", os.O_RDONLY)
        try:
            _setns(theirs)
            yield
        finally:
            _setns(own)
            os.close(own)
            os.close(theirs)

    def connect(self, port, source, timeout=10):
        with self.inside():
            return socket.create_connection((self.station_address, port), timeout=timeout,
                                            source_address=(source, 0))

    def command(self, *args):
        """A command line that runs `args` on the peer."""
        return ["ip", "netns", "exec", self.namespace, *args]


class PeerClient:
    """A browser on the peer: requests from one of its addresses, with its login cookie."""

    def __init__(self, peer, port, source):
        self.peer, self.port, self.source, self.cookie = peer, port, source, None

    def open(self):
        conn = http.client.HTTPConnection(self.peer.station_address, self.port, timeout=30,
                                          source_address=(self.source, 0))
        with self.peer.inside():
            conn.connect()
        return conn

    def send(self, method, path, body=None, headers=None, conn=None):
        status, answer_headers, answer = send_json(conn or self.open(), method, path, body, headers, self.cookie)
        return status, dict(answer_headers), answer

    def login(self, password, conn=None):
        status, headers, body = self.send("POST", "/api/login", {"password": password}, conn=conn)
        if status == 200:
            self.cookie = headers["Set-Cookie"].split(";")[0]
        return status, headers, json.loads(body)
