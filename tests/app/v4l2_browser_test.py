#!/usr/bin/env python3
"""A web page in headless Chromium, started under `pccam v4l2`, sees the camera as a browser sees a
webcam: enumerateDevices() lists a video input labelled with the camera's name, and
getUserMedia({video: {width: 320, height: 240}}) gives a track whose frame, drawn on a canvas, is
the frame `pccam stream` writes of the same camera, upright (it matches the reference far better
than the reference turned upside down or mirrored). Then the browser is closed and must exit
normally. The cameras: the OV7620 (sends its frames as they are), the Sanyo (upside down) and the
HEI (mirrored), which the layer turns.

Usage: v4l2_browser_test.py PCCAM [SENSOR...]
Only the standard library is used (the DevTools client of browser_view_test.py); every wait has a
deadline."""

import base64
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_view_test import WebSocket, fail, first_page, png_pixels, wait_for  # noqa: E402

# The page: a secure context (loopback HTTP) whose script the test calls.
PAGE = b"""<!doctype html><html><body>
<video id="video" autoplay muted playsinline></video><canvas id="canvas"></canvas>
<script>
async function cameras() {
  const devices = await navigator.mediaDevices.enumerateDevices();
  return devices.filter(d => d.kind === 'videoinput').map(d => d.label);
}
async function grab() {
  const stream = await navigator.mediaDevices.getUserMedia({video: {width: 320, height: 240}});
  const track = stream.getVideoTracks()[0];
  const video = document.getElementById('video');
  video.srcObject = stream;
  await video.play();
  // A few frames in, so the one drawn is a whole frame of the running stream.
  for (let i = 0; i < 5; ++i) {
    await new Promise(done => video.requestVideoFrameCallback(() => done()));
  }
  const canvas = document.getElementById('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  canvas.getContext('2d').drawImage(video, 0, 0);
  const result = {label: track.label, settings: track.getSettings(),
                  png: canvas.toDataURL('image/png')};
  track.stop();
  return result;
}
</script></body></html>"""


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def grey(rows):
    return [[0.299 * r + 0.587 * g + 0.114 * b for r, g, b in row] for row in rows]


def correlation(a, b):
    """Pearson correlation of two equal-sized grey pictures."""
    xs = [v for row in a for v in row]
    ys = [v for row in b for v in row]
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    return sxy / ((sxx * syy) ** 0.5) if sxx > 0 and syy > 0 else 0.0


class Chromium:
    """Chromium driven through its DevTools protocol."""

    name = "chromium"

    def __init__(self, program, sensor, scratch, env, log):
        self.profile = os.path.join(scratch, sensor + "-chromium")
        os.mkdir(self.profile)
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        self.process = subprocess.Popen(
            [program, "v4l2", "--sensor", sensor, "--", browser, "--headless=new",
             "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--mute-audio", "--use-fake-ui-for-media-stream",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--user-data-dir=" + self.profile, "about:blank"],
            stdout=log, stderr=log, env=env, start_new_session=True)

    def connect(self):
        self.tools = first_page(self.profile)

    def navigate(self, url):
        self.tools.call("Page.navigate", url=url)

    def evaluate(self, expression):
        result = self.tools.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                                 returnByValue=True, timeout=60000)
        if "exceptionDetails" in result:
            return Thrown(json.dumps(result["exceptionDetails"])[:600])
        return result["result"].get("value")

    def close(self):
        self.tools.call("Browser.close")


class Firefox:
    """Firefox driven through WebDriver BiDi (its remote protocol)."""

    name = "firefox"

    def __init__(self, program, sensor, scratch, env, log):
        profile = os.path.join(scratch, sensor + "-firefox")
        os.mkdir(profile)
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            # getUserMedia without a prompt, from the real camera; nothing from the network.
            for name, value in (("media.navigator.permission.disabled", "true"),
                                ("media.navigator.streams.fake", "false"),
                                ("browser.shell.checkDefaultBrowser", "false"),
                                ("datareporting.policy.dataSubmissionEnabled", "false"),
                                ("toolkit.telemetry.reportingpolicy.firstRun", "false"),
                                ("app.update.disabledForTesting", "true"),
                                ("network.connectivity-service.enabled", "false"),
                                ("browser.safebrowsing.malware.enabled", "false"),
                                ("browser.safebrowsing.phishing.enabled", "false"),
                                ("extensions.update.enabled", "false")):
                prefs.write('user_pref("%s", %s);\n' % (name, value))
        self.log = log
        self.process = subprocess.Popen(
            [program, "v4l2", "--sensor", sensor, "--", shutil.which("firefox-esr"),
             "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0",
             "about:blank"], stdout=log, stderr=log, env=env, start_new_session=True)

    def connect(self):
        def listening():
            self.log.flush()
            with open(self.log.name) as text:
                for line in text:
                    if "WebDriver BiDi listening on " in line:
                        return line.split("listening on ")[1].strip()
            return None
        self.ws = WebSocket(wait_for("Firefox's remote protocol", listening, 60) + "/session")
        self.next_id = 0
        self.call("session.new", capabilities={})
        self.context = self.call("browsingContext.getTree")["contexts"][0]["context"]

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.next_id:
                if reply.get("type") == "error":
                    fail(method + ": " + json.dumps(reply)[:600])
                return reply.get("result", {})

    def navigate(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="complete")

    def evaluate(self, expression):
        result = self.call("script.evaluate", expression="(async () => JSON.stringify(await (%s)))()"
                           % expression, target={"context": self.context}, awaitPromise=True)
        if result.get("type") == "exception":
            return Thrown(json.dumps(result.get("exceptionDetails"))[:600])
        value = result["result"].get("value")
        return json.loads(value) if isinstance(value, str) else value

    def close(self):
        self.ws.send(json.dumps({"id": self.next_id + 1, "method": "browser.close",
                                 "params": {}}))


class Thrown(str):
    """What a script threw."""


def evaluate(browser, expression, sensor):
    value = browser.evaluate(expression)
    if isinstance(value, Thrown):
        fail("%s %s: %s threw %s" % (browser.name, sensor, expression, value))
    return value


def reference(program, sensor, scratch):
    """Frame 0 of `pccam stream` for the camera at 320x240, as grey rows."""
    out = os.path.join(scratch, sensor + "-reference.png")
    env = dict(os.environ, PCCAM_REGISTRY=os.path.join(scratch, sensor + "-stream.reg"))
    subprocess.run([program, "stream", "--sensor", sensor, "-s", "320x240", "-f", "rgb24",
                    "-C", "1", "-o", out], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    with open(out, "rb") as f:
        width, height, rows = png_pixels(f.read())
    if (width, height) != (320, 240):
        fail("pccam stream wrote a %dx%d frame" % (width, height))
    return grey(rows)


def check_camera(kind, program, sensor, base, scratch):
    expected = reference(program, sensor, scratch)
    env = dict(os.environ, PCCAM_REGISTRY=os.path.join(scratch, sensor + ".reg"))
    log = open(os.path.join(scratch, "%s-%s.log" % (sensor, kind.name)), "w+")
    browser = kind(program, sensor, scratch, env, log)
    what = "%s %s" % (kind.name, sensor)
    try:
        browser.connect()
        browser.navigate(base + "/")
        wait_for("the page", lambda: browser.evaluate("typeof grab === 'function'") is True, 30)

        card = "pccam %s camera" % sensor
        labels = evaluate(browser, "cameras()", sensor)
        if len(labels) != 1:
            fail("%s: enumerateDevices() lists %r as video inputs" % (what, labels))
        grabbed = evaluate(browser, "grab()", sensor)
        # Labels show once the page may use the camera.
        labels = evaluate(browser, "cameras()", sensor)
        if len(labels) != 1 or card not in labels[0] or card not in grabbed["label"]:
            fail("%s: the camera is labelled %r (track %r), not with %r"
                 % (what, labels, grabbed["label"], card))
        settings = grabbed["settings"]
        if (settings.get("width"), settings.get("height")) != (320, 240):
            fail("%s: the track is %sx%s" % (what, settings.get("width"), settings.get("height")))
        prefix = "data:image/png;base64,"
        width, height, rows = png_pixels(base64.b64decode(grabbed["png"][len(prefix):]))
        if (width, height) != (320, 240):
            fail("%s: the canvas holds a %dx%d frame" % (what, width, height))
        seen = grey(rows)
        upright = correlation(seen, expected)
        turned = {
            "upside down": correlation(seen, expected[::-1]),
            "mirrored": correlation(seen, [row[::-1] for row in expected]),
            "rotated": correlation(seen, [row[::-1] for row in expected[::-1]]),
        }
        print("%s: label %r; correlation with pccam stream's frame %.3f upright, %s"
              % (what, labels[0], upright,
                 ", ".join("%.3f %s" % (v, k) for k, v in turned.items())), flush=True)
        # The scene moves (a block crosses it, a counter counts), so the frames are alike, not
        # equal; the still test picture behind them decides the orientation.
        if upright < 0.8 or any(upright < v + 0.2 for v in turned.values()):
            fail("%s: the browser's frame is not pccam stream's frame upright" % what)

        browser.close()
        try:
            status = browser.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("%s: the browser did not exit when closed" % what)
        if status != 0:
            log.seek(0)
            fail("%s: the browser exited with %d:\n%s" % (what, status, log.read()[-3000:]))
        print("%s: the browser exited with 0" % what, flush=True)
    finally:
        if browser.process.poll() is None:
            os.killpg(browser.process.pid, signal.SIGKILL)
            browser.process.wait()
        log.close()


def main():
    if len(sys.argv) < 2:
        fail("usage: v4l2_browser_test.py PCCAM [SENSOR...]")
    program = sys.argv[1]
    sensors = sys.argv[2:] or ["ov7620", "sanyo", "hei"]
    browsers = [kind for kind, command in ((Chromium, "chromium"), (Firefox, "firefox-esr"))
                if shutil.which(command)]
    if not browsers:
        print("SKIP: neither chromium nor firefox-esr is installed (scripts/setup.sh installs "
              "them)", flush=True)
        return
    scratch = tempfile.mkdtemp(prefix="pccam-v4l2-browser-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        base = "http://127.0.0.1:%d" % server.server_address[1]
        for kind in browsers:
            for sensor in sensors:
                check_camera(kind, program, sensor, base, scratch)
    finally:
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
