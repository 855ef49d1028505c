"""The program's life on a real desktop: control window, one copy per user, tray."""
import socket
import subprocess
import threading
import time

from gi.repository import Gio, GLib

from program_harness import BUILD, close_control_window, displays_ready, wait_until


def test_control_window_appears_hides_on_close_and_a_later_start_brings_it_back(program):
    run = program().start()
    control = wait_until(run.control_window, message="the control window")
    assert (control.width, control.height) == (760, 750)

    close_control_window(run)
    time.sleep(0.5)
    assert run.alive(), run.output()

    # A later start with a login argument hands over and exits without showing anything.
    later = run.later_start("--morvane-login")
    assert later.returncode == 0, later.stderr
    time.sleep(1.0)
    assert run.control_window() is None

    # A plain later start exits at once and brings the window back.
    started = time.monotonic()
    later = run.later_start()
    assert later.returncode == 0, later.stderr
    assert time.monotonic() - started < 5
    wait_until(run.control_window, message="the control window to come back")
    assert run.alive()

    # Closed again once the posters are up: the one request is heard here too.
    wait_until(lambda: displays_ready(run), timeout=30, message="both posters drawn")
    close_control_window(run)
    assert run.alive()


def _dbus_call(bus_address, name, path, interface, method, args, reply_type):
    connection = Gio.DBusConnection.new_for_address_sync(
        bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        return connection.call_sync(name, path, interface, method, args,
                                    GLib.VariantType.new(reply_type) if reply_type else None,
                                    Gio.DBusCallFlags.NONE, 5000, None).unpack()
    finally:
        connection.close_sync(None)


def live_registration(bus, timeout=30):
    """The newest tray icon registration whose owner is still on the bus: a program stopped
    earlier in the test (a first start that wrote the state) leaves its registration behind."""
    def newest_live():
        registered = _dbus_call(bus.address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.freedesktop.DBus.Properties", "Get",
                                GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")),
                                "(v)")[0]
        for item in reversed(registered):
            bus_name, _, path = item.partition("/")
            if _dbus_call(bus.address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (bus_name,)), "(b)")[0]:
                return bus_name, "/" + path
        return None
    return wait_until(newest_live, timeout=timeout, message="a tray icon registered by a running program")


def tray_menu(bus, watcher):
    """The registered tray icon's properties and its menu items as (id, label)."""
    bus_name, item_path = live_registration(bus)

    def prop(name):
        return _dbus_call(bus.address, bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    menu_path = prop("Menu")
    layout = _dbus_call(bus.address, bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
    items = [(child[0], child[1].get("label")) for child in layout[2]]

    def click(item_id):
        _dbus_call(bus.address, bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), None)

    return prop, items, click


def started_with_saved_language(run, locale):
    """A start after the user chose a language in the control window."""
    data = run.data_home / "com.brastel.desktop.prototype"
    data.mkdir(parents=True)
    (data / "language-v1.json").write_text(f'{{"schemaVersion":1,"locale":"{locale}"}}')
    return run.start()


def test_tray_menu_items_and_quit(program, bus, tray_watcher):
    # A user who chose Chinese: the control page settles on it, so the labels stay.
    run = started_with_saved_language(program(), "zh-CN")
    wait_until(run.control_window, message="the control window")
    close_control_window(run)

    prop, items, click = tray_menu(bus, tray_watcher)
    assert prop("Title") == "Morvane Desktop"
    assert [label for _, label in items] == ["修改日程", "显示控制窗口", "暂停 / 恢复桌面显示", "退出 Morvane"]

    # "显示控制窗口" brings the closed control window back.
    click(items[1][0])
    wait_until(run.control_window, message="the control window after the tray item")

    try:
        click(items[3][0])
    except GLib.Error as error:  # the program may end before it answers the click
        assert "NoReply" in error.message, error.message
    assert run.wait_exit(15) == 0


def test_a_saved_language_relabels_the_tray(program, bus, tray_watcher):
    run = started_with_saved_language(program(), "en")
    wait_until(run.control_window, message="the control window")
    _, items, _ = tray_menu(bus, tray_watcher)
    assert [label for _, label in items] == ["Edit schedule", "Show controls", "Pause / resume desktop", "Quit Morvane"]


def test_the_companion_executable_does_nothing_to_the_running_copy(program):
    run = program().start()
    wait_until(run.control_window, message="the control window")
    close_control_window(run)
    result = subprocess.run([str(BUILD / "brastel-desktop"), "--brastel-login"], env=run.env,
                            capture_output=True, timeout=5)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    time.sleep(1.0)
    assert run.alive() and run.control_window() is None


def test_a_fatal_set_up_error_is_printed_and_fails(program):
    run = program()
    env = {k: v for k, v in run.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([str(BUILD / "morvane-desktop")], env=env, capture_output=True, text=True, timeout=20)
    assert result.returncode != 0
    assert result.stderr.startswith("Unable to run Morvane Desktop: "), result.stderr


def _connect(path):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(str(path))
    return peer


def test_idle_and_trickling_peers_do_not_hold_up_a_later_start(program):
    run = program().start()
    wait_until(run.control_window, message="the control window")
    close_control_window(run)

    instance_socket = run.runtime_dir / "com.brastel.desktop.prototype" / "instance.sock"
    idle = [_connect(instance_socket), _connect(instance_socket)]
    trickler = _connect(instance_socket)
    stop = threading.Event()

    def trickle():
        for byte in b'{"args":["slow"],"cwd":"/"}':
            try:
                trickler.send(bytes([byte]))
            except OSError:  # the running copy gave up on it
                return
            if stop.wait(3.0):
                return

    thread = threading.Thread(target=trickle)
    thread.start()
    try:
        time.sleep(0.5)
        started = time.monotonic()
        later = run.later_start()
        assert later.returncode == 0, later.stderr
        wait_until(run.control_window, timeout=1.0, interval=0.05, message="the control window within a second")
        assert time.monotonic() - started < 1.0
    finally:
        stop.set()
        thread.join(10)
        for peer in [*idle, trickler]:
            peer.close()
    assert run.alive()


def test_a_later_start_with_too_much_to_hand_over_is_told_why(program):
    run = program().start()
    wait_until(run.control_window, message="the control window")
    close_control_window(run)

    later = run.later_start(*["x" * 100_000] * 12)
    assert later.returncode != 0
    assert later.stderr.startswith("Unable to run Morvane Desktop: the arguments are too large to hand over "
                                   "to the running copy ("), later.stderr
    assert "at most 1048576" in later.stderr, later.stderr
    assert run.alive() and run.control_window() is None

    assert run.later_start().returncode == 0
    wait_until(run.control_window, message="the control window after a plain later start")


def test_start_removes_stale_temporary_files_and_no_write_follows_a_planted_link(program):
    run = program()
    data = run.data_home / "com.brastel.desktop.prototype"
    runtime = run.runtime_dir / "com.brastel.desktop.prototype"
    tray_icons = runtime / "icons" / "hicolor" / "scalable" / "status"
    for folder in (data, runtime, tray_icons, run.state_dir, run.evidence_dir):
        folder.mkdir(parents=True, exist_ok=True)
    runtime.chmod(0o700)
    victim = run.home / "victim"
    victim.write_text("precious")
    # Left by writes that a kill cut off.
    stale = [run.state_dir / ".state-v1.json.Ab3xY9", run.state_dir / ".state-v1.previous.json.Ab3xY9",
             data / ".language-v1.json.Qw3rT0", run.evidence_dir / ".current.json.Zx9Cv8",
             tray_icons / ".morvane-desktop-tray-symbolic.svg.Aa1Bb2"]
    for path in stale:
        path.write_bytes(b"cut off" * 1000)
    # Not the program's leftovers, or planted by someone else.
    (run.state_dir / ".state-v1.json.L1nk00").symlink_to(victim)
    (run.evidence_dir / "current.json.tmp").symlink_to(victim)
    (run.state_dir / ".state-v1.json.bak").write_text("the user's")

    run.start()
    wait_until(run.control_window, message="the control window")
    evidence = run.evidence_dir / "current.json"
    wait_until(run.read_evidence, message="the evidence file")
    first_inode = evidence.stat().st_ino  # every pass puts a new file in place
    wait_until(lambda: evidence.stat().st_ino != first_inode, message="the evidence file rewritten")

    assert [path.name for path in stale if path.exists()] == []
    assert (run.state_dir / ".state-v1.json.L1nk00").is_symlink()
    assert (run.evidence_dir / "current.json.tmp").is_symlink()
    assert (run.state_dir / ".state-v1.json.bak").read_text() == "the user's"
    assert victim.read_text() == "precious"
    assert (run.evidence_dir / "current.json").stat().st_mode & 0o777 == 0o644
    assert (run.state_dir / "state-v1.json").stat().st_mode & 0o777 == 0o600
