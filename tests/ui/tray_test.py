"""The tray icon as a desktop's tray sees it over StatusNotifierItem. A
minimal tray host (the watcher) on a private session bus; the real selvane
under Xvfb registers its icon there. Run under dbus-run-session and xvfb-run."""
import os
import sys
import time
import unittest

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

# Qt reads the watcher's properties through its introspection data.
INTROSPECTION = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A bus name, or an object path on the sender's connection.
        self.items.append(str(service) if not str(service).startswith("/") else str(sender))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return INTROSPECTION


def run_until(cond, seconds=20.0):
    """Serves the bus until cond holds or the time is up."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)
    return cond()


def call(method, *args):
    """A call to the program that serves the bus while it waits: the program
    may be asking the watcher something at the same time."""
    box = {}
    method(*args, reply_handler=lambda *reply: box.setdefault("reply", reply),
           error_handler=lambda error: box.setdefault("error", error))
    if not run_until(lambda: box):
        raise AssertionError(f"no answer to {method}")
    if "error" in box:
        raise box["error"]
    reply = box["reply"]
    return reply[0] if len(reply) == 1 else reply


class TrayOverStatusNotifierItem(unittest.TestCase):
    def test_icon_tip_menu_and_quit(self):
        bus = dbus.SessionBus()
        name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (held while the test runs)
        watcher = Watcher(bus)
        sv = harness.Selvane(BIN)
        try:
            env = {k: v for k, v in os.environ.items() if k != "QT_QPA_PLATFORM"}
            sv.start(wait=False, env=env)
            self.assertTrue(run_until(lambda: watcher.items or sv.proc.poll() is not None),
                            "the icon never registered")
            self.assertIsNone(sv.proc.poll())
            harness.wait_for_port(harness.PORT, sv.proc)
            self.assertNotIn("无系统托盘", sv.log())

            service = watcher.items[0]
            item = bus.get_object(service, "/StatusNotifierItem", introspect=False)
            props = call(dbus.Interface(item, dbus.PROPERTIES_IFACE).GetAll, ITEM)
            self.assertEqual(str(props["ToolTip"][2]), "VD-530设备驱动程序")
            self.assertGreater(len(props["IconPixmap"]), 0, "the drawn icon")

            menu = dbus.Interface(bus.get_object(service, props["Menu"], introspect=False), MENU)
            _, layout = call(menu.GetLayout, 0, -1, dbus.Array([], signature="s"))
            entries = [(int(child[0]), str(child[1].get("label", ""))) for child in layout[2]]
            self.assertEqual([label for _, label in entries], ["退出"])

            call(menu.Event, entries[0][0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
            self.assertEqual(sv.proc.wait(timeout=10), 0)
        finally:
            sv.cleanup()


if __name__ == "__main__":
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    unittest.main(verbosity=2)
