// Window managers without desktop windows (i3 and other tiling managers): the wallpaper is
// the X root window's background, a pixmap named in _XROOTPMAP_ID and ESETROOT_PMAP_ID so
// that compositors and see-through terminals find it too, the way feh and nitrogen set it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include "platform/gtk/placement/picture_setting.hpp"
#include "platform/gtk/x11_property.hpp"

namespace morvane::gtk {
namespace {

// Two pixmaps matter here: `user_` belongs to whoever made it and is never freed, while `ours_` is
// created in `show` and freed by this class once a newer one or the user's takes its place.
class RootPixmap : public PictureSetting {
 public:
  RootPixmap() {
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
      gdk_display_ = display;
      display_ = GDK_DISPLAY_XDISPLAY(display);
      root_ = DefaultRootWindow(display_);
      root_id_ = XInternAtom(display_, "_XROOTPMAP_ID", False);
      esetroot_id_ = XInternAtom(display_, "ESETROOT_PMAP_ID", False);
    }
  }
  ~RootPixmap() override {
    if (display_ && ours_ != None) XFreePixmap(display_, ours_);
  }
  RootPixmap(const RootPixmap&) = delete;
  RootPixmap& operator=(const RootPixmap&) = delete;

  std::string_view name() const override { return "_XROOTPMAP_ID"; }
  bool reads_files() const override { return false; }

  std::expected<void, std::string> show(const Picture& picture) override {
    if (!display_) return std::unexpected(std::string("not an X11 display"));
    // The user's pixmap is read only once, before the first `set_root`; after that the property
    // names our own.
    if (!remembered_) {
      remembered_ = true;
      user_ = read_pixmap(root_id_);
    }
    const int screen = DefaultScreen(display_);
    const int width = DisplayWidth(display_, screen);
    const int height = DisplayHeight(display_, screen);
    // X errors arrive later than the call that caused them, and GDK's default handler ends the
    // program. The trap collects them instead.
    gdk_x11_display_error_trap_push(gdk_display_);
    const Pixmap pixmap = XCreatePixmap(display_, root_, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(DefaultDepth(display_, screen)));
    cairo_surface_t* target = cairo_xlib_surface_create(display_, pixmap, DefaultVisual(display_, screen), width, height);
    cairo_t* cr = cairo_create(target);
    cairo_set_source_surface(cr, picture.whole, -picture.bounds.x, -picture.bounds.y);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Drawing that cairo still holds back must reach the pixmap before `set_root` shows it through
    // plain Xlib calls.
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    set_root(pixmap);
    // Popping the trap waits for the server, so an error from any request since the push shows up
    // here.
    if (gdk_x11_display_error_trap_pop(gdk_display_) != 0) {
      XFreePixmap(display_, pixmap);
      return std::unexpected(std::string("the X server refused the root window's picture"));
    }
    // The previous pixmap goes only now, when the root and both properties name the new one. Freed
    // earlier, it would leave other programs following a dead id.
    if (ours_ != None) XFreePixmap(display_, ours_);
    ours_ = pixmap;
    return {};
  }

  void restore() override {
    if (!display_ || ours_ == None) return;
    gdk_x11_display_error_trap_push(gdk_display_);
    // The owner may have freed its pixmap since `show` read the id, so the server is asked whether
    // it still exists.
    if (user_ != None && pixmap_exists(user_)) {
      set_root(user_);
    } else {
      // With no picture to return to, the root turns black and both properties go, so that nobody
      // looks up the pixmap freed below.
      XSetWindowBackground(display_, root_, BlackPixel(display_, DefaultScreen(display_)));
      XDeleteProperty(display_, root_, root_id_);
      XDeleteProperty(display_, root_, esetroot_id_);
      XClearWindow(display_, root_);
    }
    XFreePixmap(display_, ours_);
    // This makes a second `restore` do nothing. `user_` stays, so a later `show` and `restore`
    // return to the same picture.
    ours_ = None;
    XSync(display_, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

 private:
  void set_root(Pixmap pixmap) {
    // For format 32 Xlib reads the data as an array of longs, which is the size of a Pixmap, so
    // its address can be passed directly.
    XChangeProperty(display_, root_, root_id_, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
    XChangeProperty(display_, root_, esetroot_id_, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(display_, root_, pixmap);
    // Setting a background does not repaint the window; clearing it does.
    XClearWindow(display_, root_);
    XSync(display_, False);
  }

  Pixmap read_pixmap(Atom property) {
    return static_cast<Pixmap>(read_x11_long(display_, root_, property, XA_PIXMAP).value_or(None));
  }

  bool pixmap_exists(Pixmap pixmap) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // A dead id makes the server raise an error. This inner trap catches it apart from the one
    // `restore` has open, so the result concerns this request alone.
    gdk_x11_display_error_trap_push(gdk_display_);
    const Status ok = XGetGeometry(display_, pixmap, &root, &x, &y, &width, &height, &border, &depth);
    return gdk_x11_display_error_trap_pop(gdk_display_) == 0 && ok != 0;
  }

  GdkDisplay* gdk_display_ = nullptr;
  Display* display_ = nullptr;
  Window root_ = 0;
  Atom root_id_ = None;
  Atom esetroot_id_ = None;
  bool remembered_ = false;
  Pixmap user_ = None;  // the picture someone else (feh, a desktop) left on the root
  Pixmap ours_ = None;
};

}  // namespace

std::unique_ptr<PictureSetting> make_root_pixmap() { return std::make_unique<RootPixmap>(); }

}  // namespace morvane::gtk
