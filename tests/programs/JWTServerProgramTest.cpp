// The built jovJWTServer run as a user runs it: under xvfb-run (a real X server), with its keys from
// scripts/genkeys. A python3-websockets client is admitted, the X screen is photographed and every control
// of the window is found in the picture where the widget tree puts it; closing the window ends the
// program and frees the port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FJWT_Server.h"
#include "ProgramTestSupport.h"
#include "Vcl.h"

namespace jov {
namespace {

using namespace jov::testing;

// Runs under xvfb-run. Arguments: program, port, token, picture file, leak suppressions for the program.
// Starts the program (tied to this process, so it cannot outlive it), waits for its window and its port,
// connects one client, then answers commands on standard input:
//   shot    photographs the whole screen into the picture file (binary PPM) -> "shot"
//   close   asks the window to close as a window manager would (WM_DELETE_WINDOW) and waits for the
//           program to end -> "exit CODE", then "port free" or "port busy", and ends
constexpr const char* kDriver = R"PY(
import asyncio, ctypes, os, signal, socket, subprocess, sys, time
import websockets
from Xlib import X, display, protocol, Xatom

program, port, token, picture, suppressions = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
env = dict(os.environ)
env.pop("QT_QPA_PLATFORM", None)
env["LSAN_OPTIONS"] = "suppressions=" + suppressions + ":print_suppressions=0"
libc = ctypes.CDLL("libc.so.6", use_errno=True)
def tie():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
proc = subprocess.Popen([program], env=env, preexec_fn=tie)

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
def find(w):
    try:
        name = w.get_wm_name()
        if name == "Ravelnet JWT Server" and w.get_attributes().map_state == X.IsViewable:
            return w
        for c in w.query_tree().children:
            r = find(c)
            if r:
                return r
    except Exception:
        pass
    return None

win = None
deadline = time.time() + 60
while time.time() < deadline and proc.poll() is None:
    win = find(root)
    if win and port_open():
        break
    time.sleep(0.1)
if win is None or not port_open():
    print("error no window or port; program", proc.poll())
    proc.kill()
    sys.exit(1)
g = win.get_geometry()
t = win.translate_coords(root, 0, 0)
print("window %d %d %d %d" % (-t.x, -t.y, g.width, g.height))

async def client():
    try:
        async with websockets.connect("ws://127.0.0.1:%d/" % port,
                                      extra_headers={"Authorization": "Bearer " + token},
                                      open_timeout=15) as ws:
            return await asyncio.wait_for(ws.recv(), 15)
    except Exception as e:
        return "refused " + type(e).__name__
print("client " + asyncio.run(client()))
sys.stdout.flush()

try:
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "shot":
            geo = root.get_geometry()
            img = root.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xffffffff)
            data = img.data
            rgb = bytearray(geo.width * geo.height * 3)
            # 24-bit visual: four octets per pixel, blue first.
            rgb[0::3] = data[2::4]
            rgb[1::3] = data[1::4]
            rgb[2::3] = data[0::4]
            with open(picture, "wb") as f:
                f.write(b"P6\n%d %d\n255\n" % (geo.width, geo.height))
                f.write(rgb)
            print("shot")
        elif cmd == "close":
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            ev = protocol.event.ClientMessage(window=win, client_type=protocols,
                                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            win.send_event(ev, event_mask=X.NoEventMask)
            d.flush()
            try:
                code = proc.wait(30)
            except subprocess.TimeoutExpired:
                code = "timeout"
            print("exit %s" % code)
            print("port free" if not port_open() else "port busy")
            sys.stdout.flush()
            break
        sys.stdout.flush()
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
)PY";

// Starts the driver under xvfb-run with a 24-bit screen. A child rather than an exec: when a failed test
// kills this process, xvfb-run lives on, its driver sees its input end and stops the program, and
// xvfb-run then stops its X server instead of leaving it behind.
constexpr const char* kLauncher = R"PY(
import subprocess, sys
sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "/usr/bin/python3", "-u", "-c",
                          sys.argv[1]] + sys.argv[2:]))
)PY";

struct TPicture {
    int Width = 0, Height = 0;
    std::vector<uint8_t> RGB;
    bool Load(const std::string& APath) {
        const std::string data = ReadFile(APath);
        std::istringstream head(data);
        std::string magic;
        int max = 0;
        head >> magic >> Width >> Height >> max;
        if (magic != "P6" || max != 255 || Width <= 0 || Height <= 0) return false;
        const size_t start = static_cast<size_t>(head.tellg()) + 1;
        if (data.size() < start + static_cast<size_t>(Width) * Height * 3) return false;
        RGB.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
        return true;
    }
    uint32_t At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * Width + x) * 3;
        return (uint32_t(RGB[i]) << 16) | (uint32_t(RGB[i + 1]) << 8) | RGB[i + 2];
    }
};

struct TRegionStats {
    int Pixels = 0;
    int Colours = 0;
    // Dark pixels: text and frames.
    int Ink = 0;
    // Pixels that differ from the colour given.
    int Other = 0;
};

TRegionStats Stats(const TPicture& APic, int AX, int AY, int AW, int AH, uint32_t ABackground) {
    TRegionStats s;
    std::set<uint32_t> colours;
    for (int y = std::max(AY, 0); y < std::min(AY + AH, APic.Height); ++y)
        for (int x = std::max(AX, 0); x < std::min(AX + AW, APic.Width); ++x) {
            const uint32_t c = APic.At(x, y);
            ++s.Pixels;
            colours.insert(c);
            const int lum = ((c >> 16) * 30 + ((c >> 8) & 0xff) * 59 + (c & 0xff) * 11) / 100;
            s.Ink += lum < 110;
            s.Other += c != ABackground;
        }
    s.Colours = static_cast<int>(colours.size());
    return s;
}

// The lines of text in a region: runs of pixel rows that hold dark pixels.
int TextLines(const TPicture& APic, int AX, int AY, int AW, int AH) {
    int lines = 0;
    bool inLine = false;
    for (int y = AY; y < AY + AH; ++y) {
        bool ink = false;
        for (int x = AX; x < AX + AW && !ink; ++x) {
            const uint32_t c = APic.At(x, y);
            ink = ((c >> 16) * 30 + ((c >> 8) & 0xff) * 59 + (c & 0xff) * 11) / 100 < 110;
        }
        if (ink && !inLine) ++lines;
        inLine = ink;
    }
    return lines;
}

// The most frequent colour of a region.
uint32_t Dominant(const TPicture& APic, int AX, int AY, int AW, int AH) {
    std::map<uint32_t, int> count;
    for (int y = AY; y < AY + AH; ++y)
        for (int x = AX; x < AX + AW; ++x)
            ++count[APic.At(x, y)];
    return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })
        ->first;
}

TEST(JWTServerProgram, RunsUnderXvfbShowsEveryControlAndEndsWhenItsWindowCloses) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    TTempFolder config;
    GenerateKeys(config.Path);
    GenerateCurveKeys(config.Path);
    const int port = FreeTCPPort();
    WritePortOverride(config.Path, port);
    setenv("RAVELNET_CONFIG_DIR", config.Path.c_str(), 1);
    const std::map<std::string, TMinted> tokens = MintTokens(config.Path, "plum-418-lid-harbor");

    // Where the widget tree puts each control relative to the window's client area: the same window,
    // made here (offscreen) from the same settings and stopped at once.
    std::map<std::string, TControlInfo> layout;
    {
        TFRMJWTServer* form = New<TFRMJWTServer>(nullptr);
        form->btnStop->Click();
        const std::vector<TControlInfo> shown = ListControls(*form);
        for (const TControlInfo& c : shown) {
            TControlInfo rel = c;
            rel.Left -= shown.front().Left;
            rel.Top -= shown.front().Top;
            layout[c.Name] = rel;
        }
        Free(form);
    }
    unsetenv("RAVELNET_CONFIG_DIR");
    for (const char* name : {"pnlLeft", "btnStart", "btnStop", "pnlOptions", "lblOptions", "lblHost",
                             "lblPort", "lblDefault", "txtHost", "txtDefaultPort", "memoLog"})
        ASSERT_TRUE(layout.count(name)) << name;

    const std::string picture = config.Path + "/screen.ppm";
    setenv("RAVELNET_CONFIG_DIR", config.Path.c_str(), 1);
    TPythonPeer run(kLauncher,
                    {kDriver, JOV_JWTSERVER_PROGRAM, std::to_string(port), tokens.at("RS256").Token, picture,
                     std::string(JOV_FIXTURES_DIR) + "/../programs/lsan.supp"});
    unsetenv("RAVELNET_CONFIG_DIR");
    std::istringstream win(run.ReadLine(90000));
    std::string word;
    int wx = 0, wy = 0, ww = 0, wh = 0;
    win >> word >> wx >> wy >> ww >> wh;
    ASSERT_EQ(word, "window");
    EXPECT_EQ(ww, 527);
    EXPECT_EQ(wh, 561);
    EXPECT_EQ(run.ReadLine(), "client JWT Token Successful");

    // The log line of that client reaches the memo after the reply: photograph until it shows (or give
    // up after a while and check what the last picture has).
    TPicture pic;
    auto regionOf = [&](const std::string& AName, TRegionStats& AStats, uint32_t ABackground) {
        const TControlInfo& c = layout.at(AName);
        AStats = Stats(pic, wx + c.Left, wy + c.Top, c.Width, c.Height, ABackground);
    };
    int memoLines = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        run.WriteLine("shot");
        ASSERT_EQ(run.ReadLine(), "shot");
        ASSERT_TRUE(pic.Load(picture));
        // Inside the memo's frame, left of its scroll bar and above the horizontal one: the start line
        // and the client's token line.
        const TControlInfo& m = layout.at("memoLog");
        memoLines = TextLines(pic, wx + m.Left + 4, wy + m.Top + 4, m.Width - 30, m.Height - 30);
        if (memoLines >= 2) break;
        usleep(250000);
    }
    ASSERT_EQ(pic.Width, 1280);
    // The window is where the driver found it, and the screen around it is the bare root.
    const uint32_t panel = Dominant(pic, wx + layout.at("pnlLeft").Left, wy + layout.at("pnlLeft").Top,
                                    layout.at("pnlLeft").Width, layout.at("pnlLeft").Height);
    EXPECT_EQ(Stats(pic, 0, 0, std::max(wx, 1), pic.Height, pic.At(0, 0)).Other, 0);
    EXPECT_GE(memoLines, 2) << "the memo does not show the client's log line";

    // Buttons: framed, and not the panel's colour over most of their face.
    for (const char* b : {"btnStart", "btnStop"}) {
        TRegionStats s;
        regionOf(b, s, panel);
        EXPECT_GT(s.Colours, 3) << b;
        EXPECT_GT(s.Ink, 10) << b << " shows no caption";
        EXPECT_GT(s.Other * 3, s.Pixels) << b << " looks like the panel";
    }
    // Labels: their caption's ink on the panel.
    for (const char* l : {"lblOptions", "lblHost", "lblPort", "lblDefault"}) {
        TRegionStats s;
        regionOf(l, s, panel);
        EXPECT_GT(s.Ink, 8) << l << " shows no caption";
    }
    // The bold caption has more ink than the plain "Default" of the same length.
    TRegionStats bold, plain;
    regionOf("lblOptions", bold, panel);
    regionOf("lblDefault", plain, panel);
    EXPECT_GT(bold.Ink, plain.Ink);
    // Edits: their own background and the text they hold; the host's text is longer than the port's.
    TRegionStats host, portEdit;
    regionOf("txtHost", host, panel);
    regionOf("txtDefaultPort", portEdit, panel);
    for (const TRegionStats* s : {&host, &portEdit}) {
        EXPECT_GT(s->Other * 2, s->Pixels) << "an edit looks like the panel";
        EXPECT_GT(s->Ink, 10) << "an edit shows no text";
    }

    // Closing the window ends the program, which lets go of its port.
    run.WriteLine("close");
    EXPECT_EQ(run.ReadLine(40000), "exit 0");
    EXPECT_EQ(run.ReadLine(), "port free");
    EXPECT_EQ(run.Wait(30000), 0);
}

} // namespace
} // namespace jov
