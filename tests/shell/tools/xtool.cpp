// X11 helper for the shell tests, doing what a user does with the mouse:
//   xtool drop WINDOW X Y FILE   drag FILE from another client and drop it
//                                at (X, Y) inside WINDOW (XDND, version 5)
//   xtool close WINDOW           ask WINDOW to close, as a window manager's
//                                close button does (WM_DELETE_WINDOW)
// Exits 0 when the target accepted and finished the drop / got the request.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Display connection opened once in main and shared by every helper below, which all assume it is
// open.
Display *dpy;

// Passing False creates the atom when the server does not know the name yet, so this never yields
// None.
Atom atom(const char *name) { return XInternAtom(dpy, name, False); }

// Builds a format-32 ClientMessage with five longs; an empty event mask delivers it to the client
// that created the window, and the flush sends it at once because callers then wait for replies.
void send_client_message(Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy, to, False, NoEventMask, &ev);
    XFlush(dpy);
}

// A server timestamp, needed so the target's selection request is honoured.
Time server_time(Window w) {
    // Appending zero bytes changes nothing but still makes the server emit PropertyNotify stamped
    // with its current time; other property events on w are discarded until that one arrives.
    XSelectInput(dpy, w, PropertyChangeMask);
    const Atom a = atom("XTOOL_TIME");
    XChangeProperty(dpy, w, a, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    while (true) {
        XWindowEvent(dpy, w, PropertyChangeMask, &ev);
        if (ev.xproperty.atom == a) return ev.xproperty.time;
    }
}

// Xlib's queue is checked first because poll on the socket cannot see events already read into it;
// false means the timeout passed or no complete event arrived.
bool next_event(XEvent &ev, int timeout_ms) {
    if (XPending(dpy)) {
        XNextEvent(dpy, &ev);
        return true;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    if (!XPending(dpy)) return false;
    XNextEvent(dpy, &ev);
    return true;
}

int drop(Window target, int x, int y, const std::string &file) {
    // The URI must be absolute, so relative paths are resolved; a missing file exits with 2.
    char *real = realpath(file.c_str(), nullptr);
    if (!real) {
        std::perror(file.c_str());
        return 2;
    }
    const std::string uri_list = std::string("file://") + real + "\r\n";
    std::free(real);

    const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"),
               position = atom("XdndPosition"), status = atom("XdndStatus"),
               drop_msg = atom("XdndDrop"), finished = atom("XdndFinished"),
               leave = atom("XdndLeave"), selection = atom("XdndSelection"),
               copy = atom("XdndActionCopy"), uri_type = atom("text/uri-list");

    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    // Only the first item is read, the highest XDND version the target supports; Xlib returns
    // format-32 data as longs.
    if (XGetWindowProperty(dpy, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        count == 0) {
        std::fprintf(stderr, "window is not a drop target\n");
        return 3;
    }
    // A target advertising 4 is spoken to in version 4; one advertising 6 gets 5.
    const long version = std::min<long>(5, *reinterpret_cast<long *>(data));
    XFree(data);

    // An unmapped 1x1 window acts as drag source: it owns XdndSelection and is named in every
    // message so the target can answer it.
    const Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const Time t = server_time(source);
    XSetSelectionOwner(dpy, selection, source, t);

    int rx, ry;
    Window child;
    // XdndPosition takes root coordinates, so the window-relative point is translated once here.
    XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);

    // The version sits in the top byte of l[1]; l[2] names the only offered type.
    send_client_message(target, enter, static_cast<long>(source), version << 24,
                        static_cast<long>(uri_type), 0, 0);
    bool accepted = false, dropped = false;
    const auto start = std::chrono::steady_clock::now();
    auto next_position = start;
    // The exchange is capped at 10 seconds, each pass waiting at most 20 ms for an event.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        const auto now = std::chrono::steady_clock::now();
        if (!dropped && now >= next_position) {
            if (accepted) {
                send_client_message(target, drop_msg, static_cast<long>(source), 0,
                                    static_cast<long>(t), 0, 0);
                dropped = true;
            } else {
                // Nudge by a pixel so each message is a real motion for the target.
                const int dx = static_cast<int>((now - start) / std::chrono::milliseconds(100)) % 2;
                // The point packs x into the high 16 bits and y into the low 16; l[4] requests the
                // copy action.
                send_client_message(target, position, static_cast<long>(source), 0,
                                    ((rx + dx) << 16) | ry, static_cast<long>(t),
                                    static_cast<long>(copy));
                next_position = now + std::chrono::milliseconds(100);
            }
        }
        XEvent ev;
        if (!next_event(ev, 20)) continue;
        // The target fetches the file by converting XdndSelection to text/uri-list; any other
        // target is refused with property None.
        if (ev.type == SelectionRequest) {
            XSelectionRequestEvent &req = ev.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = req.requestor;
            reply.xselection.selection = req.selection;
            reply.xselection.target = req.target;
            reply.xselection.time = req.time;
            reply.xselection.property = None;
            if (req.target == uri_type) {
                // A requestor giving no property gets the data under the target atom's name
                // instead.
                const Atom prop = req.property ? req.property : req.target;
                XChangeProperty(dpy, req.requestor, prop, uri_type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(uri_list.data()),
                                static_cast<int>(uri_list.size()));
                reply.xselection.property = prop;
            }
            XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
            XFlush(dpy);
        } else if (ev.type == ClientMessage && ev.xclient.message_type == status) {
            // Bit 0 of l[1] is the accept flag; a later refusal resumes position messages unless
            // the drop was already sent.
            accepted = (ev.xclient.data.l[1] & 1) != 0;
        } else if (ev.type == ClientMessage && ev.xclient.message_type == finished) {
            // Before version 5 XdndFinished carries no success bit, so any finish counts; exit 4
            // means the target reported failure.
            const bool ok = version < 5 || (ev.xclient.data.l[1] & 1) != 0;
            return ok ? 0 : 4;
        }
    }
    // The target is told to forget the drag only when no drop was sent.
    if (!dropped) send_client_message(target, leave, static_cast<long>(source), 0, 0, 0, 0);
    std::fprintf(stderr, dropped ? "drop not finished\n" : "drop never accepted\n");
    return 5;
}

// XSync makes sure the server handled the request before exit; exit 0 means only that it was sent.
int close_window(Window target) {
    send_client_message(target, atom("WM_PROTOCOLS"), static_cast<long>(atom("WM_DELETE_WINDOW")),
                        CurrentTime, 0, 0, 0);
    XSync(dpy, False);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open display\n");
        return 2;
    }
    // Window ids are parsed with base 0, so decimal and 0x hex both work; a wrong argument count
    // prints usage and exits 2.
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "drop" && argc == 6) {
        return drop(std::strtoul(argv[2], nullptr, 0), std::atoi(argv[3]), std::atoi(argv[4]),
                    argv[5]);
    }
    if (cmd == "close" && argc == 3) return close_window(std::strtoul(argv[2], nullptr, 0));
    std::fprintf(stderr, "usage: xtool drop WINDOW X Y FILE | xtool close WINDOW\n");
    return 2;
}
