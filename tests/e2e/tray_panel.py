# The desktop panel's side of a tray icon on a private session bus, as a
# panel sees it: a StatusNotifierWatcher that icons register with, and one-off
# calls that read an icon's menu (com.canonical.dbusmenu) and click one of its
# items, as a user's click on the panel's menu does.
#
#   tray_panel.py watch ADDRESS               owns the watcher; prints "ready",
#                                             then one JSON line per icon
#   tray_panel.py labels ADDRESS NAME PATH    prints the menu's labels (JSON)
#   tray_panel.py click ADDRESS NAME PATH LABEL
#                                             clicks the item with that label
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/StatusNotifierWatcher')
        self.items = []

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An icon gives either its object path (the library's way) or a bus name.
        if service.startswith('/'):
            name, path = sender, service
        else:
            name, path = service, '/StatusNotifierItem'
        self.items.append(name + path)
        print(json.dumps({'name': str(name), 'path': str(path)}), flush=True)
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }


def watch(address):
    from gi.repository import GLib
    bus = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
    watcher = Watcher(bus)
    # Owning the name is what an icon waits for before it registers.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del watcher, name


def menu_items(bus, name, path):
    item = bus.get_object(name, path)
    menu_path = item.Get(ITEM, 'Menu', dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(name, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface=MENU)
    out = []

    def walk(node):
        ident, props, children = node
        if 'label' in props and props.get('visible', True):
            out.append((int(ident), str(props['label'])))
        for c in children:
            walk(c)
    walk(layout)
    return menu, out


def main():
    what, address = sys.argv[1], sys.argv[2]
    if what == 'watch':
        watch(address)
        return
    bus = dbus.bus.BusConnection(address)
    menu, items = menu_items(bus, sys.argv[3], sys.argv[4])
    if what == 'labels':
        print(json.dumps([label for _, label in items]))
    elif what == 'click':
        ident = next(i for i, label in items if label == sys.argv[5])
        menu.Event(dbus.Int32(ident), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   signature='isvu', dbus_interface=MENU)
        print('ok')


if __name__ == '__main__':
    main()
