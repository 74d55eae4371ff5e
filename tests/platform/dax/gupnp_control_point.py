#!/usr/bin/python3
"""An independent UPnP control point (GUPnP 1.6 through PyGObject) for the
DLNA stand-in's tests: builds a device proxy from the fetched description
(or, with --discover, finds the device by SSDP: GUPnP's control point
searches for the type and follows the answers and announcements), calls
actions and subscribes to events, printing one line per step:

    gupnp_control_point.py <description URL> <step>...
    gupnp_control_point.py --discover <device type> <step>...

A step "Action|In=value;In=value|Out,Out" calls the action with those
arguments and prints "Action ok <out values>" or "Action error <code>
<message>"; "events" subscribes to UpdateID, prints "SUBSCRIBED", then
"UPDATEID <n>" for each value until two have come or 30 s pass."""

import ctypes
import sys
import tempfile
import urllib.parse
import urllib.request

import gi
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402


class XmlNode(ctypes.Structure):
    pass


XmlNode._fields_ = [("_private", ctypes.c_void_p), ("type", ctypes.c_int), ("name", ctypes.c_char_p),
                    ("children", ctypes.POINTER(XmlNode)), ("last", ctypes.POINTER(XmlNode)),
                    ("parent", ctypes.POINTER(XmlNode)), ("next", ctypes.POINTER(XmlNode))]


def device_element(doc):
    """The root "device" element of a GUPnP XML document, as the capsule
    PyGObject takes for a pointer property."""
    gupnp = ctypes.CDLL("libgupnp-1.6.so.0")
    xml2 = ctypes.CDLL("libxml2.so.2")
    gupnp.gupnp_xml_doc_get_doc.restype = ctypes.c_void_p
    gupnp.gupnp_xml_doc_get_doc.argtypes = [ctypes.c_void_p]
    xml2.xmlDocGetRootElement.restype = ctypes.POINTER(XmlNode)
    xml2.xmlDocGetRootElement.argtypes = [ctypes.c_void_p]
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_New.restype = ctypes.py_object
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    root = xml2.xmlDocGetRootElement(gupnp.gupnp_xml_doc_get_doc(api.PyCapsule_GetPointer(doc.__gpointer__, None)))
    node = root.contents.children
    while node:
        if node.contents.type == 1 and node.contents.name == b"device":
            return api.PyCapsule_New(ctypes.cast(node, ctypes.c_void_p).value, None, None)
        node = node.contents.next
    raise SystemExit("no device element")


def call(service, name, args):
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(args.keys()), list(args.values()))
    service.call_action(action, None)
    return action


def discover(context, target):
    """The first device of target that answers GUPnP's own search (SSDP
    M-SEARCH and NOTIFY), within 30 s; prints "DISCOVERED <udn> <location>"."""
    control_point = GUPnP.ControlPoint.new(context, target)
    loop = GLib.MainLoop()
    found = []

    def on_available(cp, proxy):
        if not found:
            found.append(proxy)
            loop.quit()

    control_point.connect("device-proxy-available", on_available)
    control_point.set_active(True)
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    if not found:
        print("NOT DISCOVERED", flush=True)
        raise SystemExit(1)
    print("DISCOVERED", found[0].get_udn(), found[0].get_location(), flush=True)
    return control_point, found[0]


def main():
    context = GUPnP.Context.new("lo", 0)
    if sys.argv[1] == "--discover":
        control_point, proxy = discover(context, sys.argv[2])
        steps = sys.argv[3:]
    else:
        url = sys.argv[1]
        with tempfile.NamedTemporaryFile(suffix=".xml") as desc:
            desc.write(urllib.request.urlopen(url, timeout=30).read())
            desc.flush()
            doc = GUPnP.XMLDoc.new_from_path(desc.name)
        parts = urllib.parse.urlsplit(url)
        base = "%s://%s/" % (parts.scheme, parts.netloc)
        proxy = GUPnP.DeviceProxy(resource_factory=GUPnP.ResourceFactory.get_default(), context=context, document=doc,
                                  element=device_element(doc), location=url,
                                  url_base=GLib.Uri.parse(base, GLib.UriFlags.NONE))
        steps = sys.argv[2:]
    service = proxy.list_services()[0]
    for step in steps:
        if step != "events":
            name, _, rest = step.partition("|")
            ins, _, outs = rest.partition("|")
            args = dict(pair.split("=", 1) for pair in ins.split(";") if pair)
            out_names = [o for o in outs.split(",") if o]
            try:
                action = call(service, name, args)
                ok, values = action.get_result_list(out_names, [GObject.TYPE_STRING] * len(out_names))
                print(name, "ok", *(values or []), flush=True)
            except GLib.Error as e:
                print(name, "error", e.code, e.message.replace("\n", " "), flush=True)
        else:
            loop = GLib.MainLoop()
            seen = []

            def on_update(proxy, variable, value):
                seen.append(value)
                print("UPDATEID", value, flush=True)
                if len(seen) >= 2:
                    loop.quit()

            service.add_notify("UpdateID", GObject.TYPE_UINT, on_update)
            service.set_subscribed(True)
            print("SUBSCRIBED", flush=True)
            GLib.timeout_add_seconds(30, loop.quit)
            loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
