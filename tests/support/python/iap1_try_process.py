"""iap1_try as a process for end-to-end tests, on the port of a fake Apple
device: typed commands, the lines it prints, a clean quit."""

from headunit_e2e import STARTUP_SECONDS, scaled
from iap_host_process import IapHostProcess

BT_SOCKET = "/tmp/iap1_try_e2e.sock"


class Iap1TryProcess(IapHostProcess):
    def __init__(self, program, fake, transport, report, *options):
        """options: iap1_try's options after the port's URL and text."""
        if transport == "wifi":
            url, port_options = "wifi://phone", "wifi_port=%d" % fake.ready["port"]
        elif transport == "bluetooth":
            url, port_options = "bluetooth://00:11:22:33:44:55", "bt_socket=" + BT_SOCKET
        else:
            url, port_options = "usb://1-1", ""
        super().__init__([program, url, port_options] + list(options), fake.environment(), report)
        report(self.wait_for("ready ", STARTUP_SECONDS) is not None, "%s: iap1_try ready" % transport)

    def run(self, line, expect="result ", seconds=20):
        """Types line; the next line containing expect (None: none came)."""
        self.type(line)
        found = self.wait_for(expect, seconds)
        if found is None:
            print("iap1_try after %r printed: %r" % (line, self.seen[-6:]), flush=True)
        return found

    def stop(self):
        if self.process.poll() is None:
            try:
                self.type("quit")
                self.process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(timeout=scaled(10))
            except Exception:  # noqa: BLE001
                self.process.kill()
