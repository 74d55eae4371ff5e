#!/usr/bin/python3
"""A plain UPnP control point for trying and testing devices by hand
(Debian's python3, standard library only).

    upnp_client.py call <description URL> <action> [Name=value ...]
        (the description URL may be a track cache's "cloudcache://" URL)
        Calls the action on the device's first service (or the one named
        with --service) and prints each result element as "Name value", or
        "UPnPError <code> <description>" (exit status 1) for a fault. A
        body that is no SOAP envelope is printed as it came.

    upnp_client.py listen <description URL> [--seconds N]
        Subscribes to the service's events with a callback on a local
        http.server and prints each NOTIFY as "SEQ <n> UpdateID <id>"; an
        UpdateData value that is itself a list of items is printed one item
        a line ("  <element> key=value ..."), any other evented variable
        as "  <name> <value>".
"""

import argparse
import http.client
import http.server
import sys
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"
EVENT_NS = "{urn:schemas-upnp-org:event-1-0}"
CONTROL_NS = "{urn:schemas-upnp-org:control-1-0}"


def local(tag):
    return tag.rsplit("}", 1)[-1]


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def find_service(description_url, wanted):
    # A track cache's "cloudcache://" server URL names its description over http.
    if description_url.startswith("cloudcache://"):
        description_url = "http://" + description_url[len("cloudcache://"):]
    with urllib.request.urlopen(description_url, timeout=10) as response:
        root = ET.fromstring(response.read())
    for service in root.iter(DEVICE_NS + "service"):
        service_type = service.findtext(DEVICE_NS + "serviceType", "")
        if wanted and wanted not in service_type:
            continue
        return {
            "type": service_type,
            "control": urllib.parse.urljoin(description_url, service.findtext(DEVICE_NS + "controlURL", "")),
            "event": urllib.parse.urljoin(description_url, service.findtext(DEVICE_NS + "eventSubURL", "")),
        }
    raise SystemExit("no such service in " + description_url)


def request(url, method, body=b"", headers=None):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=30)
    path = parts.path + ("?" + parts.query if parts.query else "")
    connection.request(method, path or "/", body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response, data


def call(args):
    service = find_service(args.url, args.service)
    arguments = []
    for pair in args.arguments:
        name, _, value = pair.partition("=")
        arguments.append("<%s>%s</%s>" % (name, xml_escape(value), name))
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="%s" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            '<s:Body><u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>'
            % (SOAP_ENV, args.action, service["type"], "".join(arguments), args.action)).encode()
    response, data = request(service["control"], "POST", body, {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"%s#%s"' % (service["type"], args.action),
    })
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        root = None
    if root is None or local(root.tag) != "Envelope":
        sys.stdout.write(data.decode("utf-8", "replace"))
        return 0 if response.status == 200 else 1
    body_element = root.find("{%s}Body" % SOAP_ENV)
    fault = body_element.find("{%s}Fault" % SOAP_ENV) if body_element is not None else None
    if fault is not None:
        error = fault.find(".//" + CONTROL_NS + "UPnPError")
        code = error.findtext(CONTROL_NS + "errorCode", "") if error is not None else ""
        text = error.findtext(CONTROL_NS + "errorDescription", "") if error is not None else ""
        print("UPnPError", code, text)
        return 1
    for result in list(body_element)[0] if body_element is not None and len(body_element) else []:
        print(local(result.tag), result.text or "")
    return 0


def print_items(text):
    """Prints a value that holds a list of items one item a line; false when
    it is no such list."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return False
    for item in root:
        fields = " ".join("%s=%s" % (local(field.tag), field.text or "") for field in item)
        print("  %s %s" % (local(item.tag), fields), flush=True)
    return True


class NotifyPrinter(http.server.BaseHTTPRequestHandler):
    lock = threading.Lock()

    # Printed before the answer: a device sends its next event message only
    # once this one is answered, and each comes on a thread of its own here,
    # so answering first could print a later message before this one.
    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with NotifyPrinter.lock:
            self.print_message(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def print_message(self, body):
        values = {}
        try:
            for prop in ET.fromstring(body).iter(EVENT_NS + "property"):
                for variable in prop:
                    values[local(variable.tag)] = variable.text or ""
        except ET.ParseError:
            print("SEQ", self.headers.get("SEQ"), "unreadable body", flush=True)
            return
        print("SEQ", self.headers.get("SEQ"), "UpdateID", values.pop("UpdateID", "-"), flush=True)
        for name, value in values.items():
            if name != "UpdateData" or not print_items(value):
                print("  %s %s" % (name, value), flush=True)

    def log_message(self, *args):
        pass


def listen(args):
    service = find_service(args.url, args.service)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotifyPrinter)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    response, _ = request(service["event"], "SUBSCRIBE", headers={
        "CALLBACK": "<http://127.0.0.1:%d/>" % server.server_address[1],
        "NT": "upnp:event",
        "TIMEOUT": "Second-1800",
    })
    if response.status != 200:
        print("SUBSCRIBE refused:", response.status)
        return 1
    sid = response.getheader("SID")
    try:
        time.sleep(args.seconds)
    except KeyboardInterrupt:
        pass
    request(service["event"], "UNSUBSCRIBE", headers={"SID": sid})
    server.shutdown()
    return 0


def main():
    parser = argparse.ArgumentParser(description="A plain UPnP control point.")
    parser.add_argument("--service", default="", help="part of the service type to use")
    commands = parser.add_subparsers(dest="command", required=True)
    call_parser = commands.add_parser("call")
    call_parser.add_argument("url")
    call_parser.add_argument("action")
    call_parser.add_argument("arguments", nargs="*")
    listen_parser = commands.add_parser("listen")
    listen_parser.add_argument("url")
    listen_parser.add_argument("--seconds", type=float, default=3600.0)
    args = parser.parse_args()
    return call(args) if args.command == "call" else listen(args)


if __name__ == "__main__":
    sys.exit(main())
