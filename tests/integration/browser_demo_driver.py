#!/usr/bin/python3
# Drives the demo page in headless Chromium through the DevTools protocol.
#
#   browser_demo_driver.py PAGE_URL SCREENSHOT_DIR [MODES [USER:PASSWORD]]
#
# MODES is a comma list of websocket, sse, polyfill (default all three). With USER:PASSWORD the server
# admits only that user: the client's own connections with and without the right password are checked.
#
# For each transport (WebSocket; the server-sent events fall-back with the browser's own EventSource;
# the fall-back again with the page's EventSource polyfill) it loads the page, opens the connection with
# the page's button, sends with it and checks the echo in the page's log, then sends large, multi-line,
# non-ASCII and bursts of messages and runs two connections side by side in the one page. It prints one
# line per check ("ok ...") and ends with "done"; the first failure prints "fail ..." and exits 1.
import asyncio
import base64
import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import websockets

CHROMIUM = "/usr/bin/chromium"
TIMEOUT = 30


def die_with_parent():
    # The browser goes when this driver goes, even when the test kills it.
    ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


class Failure(Exception):
    pass


def say(*words):
    print(*words, flush=True)


class Browser:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="jov-chromium-")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-dev-shm-usage", "--window-size=1000,800",
             "--user-data-dir=" + self.dir, "--remote-debugging-port=0", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=die_with_parent)
        # Port 0 lets the browser take a free port; it writes the port and path to this file.
        active = os.path.join(self.dir, "DevToolsActivePort")
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise Failure("chromium ended at start with code %s" % self.proc.returncode)
            try:
                with open(active) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    return "ws://127.0.0.1:%s%s" % (lines[0].strip(), lines[1].strip())
            except OSError:
                pass
            time.sleep(0.05)
        raise Failure("chromium did not open its debugging port")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except OSError:
                pass
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """One page target over the browser's DevTools connection (flat sessions)."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pending = {}
        self.session = None
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            fut = self.pending.pop(msg.get("id"), None)
            if fut is not None and not fut.done():
                fut.set_result(msg)

    async def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        fut = asyncio.get_event_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps(msg))
        reply = await asyncio.wait_for(fut, TIMEOUT)
        if "error" in reply:
            raise Failure("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    async def new_page(self):
        target = await self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = await self.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                                   session=False)
        self.session = attached["sessionId"]
        self.target = target["targetId"]
        await self.call("Page.enable")
        await self.call("Runtime.enable")

    async def close_page(self):
        await self.call("Target.closeTarget", {"targetId": self.target}, session=False)
        self.session = None

    async def eval(self, expression):
        r = await self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                 "awaitPromise": True})
        if "exceptionDetails" in r:
            raise Failure("page script failed: %s" % json.dumps(r["exceptionDetails"])[:500])
        return r["result"].get("value")

    async def wait_for(self, expression, what, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if await self.eval(expression):
                return
            await asyncio.sleep(0.05)
        log = await self.eval("document.getElementById('log') ? document.getElementById('log').textContent : ''")
        raise Failure("%s did not happen; page log: %r" % (what, (log or "")[-1500:]))


def log_has(text):
    return "document.getElementById('log').textContent.split('\\n').indexOf(%s) >= 0" % json.dumps(text)


# What a page script collects from a connection of its own (other than the demo's).
PROBE = r"""
window.jovProbe = function (name, transport, user, password) {
  var p = window[name] = { texts: [], streams: [], opened: false, closed: null, errors: 0 };
  var c = p.c = new jovWebSocket({ host: "%(host)s", transport: transport, user: user, password: password });
  c.on("open", function () { p.opened = true; });
  c.on("message", function (t) { p.texts.push(t); });
  c.on("stream", function (d, t) { p.streams.push({ text: t, data: Array.prototype.slice.call(d) }); });
  c.on("error", function () { p.errors++; });
  c.on("close", function (code, reason, clean) { p.closed = [code, reason, clean]; });
  return c.transport;
};
true
"""


def check_png(data, path):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("the screenshot is not a PNG")
    width, height = struct.unpack(">II", data[16:24])
    if width < 200 or height < 200:
        raise Failure("the screenshot is %dx%d" % (width, height))
    # The picture must not be blank: the rows decompressed from IDAT must hold more than a few values.
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    pixels = zlib.decompress(idat)
    if len(set(pixels)) < 16:
        raise Failure("the screenshot looks blank")
    with open(path, "wb") as f:
        f.write(data)


async def open_page(browser_ws, page_url, mode):
    """A new page on page_url with the transports that mode takes away hidden, once it and the client
    script have loaded."""
    s = Session(browser_ws)
    await s.new_page()
    if mode != "websocket":
        # The page must take its fall-back: no WebSocket before any of its scripts runs.
        hide = "window.WebSocket = undefined;"
        if mode == "polyfill":
            hide += "window.EventSource = undefined;"
        await s.call("Page.addScriptToEvaluateOnNewDocument", {"source": hide})
    await s.call("Page.navigate", {"url": page_url})
    await s.wait_for("document.readyState === 'complete' && typeof window.jovWebSocket === 'function'",
                     "the page and its client script loading")
    return s


async def run_transport(browser_ws, page_url, mode, shot_dir):
    s = await open_page(browser_ws, page_url, mode)
    if mode == "polyfill":
        if not await s.eval("window.EventSource === window.RavelnetEventSource"):
            raise Failure("the polyfill did not take the place of EventSource")
    elif not await s.eval("typeof window.RavelnetEventSource === 'function' && "
                          "window.EventSource !== window.RavelnetEventSource"):
        raise Failure("the polyfill is missing or took the place of the browser's EventSource")
    # The script the page loaded is the polyfill, the Flash loader and the client in that order (each ran,
    # or the client behind them would not be defined); without the plug-in the Flash loader stays out of
    # the way.
    order = await s.eval("""fetch('/Ravelnet.js').then(function (r) { return r.text(); }).then(function (t) {
        return [t.indexOf('Ravelnet EventSource for browsers'), t.indexOf('Ravelnet Flash bridge loader'),
                t.indexOf('Ravelnet browser client.')]; })""")
    if not (0 <= order[0] < order[1] < order[2]):
        raise Failure("the client script came as %r" % (order,))
    if await s.eval("typeof window.RavelnetFlash !== 'undefined'"):
        raise Failure("the Flash loader installed itself without the plug-in")
    # The page's own road: Open, Send "Test", the echo in its log.
    await s.eval("document.getElementById('open').click(); true")
    await s.wait_for(log_has("#connected"), "%s: #connected" % mode)
    expected = "websocket" if mode == "websocket" else "sse"
    transport = await s.eval("window.jovDemo.connection.transport")
    if transport != expected:
        raise Failure("%s: the page connected over %r" % (mode, transport))
    if await s.eval("window.jovDemo.connection.state()") != "open":
        raise Failure("%s: state is not open" % mode)
    await s.eval("document.getElementById('send').click(); true")
    await s.wait_for(log_has("#received: echo:Test"), "%s: the echo of Test" % mode)
    say("ok", mode, "connect send receive")

    host = await s.eval("window.jovDemo.connection.host")
    await s.eval(PROBE % {"host": host})
    tr = "websocket" if mode == "websocket" else "sse"

    # Two connections of one page, side by side: each gets its own echoes, in order, and nothing else.
    await s.eval("jovProbe('jovA', %s); jovProbe('jovB', %s); true" % (json.dumps(tr), json.dumps(tr)))
    await s.wait_for("jovA.opened && jovB.opened", "%s: two connections open" % mode)
    big = "x" * 60000 + "END"
    texts = ["line one\nline two\n\nline four", "gr\u00fc\u00dfe \u20ac \U0001F600", big]
    texts += ["burst %d" % i for i in range(25)]
    await s.eval("""(function () {
        var t = %s;
        for (var i = 0; i < t.length; i++) { jovA.c.send(t[i]); jovB.c.send("B:" + t[i]); }
        return true; })()""" % json.dumps(texts))
    await s.wait_for("jovA.texts.length >= %d && jovB.texts.length >= %d" % (len(texts), len(texts)),
                     "%s: every echo" % mode, timeout=60)
    a = await s.eval("jovA.texts")
    b = await s.eval("jovB.texts")
    if a != ["echo:" + t for t in texts]:
        raise Failure("%s: connection A got %r" % (mode, [x[:80] for x in a]))
    if b != ["echo:B:" + t for t in texts]:
        raise Failure("%s: connection B got %r" % (mode, [x[:80] for x in b]))
    say("ok", mode, "two connections, large, multi-line, non-ASCII and burst messages")

    # Under the page's switch text goes out Base64-encoded behind its prefix; the server sends such a text
    # back as it came, and the client decodes it on receipt (a text that went out plain would come back
    # as "echo:" and the text).
    await s.eval("window.jovWebSocketBase64 = true; jovA.c.send('caf\\u00e9 b64'); "
                 "window.jovWebSocketBase64 = false; true")
    await s.wait_for("jovA.texts.length > %d" % len(texts), "%s: the Base64 echo" % mode)
    last = await s.eval("jovA.texts[jovA.texts.length - 1]")
    if last != "caf\u00e9 b64":
        raise Failure("%s: the Base64 text came back as %r" % (mode, last))
    say("ok", mode, "Base64 switch")

    if mode == "websocket":
        # Binary: the server answers with the text part "ECHO" in front of the octets it got.
        await s.eval("jovA.c.sendbin(new Uint8Array([0, 1, 2, 250, 255])); true")
        await s.wait_for("jovA.streams.length >= 1", "websocket: the binary echo")
        got = await s.eval("jovA.streams[0]")
        if got != {"text": "ECHO", "data": [0, 1, 2, 250, 255]}:
            raise Failure("websocket: the binary echo was split as %r" % (got,))
        say("ok", mode, "binary split")

    if mode != "websocket":
        # Binary over the fall-back goes up as prefixed Base64 text (the server sends that back as it
        # came), so it comes back decoded.
        await s.eval("jovA.c.sendbin(new Uint8Array([104, 105, 0x21])); true")
        await s.wait_for("jovA.texts.length > %d" % (len(texts) + 1), "%s: the binary upload's echo" % mode)
        last = await s.eval("jovA.texts[jovA.texts.length - 1]")
        if last != "hi!":
            raise Failure("%s: the binary upload came back as %r" % (mode, last))

        # Asked for WebSocket alone where there is none: the client says so and stays unopened.
        got = await s.eval("""(function () {
            var said = null, alert = window.alert;
            window.alert = function (m) { said = m; };
            try { var c = new jovWebSocket({ host: "%s", transport: "websocket" });
                  return [said, c.state(), c.transport]; }
            finally { window.alert = alert; } })()""" % host)
        if got != ["WebSockets not supported by your Browser.", "undefined", ""]:
            raise Failure("%s: a client without a transport gave %r" % (mode, got))

    # Closing one connection leaves the other working.
    await s.eval("jovA.c.close(1000, 'bye'); true")
    await s.wait_for("jovA.closed !== null", "%s: close" % mode)
    closed = await s.eval("jovA.closed")
    if mode == "websocket":
        # The server answers the close frame with its own normal closure, so the close is clean.
        if not (isinstance(closed, list) and len(closed) == 3 and closed[0] == 1000 and closed[2] is True):
            raise Failure("%s: close gave %r" % (mode, closed))
    elif closed != [1000, "bye", True]:
        raise Failure("%s: close gave %r" % (mode, closed))
    if await s.eval("jovA.c.state()") != "closed":
        raise Failure("%s: state after close" % mode)
    await s.eval("jovB.c.send('still here'); true")
    await s.wait_for("jovB.texts[jovB.texts.length - 1] === 'echo:still here'", "%s: B after A closed" % mode)
    say("ok", mode, "close one of two")

    shot = await s.call("Page.captureScreenshot", {"format": "png"})
    check_png(base64.b64decode(shot["data"]), os.path.join(shot_dir, "browser-demo-%s.png" % mode))
    visible = await s.eval("document.getElementById('log').innerText")
    for line in ("#connected", "#received: echo:Test", "#status: open"):
        if line not in visible:
            raise Failure("%s: %r is not shown on the page" % (mode, line))
    say("ok", mode, "screenshot")
    await s.close_page()
    s.reader.cancel()


async def run_authenticated(browser_ws, page_url, mode, user, password):
    """A server that admits only known users: the client's credentials (URL path for the connection,
    Basic for each upload of the fall-back) get it in; a wrong password gets a closed connection."""
    s = await open_page(browser_ws, page_url, mode)
    host = "ws://" + page_url.split("/")[2]
    await s.eval(PROBE % {"host": host})
    tr = "websocket" if mode == "websocket" else "sse"
    await s.eval("jovProbe('jovGood', %s, %s, %s); jovProbe('jovBad', %s, %s, 'wrong'); true" % (
        json.dumps(tr), json.dumps(user), json.dumps(password), json.dumps(tr), json.dumps(user)))
    await s.wait_for("jovGood.opened", "%s: the known user's connection opening" % mode)
    if await s.eval("jovGood.c.transport") != tr:
        raise Failure("%s: wrong transport" % mode)
    await s.eval("jovGood.c.send('hello ' + 'y'.repeat(20000)); true")
    await s.wait_for("jovGood.texts.length >= 1", "%s: the known user's echo" % mode)
    if await s.eval("jovGood.texts[0] === 'echo:hello ' + 'y'.repeat(20000)") is not True:
        raise Failure("%s: the known user's echo is wrong" % mode)
    await s.wait_for("jovBad.closed !== null", "%s: the wrong password's connection closing" % mode)
    bad = await s.eval("[jovBad.opened, jovBad.closed, jovBad.texts.length, jovBad.c.state()]")
    if bad[0] or bad[1][2] is not False or bad[2] != 0 or bad[3] != "closed":
        raise Failure("%s: the wrong password got %r" % (mode, bad))
    say("ok", mode, "authenticated")
    await s.close_page()
    s.reader.cancel()


async def main(page_url, shot_dir, modes, auth=None):
    browser = Browser()
    try:
        url = browser.start()
        async def run_all():
            async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
                for mode in modes:
                    if auth:
                        await run_authenticated(ws, page_url, mode, auth[0], auth[1])
                    else:
                        await run_transport(ws, page_url, mode, shot_dir)

        # A bound on the whole run, so that a browser that stops answering fails the test instead of
        # hanging it.
        await asyncio.wait_for(run_all(), 100 * len(modes))
        say("done")
        return 0
    except Failure as e:
        say("fail", e)
        return 1
    except asyncio.TimeoutError:
        say("fail timed out waiting for the browser")
        return 1
    except Exception as e:  # anything else is a failure of the run, not a hang
        say("fail", type(e).__name__, e)
        return 1
    finally:
        browser.stop()


if __name__ == "__main__":
    modes = sys.argv[3].split(",") if len(sys.argv) > 3 else ["websocket", "sse", "polyfill"]
    auth = sys.argv[4].split(":", 1) if len(sys.argv) > 4 else None
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], modes, auth)))
