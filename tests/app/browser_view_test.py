#!/usr/bin/env python3
"""`pccam serve` seen in a real browser: headless Chromium, driven through its DevTools protocol,
opens the page from a server on a free loopback port. The picture shows and changes over time,
moving the brightness slider (with the keyboard, as a user would) makes it brighter, and after a
reload the slider shows the new value. On the HEI and Sanyo cameras' pages every control shows
its value ("not set" outside the published range), End and Home (and the mouse at either end)
take each slider to the published maximum and minimum, which the camera then reports, and
controls the driver refuses cannot be moved.

Usage: browser_view_test.py PCCAM [--page-png PATH]   (PATH: also save the HEI page there)
Only the standard library is used; every wait has a deadline."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, probe, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    fail("gave up waiting for " + what)


class WebSocket:
    """The client side of RFC 6455, enough for the DevTools protocol: text frames, masked."""

    def __init__(self, url):
        rest = url[len("ws://"):]
        hostport, path = rest.split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET /" + path + " HTTP/1.1\r\nHost: " + hostport + "\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                fail("DevTools closed the websocket handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            fail("DevTools refused the websocket: " + head.decode(errors="replace"))

    def _exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                fail("DevTools closed the websocket")
            data += chunk
        return data

    def send(self, text):
        payload = text.encode()
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def receive(self):
        message = b""
        while True:
            first, second = self._exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8))[0]
            mask = self._exact(4) if second & 0x80 else None
            payload = self._exact(length)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x8:
                fail("DevTools closed the websocket")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if first & 0x80:
                return message.decode()


class DevTools:
    def __init__(self, url):
        self.ws = WebSocket(url)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    fail(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")


def first_page(profile):
    """DevTools on the first page of a Chromium started with --remote-debugging-port=0 and the
    profile folder `profile`, its page events enabled."""
    port_file = os.path.join(profile, "DevToolsActivePort")
    port = wait_for("Chromium's DevTools port",
                    lambda: os.path.exists(port_file) and
                    open(port_file).read().split("\n")[0].strip(), 60)
    targets = wait_for("a page in Chromium", lambda: [
        t for t in json.loads(urllib.request.urlopen(
            "http://127.0.0.1:%s/json/list" % port, timeout=10).read())
        if t.get("type") == "page"], 30)
    tools = DevTools(targets[0]["webSocketDebuggerUrl"])
    tools.call("Page.enable")
    return tools


def png_pixels(data):
    """(width, height, rows of RGB triples) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("the screenshot is not a PNG")
    at, idat, width, height, channels = 8, b"", 0, 0, 3
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                fail("unexpected PNG kind %d/%d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + guess) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def luma(pixel):
    r, g, b = pixel
    return 0.299 * r + 0.587 * g + 0.114 * b


def picture(tools):
    """The live picture as it is on screen, decoded."""
    box = tools.evaluate(
        "(() => { const r = document.getElementById('view').getBoundingClientRect();"
        " return {x: r.x, y: r.y, width: r.width, height: r.height}; })()")
    shot = tools.call("Page.captureScreenshot", format="png",
                      clip=dict(box, scale=1))
    return png_pixels(base64.b64decode(shot["data"]))


def mean_luma(shot):
    _, _, rows = shot
    values = [luma(p) for row in rows for p in row]
    return sum(values) / len(values)


def changed_pixels(a, b):
    return sum(1 for ra, rb in zip(a[2], b[2]) for pa, pb in zip(ra, rb)
               if abs(luma(pa) - luma(pb)) > 24)


def http_json(base, path, body=None):
    request = urllib.request.Request(base + path)
    if body is not None:
        request.data = json.dumps(body).encode()
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


def control_value(base, name):
    for control in http_json(base, "/api/controls"):
        if control["name"] == name:
            return control["value"]
    return None


def press(tools, key, code):
    for kind in ("rawKeyDown", "keyUp"):
        tools.call("Input.dispatchKeyEvent", type=kind, key=key, code=key,
                   windowsVirtualKeyCode=code, nativeVirtualKeyCode=code)


def click(tools, element_id, fraction):
    """A mouse click on the element, `fraction` of the way across it."""
    box = tools.evaluate(
        "(() => { const e = document.getElementById(%s); e.scrollIntoView({block: 'center'});"
        " const r = e.getBoundingClientRect();"
        " return {x: r.x, y: r.y, width: r.width, height: r.height}; })()" % json.dumps(element_id))
    x = box["x"] + 2 + fraction * (box["width"] - 4)
    y = box["y"] + box["height"] / 2
    tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
    for kind in ("mousePressed", "mouseReleased"):
        tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)
        time.sleep(0.05)


def check_sliders(tools, program, sensor, scratch, page_png=None):
    """The page of one camera: each control as the API has it, and each slider's ends reached."""
    env = dict(os.environ, PCCAM_REGISTRY=os.path.join(scratch, sensor + ".reg"))
    server = subprocess.Popen([program, "serve", "--sensor", sensor, "--port", "0",
                               "--exit-after", "120"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        first = server.stdout.readline()
        if "http://127.0.0.1:" not in first:
            fail("pccam serve --sensor %s did not start: %s" % (sensor, first))
        base = first.split()[2].rstrip("/")
        controls = http_json(base, "/api/controls")
        tools.call("Page.navigate", url=base + "/")
        last = "control-" + controls[-1]["name"]
        wait_for("the %s page's controls" % sensor,
                 lambda: tools.evaluate("!!document.getElementById(%s)" % json.dumps(last)), 30)
        if page_png:
            wait_for("the %s picture" % sensor, lambda: tools.evaluate(
                "document.getElementById('view').naturalWidth > 0"), 30)
            time.sleep(1.5)  # the figures fill in
            shot = tools.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
            with open(page_png, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
        moved = 0
        for c in controls:
            name, low, high = c["name"], c["min"], c["max"]
            element = "document.getElementById(%s)" % json.dumps("control-" + name)
            shown = tools.evaluate(
                "(() => { const e = %s; const o = e.parentElement.querySelector('output');"
                " return {type: e.type, value: e.value, checked: e.checked, disabled: e.disabled,"
                " step: e.step, out: o.textContent, why: e.title}; })()" % element)
            value = c["value"]
            in_range = value is not None and low <= value <= high
            expected = str(value) if in_range else "not set"
            if shown["out"] != expected:
                fail("%s %s shows %r, the camera has %r" % (sensor, name, shown["out"], value))
            refused = not c["readable"] or not c["settable"]
            if shown["disabled"] != refused:
                fail("%s %s: disabled %s, refused %s" % (sensor, name, shown["disabled"], refused))
            if refused:
                if "driver" not in shown["why"]:
                    fail("%s %s does not say why it is disabled: %r" % (sensor, name, shown["why"]))
                click(tools, "control-" + name, 1.0)
                time.sleep(0.3)
                if control_value(base, name) != value:
                    fail("%s %s moved though the driver refuses it" % (sensor, name))
                continue
            if "menu" in c:
                # A menu of names: choosing the last one is what the camera then reads, or, where
                # the camera has no such input, the page says the change did not take.
                options = tools.evaluate("Array.from(%s.options).filter(o => !o.disabled)"
                                         ".map(o => [Number(o.value), o.textContent])" % element)
                if shown["type"] != "select-one" or options != [[i["value"], i["name"]]
                                                                for i in c["menu"]]:
                    fail("%s %s: not a menu of %r (%s, %r)" % (sensor, name, c["menu"],
                                                                shown["type"], options))
                last = c["menu"][-1]["value"]
                tools.evaluate("(() => { const e = %s; e.value = %s;"
                               " e.dispatchEvent(new Event('change')); })()"
                               % (element, json.dumps(str(last))))
                if in_range:
                    wait_for("%s %s to become %s from its menu" % (sensor, name, last),
                             lambda: control_value(base, name) == last, 15)
                else:
                    wait_for("%s %s to say the change did not take" % (sensor, name),
                             lambda: "did not take" in tools.evaluate(
                                 "document.getElementById('message').textContent"), 15)
                continue
            if low == 0 and high == 1:
                if shown["type"] != "checkbox" or shown["checked"] != (value == 1):
                    fail("%s %s: a 0/1 control is not a switch showing %r" % (sensor, name, value))
                continue
            if shown["type"] != "range" or shown["step"] != "1":
                fail("%s %s: not a step-1 slider (%s, step %s)" % (sensor, name, shown["type"],
                                                                    shown["step"]))
            if in_range and shown["value"] != str(value):
                fail("%s %s: the slider sits at %s, the value is %s" % (sensor, name,
                                                                       shown["value"], value))
            # The keyboard's ends, then the mouse's (for the first slider): each is what the
            # camera then reports. A control that reads "not set" may stay so whatever is set
            # (the video input of a camera without a video decoder): there the set must be taken.
            tools.evaluate(element + ".focus()")
            for key, code, end in (("End", 35, high), ("Home", 36, low)):
                press(tools, key, code)
                if in_range:
                    wait_for("%s %s's slider to reach %s with %s" % (sensor, name, end, key),
                             lambda: tools.evaluate(element + ".value") == str(end), 5)
                    wait_for("%s %s to reach %s with %s" % (sensor, name, end, key),
                             lambda: control_value(base, name) == end, 15)
                else:
                    # The page then shows what the camera reads back, "not set" again.
                    time.sleep(0.5)
                    said = tools.evaluate("document.getElementById('message').textContent")
                    if said and "did not take" not in said:
                        fail("%s %s=%s was refused: %s" % (sensor, name, end, said))
            if not in_range:
                continue
            if moved == 0:
                for fraction, end in ((1.0, high), (0.0, low)):
                    time.sleep(0.5)  # the answer to the last change has reached the page
                    click(tools, "control-" + name, fraction)
                    wait_for("%s %s's slider to reach %s with the mouse" % (sensor, name, end),
                             lambda: tools.evaluate(element + ".value") == str(end), 5)
                    wait_for("%s %s to reach %s with the mouse (the page says %r)" % (
                                 sensor, name, end,
                                 tools.evaluate("document.getElementById('message').textContent")),
                             lambda: control_value(base, name) == end, 15)
            moved += 1
        print("%s: %d controls shown as the camera has them, %d sliders moved end to end"
              % (sensor, len(controls), moved))
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.communicate()


def main():
    if len(sys.argv) < 2:
        fail("usage: browser_view_test.py PCCAM [--page-png PATH]")
    program = sys.argv[1]
    page_png = sys.argv[sys.argv.index("--page-png") + 1] if "--page-png" in sys.argv else None
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        fail("chromium is not installed (scripts/setup.sh installs it)")

    scratch = tempfile.mkdtemp(prefix="pccam-browser-")
    env = dict(os.environ, PCCAM_REGISTRY=os.path.join(scratch, "registry.reg"))
    server = subprocess.Popen([program, "serve", "--port", "0", "--exit-after", "150"],
                              stdout=subprocess.PIPE, text=True, env=env)
    chrome = None
    try:
        first = server.stdout.readline()
        if "http://127.0.0.1:" not in first:
            fail("pccam serve did not start: " + first)
        base = first.split()[2].rstrip("/")
        profile = os.path.join(scratch, "profile")
        os.mkdir(profile)
        chrome = subprocess.Popen(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", "--mute-audio", "--window-size=1000,900",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--user-data-dir=" + profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        tools = first_page(profile)
        tools.call("Runtime.enable")

        ready = ("(() => { const v = document.getElementById('view');"
                 " const s = document.getElementById('control-brightness');"
                 " return !!(v && v.naturalWidth > 0 && s) && s.value; })()")
        tools.call("Page.navigate", url=base + "/")
        wait_for("the picture and the brightness slider", lambda: tools.evaluate(ready), 30)
        time.sleep(1.0)

        # The picture shows (not one flat colour) and moves: the scene's block and counter.
        a = picture(tools)
        time.sleep(1.0)
        b = picture(tools)
        width, height, _ = a
        if width < 100 or height < 100:
            fail("the picture is %dx%d on screen" % (width, height))
        spread = max(luma(p) for row in a[2] for p in row) - min(luma(p) for row in a[2] for p in row)
        if spread < 64:
            fail("the picture looks flat (luma spread %.0f)" % spread)
        moved = changed_pixels(a, b)
        if moved < 50:
            fail("the picture did not change in a second (%d pixels changed)" % moved)
        before = (mean_luma(a) + mean_luma(b)) / 2

        # The brightness slider, moved to its end with the keyboard (the last step in range).
        slider = "document.getElementById('control-brightness')"
        start = tools.evaluate(slider + ".value")
        tools.evaluate(slider + ".focus()")
        for kind in ("rawKeyDown", "keyUp"):
            tools.call("Input.dispatchKeyEvent", type=kind, key="End", code="End",
                       windowsVirtualKeyCode=35, nativeVirtualKeyCode=35)
        maximum = tools.evaluate(slider + ".value")
        if int(maximum) <= int(start):
            fail("the End key left the brightness slider at %s" % maximum)
        wait_for("the camera to take brightness %s (the page says %r)" % (
                     maximum, tools.evaluate("document.getElementById('message').textContent")),
                 lambda: str(control_value(base, "brightness")) == str(maximum), 15)
        time.sleep(1.0)  # frames made after the change reach the page
        after = mean_luma(picture(tools))
        if after < before + 10:
            fail("brightness %s did not brighten the picture (mean luma %.1f, then %.1f)"
                 % (maximum, before, after))

        # A reload shows the slider where it was left, from the camera's own value.
        tools.call("Page.reload", ignoreCache=True)
        shown = wait_for("the page again", lambda: tools.evaluate(ready), 30)
        if str(shown) != str(maximum):
            fail("after a reload the slider shows %s, not %s" % (shown, maximum))

        print("picture %dx%d; %d pixels moved in a second; mean luma %.1f, %.1f at brightness %s;"
              " slider after reload %s" % (width, height, moved, before, after, maximum, shown))

        # The README's picture is the HEI camera's page, as it opens.
        check_sliders(tools, program, "hei", scratch, page_png)
        check_sliders(tools, program, "sanyo", scratch)
    finally:
        if chrome is not None:
            os.killpg(chrome.pid, signal.SIGTERM)
            try:
                chrome.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(chrome.pid, signal.SIGKILL)
                chrome.wait()
        server.send_signal(signal.SIGINT)
        try:
            rest, _ = server.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            rest, _ = server.communicate()
        shutil.rmtree(scratch, ignore_errors=True)
    if server.returncode != 0 or "settings saved" not in rest:
        fail("pccam serve did not stop cleanly: exit %s, %r" % (server.returncode, rest))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
