"""A poster counts as presented only once the compositing manager drew it: a window manager
that says it answers frames (_NET_WM_FRAME_DRAWN) and never does keeps every poster from
being ready, however cleanly its page draws."""
import time

from Xlib import X, Xatom, display as xdisplay

from program_harness import wait_until

NOT_SHOWN = "桌面海报尚未显示。"


class SilentCompositor:
    """Claims on the root window that a window manager runs and answers frames, and answers none."""

    def __init__(self, desktop):
        self.connection = xdisplay.Display(desktop.display)
        root = self.connection.screen().root
        atom = self.connection.intern_atom
        self.check = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
        self.check.change_property(atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW, 32, [self.check.id])
        self.check.change_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, b"silent compositor")
        root.change_property(atom("_NET_SUPPORTED"), Xatom.ATOM, 32,
                             [atom("_NET_WM_FRAME_DRAWN"), atom("_NET_WM_FRAME_TIMINGS"),
                              atom("_NET_WM_SYNC_REQUEST"), atom("_NET_SUPPORTING_WM_CHECK")])
        root.change_property(atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW, 32, [self.check.id])
        self.connection.sync()

    def leave(self):
        root = self.connection.screen().root
        root.delete_property(self.connection.intern_atom("_NET_SUPPORTING_WM_CHECK"))
        root.delete_property(self.connection.intern_atom("_NET_SUPPORTED"))
        self.check.destroy()
        self.connection.sync()
        self.connection.close()


def posters(run):
    evidence = run.read_evidence() or {}
    return [d for d in evidence.get("displays", []) if d["label"]]


def test_a_poster_the_compositor_never_drew_is_not_ready(program, desktop):
    compositor = SilentCompositor(desktop)
    left = False
    try:
        run = program().start()

        # The pages draw and report cleanly, yet nothing answers their frames.
        def drawn_but_unseen():
            entries = posters(run)
            return len(entries) == 2 and all(d["report"] and d["report"]["phase"] != "loading" for d in entries)
        wait_until(drawn_but_unseen, timeout=40, message="both pages reporting a drawn poster")
        deadline = time.monotonic() + 18  # past the remaps, which do not help here
        while time.monotonic() < deadline:
            for entry in posters(run):
                assert not entry["ready"], entry
                assert entry["native"]["presented"] is False, entry["native"]
            time.sleep(1)
        assert all(entry["error"] == NOT_SHOWN for entry in posters(run)), posters(run)
        assert run.alive()

        # Without that claim the window's own state is all there is to know: ready.
        compositor.leave()
        left = True

        def ready():
            entries = posters(run)
            return len(entries) == 2 and all(d["ready"] and d["native"]["presented"] for d in entries)
        wait_until(ready, timeout=30, message="the posters ready once no compositor claims to answer frames")
    finally:
        if not left:
            compositor.leave()
