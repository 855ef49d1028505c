"""The program's life on a real desktop: control window, one copy per user, tray."""
import subprocess
import time

from gi.repository import Gio, GLib

from program_harness import BUILD, close_control_window, wait_until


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


def test_tray_menu_items_and_quit(program, bus, tray_watcher):
    run = program().start()
    wait_until(run.control_window, message="the control window")
    bus_name, item_path = tray_watcher.stdout.readline().split()

    def prop(name):
        return _dbus_call(bus.address, bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    assert prop("Title") == "Morvane Desktop"
    menu_path = prop("Menu")
    layout = _dbus_call(bus.address, bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
    items = [(child[0], child[1].get("label")) for child in layout[2]]
    assert [label for _, label in items] == ["修改日程", "显示控制窗口", "暂停 / 恢复桌面显示", "退出 Morvane"]

    # "显示控制窗口" brings a closed control window back.
    close_control_window(run)
    show_id = items[1][0]
    _dbus_call(bus.address, bus_name, menu_path, "com.canonical.dbusmenu", "Event",
               GLib.Variant("(isvu)", (show_id, "clicked", GLib.Variant("i", 0), 0)), None)
    wait_until(run.control_window, message="the control window after the tray item")

    quit_id = items[3][0]
    _dbus_call(bus.address, bus_name, menu_path, "com.canonical.dbusmenu", "Event",
               GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("i", 0), 0)), None)
    assert run.wait_exit(15) == 0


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
