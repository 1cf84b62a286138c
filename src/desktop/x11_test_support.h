#pragma once
// Finding and handling the program's window on a test X server, the way a
// window manager would: its title, whether it is shown, its size, a resize
// and the close button (WM_DELETE_WINDOW).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros collide with the project's names.
#undef Status
#undef Bool

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qelm::desktop::testing {

class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_) Errors().Add(d_);
  }
  ~XClient() {
    if (!d_) return;
    Errors().Remove(d_);
    XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool Ok() const { return d_ != nullptr; }

  // A top-level window with this title; 0 when there is none.
  ::Window Find(const std::string& title) {
    ::Window root = DefaultRootWindow(d_), parent, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (XQueryTree(d_, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i)
        if (Title(children[i]) == title) found = children[i];
      if (children) XFree(children);
    }
    return found;
  }

  // _NET_WM_NAME (UTF-8) when set, else WM_NAME.
  std::string Title(::Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &n, &after, &data) == 0 &&
        data) {
      std::string utf8(reinterpret_cast<char*>(data), n);
      XFree(data);
      if (!utf8.empty()) return utf8;
    }
    char* name = nullptr;
    std::string out;
    if (XFetchName(d_, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }

  bool Viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }

  std::pair<int, int> Size(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return {a.width, a.height};
  }

  void Resize(::Window w, int width, int height) {
    XResizeWindow(d_, w, width, height);
    XFlush(d_);
  }

  void PressClose(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  // A window can go away between listing it and asking about it (the
  // program opens and closes its own). Xlib's default answer to that error
  // ends the process; on this client's connection it only means the window
  // is not there. Errors on other connections (GDK's in this process) go to
  // the handler that was there before.
  class ErrorFilter {
   public:
    void Add(Display* d) {
      std::lock_guard lock(mu_);
      if (!installed_) previous_ = XSetErrorHandler(&ErrorFilter::OnError), installed_ = true;
      ours_.insert(d);
    }
    void Remove(Display* d) {
      std::lock_guard lock(mu_);
      ours_.erase(d);
    }

   private:
    static int OnError(Display* d, XErrorEvent* e) {
      auto& f = Errors();
      XErrorHandler previous;
      {
        std::lock_guard lock(f.mu_);
        if (f.ours_.contains(d)) return 0;
        previous = f.previous_;
      }
      return previous ? previous(d, e) : 0;
    }
    std::mutex mu_;
    bool installed_ = false;
    XErrorHandler previous_ = nullptr;
    std::set<Display*> ours_;
  };
  static ErrorFilter& Errors() {
    static ErrorFilter f;
    return f;
  }

  Display* d_;
};

inline bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

}  // namespace qelm::desktop::testing
