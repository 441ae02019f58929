"""The tray on a real X server (Xvfb) with a real D-Bus session: the AppIndicator with its menu
on the session bus, its label after a settings save, opening the GUI and Quit; the status-icon
tray when the tray image is missing; and no tray without a display."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import dbus
import pytest

from conftest import MINIMAL_SETTINGS, free_port
from web_client import request, wait_for_gui

RESOURCES = Path(__file__).resolve().parents[2] / "resources"
ICON_FOLDERS = ["16x16/apps", "22x22/apps", "24x24/apps", "32x32/apps", "48x48/apps"]
TONES = "[Tone1]\natone = 1000\nbtone = 1500\n"


def read_line_from(fd, timeout=20):
    """The first line a child writes to the pipe `fd`."""
    data = b""
    deadline = time.time() + timeout
    while b"\n" not in data:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
        assert ready, "no answer from the child"
        chunk = os.read(fd, 256)
        assert chunk, "the child closed the pipe"
        data += chunk
    return data.split(b"\n")[0].decode()


def start_with_line(argv):
    """Starts argv with one argument naming the write end of a pipe; returns (process, first line)."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen([a.format(fd=write_fd) for a in argv], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        return proc, read_line_from(read_fd)
    finally:
        os.close(read_fd)


@pytest.fixture(scope="module")
def desktop():
    """An X server on a free display and a D-Bus session bus, for the whole module."""
    xvfb, number = start_with_line(["Xvfb", "-displayfd", "{fd}", "-screen", "0", "1024x768x24",
                                    "-nolisten", "tcp"])
    bus_daemon, address = start_with_line(["dbus-daemon", "--session", "--nofork", "--print-address={fd}"])
    yield {"DISPLAY": f":{number}", "DBUS_SESSION_BUS_ADDRESS": address}
    for proc in (bus_daemon, xvfb):
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture
def tray_station(station, desktop, tmp_path):
    """A station on the desktop, with programs named like browsers that note their arguments."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for browser in ("xdg-open", "chromium-browser"):
        script = bin_dir / browser
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{bin_dir}/{browser}.args"\n')
        script.chmod(0o755)
    station.env.update(desktop)
    station.env["PATH"] = f"{bin_dir}:{station.env['PATH']}"
    station.env["NO_AT_BRIDGE"] = "1"  # no accessibility bus on the test desktop
    station.browser_args = lambda name: bin_dir / f"{name}.args"
    return station


def copy_tray_png(station, halvora_binary):
    """The image the build puts beside the program, beside the station's copy of the program."""
    (station.folder / "resources").mkdir()
    shutil.copy2(halvora_binary.parent / "resources" / "Halvora.png", station.folder / "resources")


def start(station, extra=""):
    port = free_port()
    station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\n" + extra)
    station.start()
    return port


def save_instance_id(port, instance_id):
    status, body = request(port, "GET", "/api/config_json")
    assert status == 200
    section = json.loads(json.loads(body))["Section1"]
    for key in ("Input Devices", "Output Devices"):
        section.pop(key)
    section["instance_id"] = instance_id
    status, answer = request(port, "POST", "/api/config_json",
                             body=json.dumps({"data": json.dumps({"Section1": section})}))
    assert (status, json.loads(answer)) == (200, {"status": "success"})


def thread_names(pid):
    return [(task / "comm").read_text().strip() for task in Path(f"/proc/{pid}/task").iterdir()]


def eventually(check, timeout=20):
    """Waits until check() returns a true value and returns it."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(0.2)


class Indicator:
    """The program's StatusNotifierItem on the session bus and its dbusmenu."""

    def __init__(self, address, pid):
        self.bus = dbus.bus.BusConnection(address)
        self.pid = pid
        self.owner, self.path = eventually(self._find) or (None, None)
        assert self.path, "the program exported no StatusNotifierItem"

    def _find(self):
        driver = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for name in driver.ListNames(dbus_interface="org.freedesktop.DBus"):
            try:
                if not name.startswith(":") or driver.GetConnectionUnixProcessID(
                        name, dbus_interface="org.freedesktop.DBus") != self.pid:
                    continue
                path = self._object_with(name, "/", "org.kde.StatusNotifierItem")
            except dbus.DBusException:
                continue
            if path:
                return name, path
        return None

    def _object_with(self, name, path, interface):
        xml = self.bus.get_object(name, path).Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        node = ElementTree.fromstring(str(xml))
        if any(i.get("name") == interface for i in node.findall("interface")):
            return path
        for child in node.findall("node"):
            found = self._object_with(name, path.rstrip("/") + "/" + child.get("name"), interface)
            if found:
                return found
        return None

    def properties(self):
        item = self.bus.get_object(self.owner, self.path)
        values = item.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
        return {str(k): str(v) for k, v in values.items() if not isinstance(v, dbus.Array)}

    def _menu(self):
        return self.bus.get_object(self.owner, self.properties()["Menu"])

    def menu_items(self):
        """The top-level menu items as {label: id}."""
        _, (_, _, children) = self._menu().GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
        return {str(props.get("label", "")): int(item_id) for item_id, props, _ in children}

    def click(self, label):
        self._menu().Event(self.menu_items()[label], "clicked", dbus.String("", variant_level=1),
                           dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")


def test_gtk_tray_menu_follows_the_instance_id_opens_the_gui_and_quits(tray_station, desktop, halvora_binary):
    station = tray_station
    copy_tray_png(station, halvora_binary)
    # The configured port is taken: the GUI moves to the next one, and the tray opens that one.
    port = free_port()
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("127.0.0.1", port))
    taken.listen()
    try:
        station.write_settings(MINIMAL_SETTINGS + f"gui_remote_access_port = {port}\ninstance_id = Station 2\n")
        station.start()
        pid = station.proc.pid
        station.wait_for_log(f"GTK tray running: AppIndicator halvora-{pid} with the icon halvora")
        gui_port = wait_for_gui(station, port + 1)

        indicator = Indicator(desktop["DBUS_SESSION_BUS_ADDRESS"], pid)
        home_icons = Path(station.env["HOME"]) / ".local/share/icons"
        props = indicator.properties()
        assert {k: props[k] for k in ("Id", "Status", "IconName", "IconThemePath", "Title")} == {
            "Id": f"halvora-{pid}", "Status": "Active", "IconName": "halvora",
            "IconThemePath": str(home_icons), "Title": "Open Halvora GUI Station 2"}
        assert list(indicator.menu_items()) == ["Open Halvora GUI Station 2", "Quit"]
        assert "Halvora-main" in thread_names(pid)

        # The image is in the user's icon theme, where the indicator's host looks for "halvora".
        image = (halvora_binary.parent / "resources" / "Halvora.png").read_bytes()
        for folder in ICON_FOLDERS:
            assert (home_icons / "hicolor" / folder / "halvora.png").read_bytes() == image, folder
        assert "Comment=Halvora tray icons\n" in (home_icons / "hicolor" / "index.theme").read_text()

        # The menu item opens the GUI, at the port in use, in the default browser.
        indicator.click("Open Halvora GUI Station 2")
        opened = station.browser_args("xdg-open")
        assert eventually(opened.exists), station.log()[-3000:]
        assert eventually(lambda: opened.read_text()) == f"http://localhost:{gui_port}/index.html\n"
        assert not station.browser_args("chromium-browser").exists()

        # A settings save from the GUI renames the menu item without a restart.
        save_instance_id(gui_port, "Engine 7")
        assert eventually(lambda: "Open Halvora GUI Engine 7" in indicator.menu_items()), indicator.menu_items()
        assert indicator.properties()["Title"] == "Open Halvora GUI Engine 7"

        indicator.click("Quit")
        assert station.proc.wait(timeout=20) == 0
        assert "Shutting down gracefully..." in station.log()
    finally:
        taken.close()


def test_an_interrupt_ends_the_program_at_once_while_the_gtk_tray_runs(tray_station, halvora_binary):
    copy_tray_png(tray_station, halvora_binary)
    start(tray_station)
    tray_station.wait_for_log("GTK tray running")
    code, _, _ = tray_station.stop(signal.SIGINT)
    assert code == -signal.SIGINT
    assert "Shutting down gracefully..." not in tray_station.log()


def status_icon_titles(display):
    """The titles of the status icons named "mon" on the X server."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, check=True).stdout
    return [line.split('"')[1] for line in tree.splitlines() if '("mon" "mon")' in line]


@pytest.mark.parametrize("ico", ["Halvora.ico", "broken"])
def test_without_the_tray_png_the_status_icon_tray_shows_the_label(tray_station, desktop, ico):
    station = tray_station
    if ico == "broken":
        (station.folder / "Halvora.ico").write_text("not an icon")
    else:
        shutil.copy2(RESOURCES / "Halvora.ico", station.folder)
    port = start(station, "instance_id = Station 2\n")
    station.wait_for_log("Portable tray running")
    log = station.log()
    assert ("GTK/AppIndicator tray failed; trying the portable tray next\n"
            "std::runtime_error: Halvora tray PNG not found (resources/Halvora.png)\n") in log
    assert ("Could not load the tray image Halvora.ico" in log) == (ico == "broken")
    assert eventually(lambda: status_icon_titles(desktop["DISPLAY"]) == ["Open Halvora GUI Station 2"]), \
        status_icon_titles(desktop["DISPLAY"])

    save_instance_id(wait_for_gui(station, port), "")
    assert eventually(lambda: status_icon_titles(desktop["DISPLAY"]) == ["Open Halvora GUI "]), \
        status_icon_titles(desktop["DISPLAY"])

    code, _, _ = station.stop(signal.SIGTERM)
    assert code == 0
    assert eventually(lambda: status_icon_titles(desktop["DISPLAY"]) == [])


def test_without_a_display_it_runs_without_a_tray_and_says_so_once_as_information(station, halvora_binary):
    assert "DISPLAY" not in station.env and "WAYLAND_DISPLAY" not in station.env
    copy_tray_png(station, halvora_binary)
    (station.folder / "tones.cfg").write_text(TONES)
    port = start(station)
    station.wait_for_log("starting without a tray")
    wait_for_gui(station, port)
    station.wait_for_log("Updated ToneConfigDict with 1 tone sets")
    station.wait_for_log("Audio below threshold")
    log = station.log()
    # No desktop is the normal state of a service: one line of information, no toolkit started.
    lines = [line for line in log.splitlines() if "No desktop to show a tray icon on" in line]
    assert len(lines) == 1 and " - INFO - " in lines[0], lines
    assert "tray failed" not in log and "GTK could not open the display" not in log
    assert "Halvora-main" not in thread_names(station.proc.pid)
    assert not (Path(station.env["HOME"]) / ".local").exists()
    code, _, _ = station.stop(signal.SIGTERM)
    assert code == 0
    assert "Shutting down gracefully..." in station.log()
