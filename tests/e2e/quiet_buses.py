"""Stand-ins for logind and the screen savers, from python3-dbusmock: logind on a private bus
that the program takes for its system bus, the GNOME and the freedesktop screen saver on the
program's session bus. Tests and the soak run put the session to sleep and lock it with them.
The private system bus is a bus daemon of its own, like the tests' session bus."""
from __future__ import annotations

import os
import subprocess
import time

import dbus
import dbus.lowlevel

from program_harness import SessionBus

PYTHON = "/usr/bin/python3"
MOCK = "org.freedesktop.DBus.Mock"
LOGIN = ("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager")
GNOME_SAVER = ("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver")
FREEDESKTOP_SAVER = ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver")


def _wait_for_name(connection: dbus.bus.BusConnection, name: str, process: subprocess.Popen, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if connection.name_has_owner(name):
            return
        if process.poll() is not None:
            raise RuntimeError(f"the stand-in for {name} ended with {process.returncode}")
        time.sleep(0.05)
    raise RuntimeError(f"{name} did not appear on the bus")


class QuietBuses:
    """logind on `system_bus`, both screen savers on `session_address`."""

    def __init__(self, system_bus: SessionBus, session_address: str):
        self.system = dbus.bus.BusConnection(system_bus.address)
        self.session = dbus.bus.BusConnection(session_address)
        self.mocks: dict[str, subprocess.Popen] = {}
        self._spawn(["--system", "--template", "logind"], {"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address},
                    self.system, LOGIN[0])
        self._spawn(["--template", "gnome_screensaver"], {"DBUS_SESSION_BUS_ADDRESS": session_address},
                    self.session, GNOME_SAVER[0])
        self._spawn(list(FREEDESKTOP_SAVER), {"DBUS_SESSION_BUS_ADDRESS": session_address}, self.session,
                    FREEDESKTOP_SAVER[0])
        self._freedesktop_answers(False)

    def _spawn(self, args, env, connection, name):
        process = subprocess.Popen([PYTHON, "-m", "dbusmock", *args], env={**os.environ, **env},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.mocks[name] = process
        _wait_for_name(connection, name, process)

    @staticmethod
    def _object(connection, target):
        return connection.get_object(target[0], target[1])

    def inhibitors(self) -> list[tuple[str, ...]]:
        """logind's inhibitors: (what, who, why, mode) each."""
        login = self._object(self.system, LOGIN)
        return [tuple(str(part) for part in item[:4]) for item in login.ListInhibitors(dbus_interface=LOGIN[2])]

    def prepare_for_sleep(self, starting: bool) -> None:
        login = self._object(self.system, LOGIN)
        login.EmitSignal(LOGIN[2], "PrepareForSleep", "b", [dbus.Boolean(starting)], dbus_interface=MOCK)

    def gnome_lock(self, active: bool) -> None:
        saver = self._object(self.session, GNOME_SAVER)
        saver.SetActive(dbus.Boolean(active), dbus_interface=GNOME_SAVER[2])

    def _freedesktop_answers(self, active: bool) -> None:
        saver = self._object(self.session, FREEDESKTOP_SAVER)
        saver.AddMethod(FREEDESKTOP_SAVER[2], "GetActive", "", "b", f"ret = {active}", dbus_interface=MOCK)

    def freedesktop_lock(self, active: bool, *, announce: bool = True) -> None:
        """The freedesktop screen saver active or not: GetActive answers so, and ActiveChanged
        says so unless `announce` is false (a signal lost on the way)."""
        self._freedesktop_answers(active)
        if not announce:
            return
        saver = self._object(self.session, FREEDESKTOP_SAVER)
        saver.EmitSignal(FREEDESKTOP_SAVER[2], "ActiveChanged", "b", [dbus.Boolean(active)], dbus_interface=MOCK)

    def crash(self, name: str) -> None:
        """The stand-in owning `name` killed: it leaves the bus without a word."""
        process = self.mocks[name]
        process.kill()
        process.wait(5)
        connection = self.system if name == LOGIN[0] else self.session
        deadline = time.monotonic() + 5
        while connection.name_has_owner(name):
            assert time.monotonic() < deadline, f"the killed stand-in still owns {name}"
            time.sleep(0.05)

    def forged_lock(self, active: bool) -> None:
        """ActiveChanged from a session bus client that owns no screen saver's name."""
        for _, path, interface in (FREEDESKTOP_SAVER, GNOME_SAVER):
            message = dbus.lowlevel.SignalMessage(path, interface, "ActiveChanged")
            message.append(dbus.Boolean(active), signature="b")
            self.session.send_message(message)
        self.session.flush()

    def stop(self) -> None:
        for process in self.mocks.values():
            if process.poll() is None:
                process.terminate()
                process.wait(5)
        self.system.close()
        self.session.close()
