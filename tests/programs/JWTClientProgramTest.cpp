// The built jovJWTServer and jovJWT_Client run as a user runs them: both on one real X server (xvfb-run),
// with their keys from scripts/genkeys. The test clicks "Open WebSocket" with xdotool, reads both memos
// through the clipboard (select all, copy), photographs both windows with imagemagick's import into the
// build folder, and closes both windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FJWT_Client.h"
#include "FJWT_Server.h"
#include "ProgramTestSupport.h"
#include "Vcl.h"

namespace jov {
namespace {

using namespace jov::testing;

// Runs under xvfb-run. Arguments: server program, client program, port, leak suppressions. Starts the
// server (tied to this process), waits for its window and its port, starts the client and waits for its
// window, puts the two windows side by side (no window manager places them), prints "ready", then answers
// commands on standard input:
//   click X Y             clicks at X, Y of the client window                    -> "clicked"
//   log client|server X Y  clicks into that window's memo at X, Y, selects all and copies; the clipboard
//                          as UTF-8 in hex                                       -> "log HEX" or "log none"
//   shot client|server FILE  imagemagick import of that window into FILE         -> "shot CODE"
//   close                 asks both windows to close (WM_DELETE_WINDOW), waits    -> "exit CLIENT SERVER"
constexpr const char* kDriver = R"PY(
import ctypes, os, select, signal, socket, subprocess, sys, time
from Xlib import X, display, protocol

server, client, port, suppressions = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
env = dict(os.environ)
env.pop("QT_QPA_PLATFORM", None)
env["LSAN_OPTIONS"] = "suppressions=" + suppressions + ":print_suppressions=0"
libc = ctypes.CDLL("libc.so.6", use_errno=True)
def tie():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
procs = {}

def port_open():
    s = socket.socket()
    try:
        s.settimeout(1)
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()

d = display.Display()
root = d.screen().root
def find(w, title):
    try:
        if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
            return w
        for c in w.query_tree().children:
            r = find(c, title)
            if r:
                return r
    except Exception:
        pass
    return None
def wait_window(title, name):
    deadline = time.time() + 60
    while time.time() < deadline and procs[name].poll() is None:
        w = find(root, title)
        if w and (name != "server" or port_open()):
            return w
        time.sleep(0.1)
    return None

def stop_all():
    for p in procs.values():
        if p.poll() is None:
            p.kill()
            p.wait()

procs["server"] = subprocess.Popen([server], env=env, preexec_fn=tie)
windows = {"server": wait_window("Ravelnet JWT Server", "server")}
if windows["server"] is None:
    print("error no server window or port; program", procs["server"].poll())
    stop_all()
    sys.exit(1)
procs["client"] = subprocess.Popen([client], env=env, preexec_fn=tie)
windows["client"] = wait_window("jovWebSocket JWT Client", "client")
if windows["client"] is None:
    print("error no client window; program", procs["client"].poll())
    stop_all()
    sys.exit(1)

# Both are centred on the screen, one over the other: side by side, so each can be clicked and seen.
def origin(w):
    t = w.translate_coords(root, 0, 0)
    return -t.x, -t.y
for name, x in (("server", 20), ("client", 600)):
    subprocess.run(["xdotool", "windowmove", str(windows[name].id), str(x), "40"], check=True)
deadline = time.time() + 10
while time.time() < deadline and (origin(windows["server"]) != (20, 40) or origin(windows["client"]) != (600, 40)):
    time.sleep(0.05)
print("ready", *origin(windows["server"]), *origin(windows["client"]))
sys.stdout.flush()

def click(name, x, y):
    ox, oy = origin(windows[name])
    subprocess.run(["xdotool", "mousemove", str(ox + x), str(oy + y), "click", "1"], check=True)

def clipboard():
    w = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    prop = d.intern_atom("JOV_CLIPBOARD")
    w.convert_selection(d.intern_atom("CLIPBOARD"), d.intern_atom("UTF8_STRING"), prop, X.CurrentTime)
    d.flush()
    deadline = time.time() + 5
    try:
        while time.time() < deadline:
            while d.pending_events():
                e = d.next_event()
                if e.type == X.SelectionNotify:
                    if e.property == X.NONE:
                        return None
                    r = w.get_full_property(prop, X.AnyPropertyType)
                    return bytes(r.value) if r else None
            select.select([d.fileno()], [], [], 0.1)
        return None
    finally:
        w.destroy()
        d.flush()

try:
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "click":
            click("client", int(w[1]), int(w[2]))
            print("clicked")
        elif w[0] == "log":
            click(w[1], int(w[2]), int(w[3]))
            subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+c"], check=True)
            time.sleep(0.2)
            text = clipboard()
            print("log " + (text.hex() if text else "none"))
        elif w[0] == "shot":
            r = subprocess.run(["import", "-window", str(windows[w[1]].id), w[2]])
            print("shot %d" % r.returncode)
        elif w[0] == "close":
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            codes = []
            for name in ("client", "server"):
                ev = protocol.event.ClientMessage(window=windows[name], client_type=protocols,
                                                  data=(32, [delete, X.CurrentTime, 0, 0, 0]))
                windows[name].send_event(ev, event_mask=X.NoEventMask)
                d.flush()
                try:
                    codes.append(str(procs[name].wait(30)))
                except subprocess.TimeoutExpired:
                    codes.append("timeout")
            print("exit " + " ".join(codes))
            sys.stdout.flush()
            break
        sys.stdout.flush()
finally:
    stop_all()
)PY";

constexpr const char* kLauncher = R"PY(
import subprocess, sys
sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "/usr/bin/python3", "-u", "-c",
                          sys.argv[1]] + sys.argv[2:]))
)PY";

std::string FromHex(const std::string& AHex) {
    std::string s;
    for (size_t i = 0; i + 1 < AHex.size(); i += 2)
        s += static_cast<char>(std::stoi(AHex.substr(i, 2), nullptr, 16));
    return s;
}

// Where each control lies in its window's client area: the same windows made here (offscreen) from the
// same settings.
struct TLayout {
    std::map<std::string, TControlInfo> Controls;
    void Take(TForm& AForm) {
        const std::vector<TControlInfo> shown = ListControls(AForm);
        for (const TControlInfo& c : shown) {
            TControlInfo rel = c;
            rel.Left -= shown.front().Left;
            rel.Top -= shown.front().Top;
            Controls[c.Name] = rel;
        }
    }
    // The middle of a control.
    std::string At(const std::string& AName) const {
        const TControlInfo& c = Controls.at(AName);
        return std::to_string(c.Left + c.Width / 2) + " " + std::to_string(c.Top + c.Height / 2);
    }
};

TEST(JWTClientProgram, BothProgramsUnderXvfbGoTheRoadWithOneClick) {
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool", "/usr/bin/import"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    TTempFolder config;
    GenerateKeys(config.Path);
    const int port = FreeTCPPort();
    WritePortOverride(config.Path, port);
    WriteClientOverride(config.Path, port);

    setenv("RAVELNET_CONFIG_DIR", config.Path.c_str(), 1);
    TLayout client, server;
    {
        TFRMJWTServer* s = New<TFRMJWTServer>(nullptr);
        s->btnStop->Click();
        server.Take(*s);
        Free(s);
        TFRMJWT_Client* c = New<TFRMJWT_Client>(nullptr);
        client.Take(*c);
        Free(c);
    }
    ASSERT_TRUE(client.Controls.count("btnOpenWebSocket") && client.Controls.count("memoLog"));
    ASSERT_TRUE(server.Controls.count("memoLog"));

    TPythonPeer run(kLauncher, {kDriver, JOV_JWTSERVER_PROGRAM, JOV_JWTCLIENT_PROGRAM, std::to_string(port),
                                std::string(JOV_FIXTURES_DIR) + "/../programs/lsan.supp"});
    unsetenv("RAVELNET_CONFIG_DIR");
    ASSERT_EQ(run.ReadLine(90000).rfind("ready ", 0), 0u);

    // Reads a window's memo until it holds ALines lines (the lines arrive after the click returns).
    auto readLog = [&](const std::string& AWindow, const TLayout& ALayout, size_t ALines) {
        std::string text;
        for (int attempt = 0; attempt < 40; ++attempt) {
            run.WriteLine("log " + AWindow + " " + ALayout.At("memoLog"));
            const std::string reply = run.ReadLine();
            text = reply == "log none" ? std::string() : FromHex(reply.substr(4));
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1 >= ALines) break;
            usleep(250000);
        }
        return text;
    };

    run.WriteLine("click " + client.At("btnOpenWebSocket"));
    ASSERT_EQ(run.ReadLine(), "clicked");
    EXPECT_EQ(readLog("client", client, 3), "#connected\nJWT Token Successful\n#disconnected");
    const std::string serverLog = readLog("server", server, 2);
    std::istringstream lines(serverLog);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "#Server Started: 127.0.0.1:" + std::to_string(port)) << serverLog;
    EXPECT_EQ(
        second.rfind("#Valid JWT: {\"alg\":\"RS256\",\"typ\":\"JWT\"} {\"iss\":\"talmira\",\"iat\":", 0), 0u)
        << serverLog;

    // Pictures of both windows in the build folder, as PNG files of the windows' size.
    const std::string folder = std::string(JOV_BUILD_DIR) + "/screenshots";
    Shell("mkdir -p " + Quote(folder));
    const std::pair<const char*, std::string> shots[] = {{"client", "638x474"}, {"server", "527x561"}};
    for (const auto& [window, size] : shots) {
        const std::string file = folder + "/" + window + ".png";
        Shell("rm -f " + Quote(file));
        run.WriteLine(std::string("shot ") + window + " " + file);
        EXPECT_EQ(run.ReadLine(30000), "shot 0");
        EXPECT_EQ(Shell("identify -format '%m %wx%h' " + Quote(file) + " 2>&1"), "PNG " + size) << window;
    }

    // Closing both windows ends both programs.
    run.WriteLine("close");
    EXPECT_EQ(run.ReadLine(70000), "exit 0 0");
    EXPECT_EQ(run.Wait(30000), 0);
}

} // namespace
} // namespace jov
