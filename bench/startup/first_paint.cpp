// first-paint [--settle-ms N] [--timeout-ms N] [--until-colour RRGGBB] [--save FRAME.ppm]
//             -- COMMAND [ARG...]
//
// Starts COMMAND and watches the X server for its window (by _NET_WM_PID)
// until the window's content is no longer one flat colour, or, with
// --until-colour, until a pixel of about that colour shows (a colour only
// the finished page has). Prints one JSON line with the time from just
// before the start to that moment, and, after a settling pause, the memory
// of the process and of the processes below it (WebKit's helpers; see
// footprint.hpp). Then ends the process it started and waits for the
// helpers to go.
//
// Black-box on purpose: the same measurement serves any program, ours or
// the bare WebKitGTK window beside it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "footprint.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go

std::optional<unsigned long> window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  if (type == XA_CARDINAL && format == 32 && items == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  XFree(data);
  return pid;
}

std::optional<Window> find_window(Display* display, pid_t pid, Atom pid_atom) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 2) continue;
    if (window_pid(display, children[i], pid_atom) == static_cast<unsigned long>(pid)) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

void save_ppm(XImage* image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image->width << ' ' << image->height << "\n255\n";
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const char rgb[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                           static_cast<char>(p & 0xFF)};
      out.write(rgb, 3);
    }
  }
}

bool near(unsigned long pixel, unsigned long rgb) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const long a = static_cast<long>((pixel >> shift) & 0xFF);
    const long b = static_cast<long>((rgb >> shift) & 0xFF);
    if (std::labs(a - b) > 6) return false;
  }
  return true;
}

// True once the window shows more than one colour, or, when `until` is
// given (0xRRGGBB), once some pixel has about that colour. The frame is
// saved to `save` (a PPM file) when that is not empty.
bool painted(Display* display, Window window, std::optional<unsigned long> until,
             const std::string& save) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool found = false;
  for (int y = 0; y < attributes.height && !found; y += 2) {
    for (int x = 0; x < attributes.width; x += 2) {
      const unsigned long pixel = XGetPixel(image, x, y);
      if (until ? near(pixel, *until) : pixel != first) {
        found = true;
        break;
      }
    }
  }
  if (found && !save.empty()) save_ppm(image, save);
  XDestroyImage(image);
  return found;
}

using footprint::descendants;
using footprint::Proc;

bool alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Ends the process we started and then the helpers it left, each by id.
void end(pid_t child, const std::vector<Proc>& helpers) {
  kill(child, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto helpers_deadline = Clock::now() + std::chrono::seconds(3);
  for (const Proc& helper : helpers) {
    while (alive(helper.pid) && Clock::now() < helpers_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (alive(helper.pid)) kill(helper.pid, SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int settle_ms = 1000;
  int timeout_ms = 30000;
  std::string save;
  std::optional<unsigned long> until;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::atoi(argv[++i]);
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::atoi(argv[++i]);
    } else if (arg == "--save" && i + 1 < argc) {
      save = argv[++i];
    } else if (arg == "--until-colour" && i + 1 < argc) {
      until = std::strtoul(argv[++i], nullptr, 16);
    } else {
      std::fprintf(stderr,
                   "usage: first-paint [--settle-ms N] [--timeout-ms N] [--until-colour RRGGBB] "
                   "[--save FRAME.ppm] -- COMMAND [ARG...]\n");
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "first-paint: no command\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "first-paint: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);

  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[i], argv + i);
    std::perror("first-paint: exec");
    _exit(127);
  }
  const auto deadline = started + std::chrono::milliseconds(timeout_ms);
  std::optional<double> first_paint_ms;
  std::optional<Window> window;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "first-paint: the program ended before painting\n");
      return 1;
    }
    if (!window) window = find_window(display, child, pid_atom);
    if (window && painted(display, *window, until, save)) {
      first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (!first_paint_ms) {
    end(child, descendants(child));
    std::fprintf(stderr, "first-paint: no paint within %d ms\n", timeout_ms);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  const auto helpers = descendants(child);
  std::vector<pid_t> tree{child};
  std::ostringstream each;
  for (const Proc& helper : helpers) {
    tree.push_back(helper.pid);
    const auto f = footprint::measure({helper.pid});
    each << (each.tellp() > 0 ? "," : "") << "{\"name\":\"" << helper.name
         << "\",\"rss_kib\":" << f.rss_kib << ",\"pss_kib\":" << f.pss_kib << "}";
  }
  const auto main_figures = footprint::measure({child});
  const auto total = footprint::measure(tree);
  end(child, helpers);
  XCloseDisplay(display);
  std::printf(
      "{\"first_paint_ms\":%.1f,\"main\":{\"rss_kib\":%ld,\"pss_kib\":%ld},"
      "\"total\":{\"rss_kib\":%ld,\"pss_kib\":%ld,\"alone_kib\":%ld},\"helpers\":[%s]}\n",
      *first_paint_ms, main_figures.rss_kib, main_figures.pss_kib, total.rss_kib, total.pss_kib,
      total.alone_kib, each.str().c_str());
  return 0;
}
