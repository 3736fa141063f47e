#!/usr/bin/python3
"""A desktop portal that knows one setting, the appearance's colour scheme, on the bus given.

usage: fake_portal.py <bus address> <scheme 0|1|2> [--read-only]
Prints "ready" once it owns the portal's name. Each line "<scheme>" on standard input changes
the scheme and announces it as the portal does. --read-only answers like a portal older than
version 2, which has no ReadOne and wraps the value of Read in a second variant.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme, read_only):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme
        self.read_only = read_only

    def value(self):
        return dbus.UInt32(self.scheme, variant_level=1)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if self.read_only:
            raise dbus.exceptions.DBusException("no such method", name="org.freedesktop.DBus.Error.UnknownMethod")
        return self.lookup(namespace, key)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        value = self.lookup(namespace, key)
        return dbus.UInt32(value, variant_level=2) if self.read_only else value

    def lookup(self, namespace, key):
        if namespace != APPEARANCE or key != "color-scheme":
            raise dbus.exceptions.DBusException("not found", name="org.freedesktop.portal.Error.NotFound")
        return self.value()

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    address, scheme = sys.argv[1], int(sys.argv[2])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    portal = Portal(bus, scheme, "--read-only" in sys.argv)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        portal.scheme = int(line)
        portal.SettingChanged(APPEARANCE, "color-scheme", portal.value())
        print("changed", flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
