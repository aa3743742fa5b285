// The X11 screen through XCB: MIT-SHM when the server can share a segment with us, else GetImage.
#include "src/platform/screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "src/platform/posix/xcb_library.h"
#include "src/platform/posix/xcb_reply.h"
#include "src/platform/screen_layout.h"

namespace varnolt::platform {
namespace {

using Kind = CaptureError::Kind;

std::unexpected<CaptureError> Failure(Kind kind, std::string text) {
  return std::unexpected(CaptureError{kind, std::move(text)});
}

std::string XError(const char* request, const xcb_generic_error_t* error) {
  return std::string(request) + " failed with X error " + std::to_string(error->error_code);
}

// The one layout the capture hands out: 32 bits a pixel, least significant byte first, blue in the
// low byte, so memory reads B, G, R, X. Anything else (a 16-bit screen, a big-endian server) is
// refused rather than converted.
std::expected<void, CaptureError> CheckPixelFormat(const XcbApi& xcb, const xcb_setup_t* setup,
                                                   const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return Failure(Kind::kUnsupported, "the X server sends images most significant byte first");
  }
  if (screen->root_depth != 24 && screen->root_depth != 32) {
    return Failure(Kind::kUnsupported, "the screen's depth is " + std::to_string(screen->root_depth) + " bits");
  }
  bool format_ok = false;
  for (auto it = xcb.setup_pixmap_formats_iterator(setup); it.rem != 0; xcb.format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      format_ok = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
    }
  }
  if (!format_ok) {
    return Failure(Kind::kUnsupported, "the screen's pixels are not 32 bits wide");
  }
  for (auto depth = xcb.screen_allowed_depths_iterator(screen); depth.rem != 0; xcb.depth_next(&depth)) {
    for (auto visual = xcb.depth_visuals_iterator(depth.data); visual.rem != 0; xcb.visualtype_next(&visual)) {
      if (visual.data->visual_id != screen->root_visual) {
        continue;
      }
      if (visual.data->red_mask == 0xff0000 && visual.data->green_mask == 0xff00 && visual.data->blue_mask == 0xff) {
        return {};
      }
      return Failure(Kind::kUnsupported, "the screen's colour masks are not 8-bit red, green, blue");
    }
  }
  return Failure(Kind::kUnsupported, "the screen's visual is not listed");
}

void CopyRows(const std::uint8_t* source, ScreenSize size, std::span<std::uint8_t> pixels, std::size_t stride) {
  const auto row = static_cast<std::size_t>(size.width) * 4;
  if (stride == row) {
    std::memcpy(pixels.data(), source, row * static_cast<std::size_t>(size.height));
    return;
  }
  for (int y = 0; y < size.height; ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * stride, source + static_cast<std::size_t>(y) * row, row);
  }
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  // Owns the connection, made through xcb.
  X11ScreenCapture(XcbLease xcb, xcb_connection_t* connection, xcb_window_t root, ScreenSize size)
      : xcb_(std::move(xcb)), connection_(connection), root_(root), size_(size) {}

  ~X11ScreenCapture() override {
    if (segment_ != 0) {
      xcb_->shm_detach(connection_, segment_);
      xcb_->flush(connection_);
    }
    if (shared_ != nullptr) {
      shmdt(shared_);
    }
    xcb_->disconnect(connection_);
  }

  // Shares a segment of one screen's image with the server; false when the server has no MIT-SHM
  // or cannot attach the segment (a remote server, another IPC namespace): GetImage is used then.
  bool TryShareMemory() {
    const xcb_query_extension_reply_t* extension = xcb_->get_extension_data(connection_, xcb_->shm_id);
    if (extension == nullptr || extension->present == 0) {
      return false;
    }
    XcbReply<xcb_shm_query_version_reply_t> version(
        xcb_->shm_query_version_reply(connection_, xcb_->shm_query_version(connection_), nullptr));
    if (!version) {
      return false;
    }
    const std::size_t bytes = ImageBytes();
    // Private to this user: the X server is let in by attaching it, nobody else.
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id == -1) {
      return false;
    }
    // Writable: the pointer is drawn over the image where the server left it.
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t segment = xcb_->generate_id(connection_);
    XcbReply<xcb_generic_error_t> error(
        xcb_->request_check(connection_, xcb_->shm_attach_checked(connection_, segment, id, /*read_only=*/0)));
    // Once both sides hold it, the segment goes when the last one lets go, even if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      shmdt(address);
      return false;
    }
    shared_ = static_cast<std::uint8_t*>(address);
    segment_ = segment;
    return true;
  }

  // Draws the pointer into every capture from now on, through the XFIXES extension (version 4); false
  // when the server has none, and the captures go on without it.
  bool TryIncludeCursor(ScreenCaptureOptions::Cursor mode) {
    const xcb_query_extension_reply_t* extension = xcb_->get_extension_data(connection_, xcb_->xfixes_id);
    if (extension == nullptr || extension->present == 0) {
      return false;
    }
    // The client must say which version it speaks before any other request of the extension.
    XcbReply<xcb_xfixes_query_version_reply_t> version(
        xcb_->xfixes_query_version_reply(connection_, xcb_->xfixes_query_version(connection_, 4, 0), nullptr));
    if (!version || version->major_version < 1) {
      return false;
    }
    cursor_ = mode;
    return true;
  }

  ScreenSize Size() const override { return size_; }

  Method CaptureMethod() const override { return segment_ != 0 ? Method::kX11SharedMemory : Method::kX11GetImage; }

  std::expected<void, CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    if (!FitsFrame(size_, pixels.size(), stride)) {
      return Failure(Kind::kBadBuffer, "the frame buffer cannot hold a " + std::to_string(size_.width) + "x" +
                                           std::to_string(size_.height) + " image");
    }
    if (segment_ != 0) {
      auto shared = CaptureShared();
      if (!shared) {
        return std::unexpected(shared.error());
      }
      CopyRows(shared_, size_, pixels, stride);
      return {};
    }
    // The pointer's request goes out with the image's: both answers take one round trip.
    PendingCursor cursor_cookie = RequestCursor();
    // The root's geometry goes out with the image request, so both answers take one round trip.
    const auto geometry_cookie = xcb_->get_geometry(connection_, root_);
    const auto width = static_cast<std::uint16_t>(size_.width);
    const auto height = static_cast<std::uint16_t>(size_.height);
    const auto image_cookie = xcb_->get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, width, height, ~0U);
    auto geometry = CheckGeometry(geometry_cookie);
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_image_reply_t> image(xcb_->get_image_reply(connection_, image_cookie, &raw_error));
    XcbReply<xcb_generic_error_t> error(raw_error);
    if (!geometry) {
      return geometry;
    }
    if (!image) {
      return ImageFailure("GetImage", error.get());
    }
    if (static_cast<std::size_t>(xcb_->get_image_data_length(image.get())) < ImageBytes()) {
      return Failure(Kind::kCapture,
                     "GetImage returned " + std::to_string(xcb_->get_image_data_length(image.get())) + " bytes");
    }
    CopyRows(xcb_->get_image_data(image.get()), size_, pixels, stride);
    DrawCursorReply(cursor_cookie, pixels, stride);
    return {};
  }

  // Through the shared segment the image is read where the X server wrote it.
  std::expected<View, CaptureError> CaptureView() override {
    if (segment_ == 0) {
      return ScreenCapture::CaptureView();
    }
    auto shared = CaptureShared();
    if (!shared) {
      return std::unexpected(shared.error());
    }
    return View{shared_, static_cast<std::size_t>(size_.width) * 4};
  }

  const PointerState* Pointer() const override {
    return cursor_ == ScreenCaptureOptions::Cursor::kBeside && pointer_.serial != 0 ? &pointer_ : nullptr;
  }

 private:
  // Has the X server write the root window's image into the shared segment.
  std::expected<void, CaptureError> CaptureShared() {
    // The root's geometry goes out with the image request, so both answers take one round trip.
    const auto geometry_cookie = xcb_->get_geometry(connection_, root_);
    const auto image_cookie =
        xcb_->shm_get_image(connection_, root_, 0, 0, static_cast<std::uint16_t>(size_.width),
                            static_cast<std::uint16_t>(size_.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
    PendingCursor cursor_cookie = RequestCursor();
    auto geometry = CheckGeometry(geometry_cookie);
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> image(xcb_->shm_get_image_reply(connection_, image_cookie, &raw_error));
    XcbReply<xcb_generic_error_t> error(raw_error);
    if (!geometry) {
      return geometry;
    }
    if (!image) {
      return ImageFailure("ShmGetImage", error.get());
    }
    if (image->size < ImageBytes()) {
      return Failure(Kind::kCapture, "ShmGetImage returned " + std::to_string(image->size) + " bytes");
    }
    DrawCursorReply(cursor_cookie, std::span(shared_, ImageBytes()), static_cast<std::size_t>(size_.width) * 4);
    return {};
  }

  // The pointer's image asked for; a reply never read (a capture that failed) is let go of when
  // this goes, so none piles up in the connection.
  class PendingCursor {
   public:
    PendingCursor(const XcbApi* xcb, xcb_connection_t* connection,
                  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cookie)
        : xcb_(xcb), connection_(connection), cookie_(cookie) {}
    ~PendingCursor() {
      if (cookie_) xcb_->discard_reply(connection_, cookie_->sequence);
    }
    PendingCursor(const PendingCursor&) = delete;
    PendingCursor& operator=(const PendingCursor&) = delete;
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> Take() { return std::exchange(cookie_, std::nullopt); }

   private:
    const XcbApi* xcb_;
    xcb_connection_t* connection_;
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cookie_;
  };

  PendingCursor RequestCursor() {
    return {xcb_.get(), connection_,
            cursor_ != ScreenCaptureOptions::Cursor::kNone ? std::optional(xcb_->xfixes_get_cursor_image(connection_))
                                                           : std::nullopt};
  }

  // The pointer's image over the frame, where it is. A pointer the server cannot tell (its reply
  // lost) leaves the frame as captured: the picture matters more than the pointer.
  void DrawCursorReply(PendingCursor& pending, std::span<std::uint8_t> frame, std::size_t stride) {
    const auto cookie = pending.Take();
    if (!cookie) {
      return;
    }
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_->xfixes_get_cursor_image_reply(connection_, *cookie, nullptr));
    if (!cursor) {
      return;
    }
    const int length = xcb_->xfixes_get_cursor_image_cursor_image_length(cursor.get());
    const std::span<const std::uint32_t> pixels(xcb_->xfixes_get_cursor_image_cursor_image(cursor.get()),
                                                static_cast<std::size_t>(std::max(length, 0)));
    if (cursor_ == ScreenCaptureOptions::Cursor::kBeside) {
      // The position every time; the pixels only when the shape changed (a new serial).
      pointer_.shown = cursor->width > 0 && cursor->height > 0;
      pointer_.x = cursor->x;
      pointer_.y = cursor->y;
      if (pointer_.serial != cursor->cursor_serial + std::uint64_t{1}) {
        pointer_.serial = cursor->cursor_serial + std::uint64_t{1};  // 0 means none yet
        pointer_.hot_x = cursor->xhot;
        pointer_.hot_y = cursor->yhot;
        pointer_.width = cursor->width;
        pointer_.height = cursor->height;
        pointer_.argb.assign(pixels.begin(), pixels.end());
      }
      return;
    }
    const CursorImage image{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height, pixels};
    DrawCursor(image, frame, stride, size_);
  }

  std::size_t ImageBytes() const {
    return static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height) * 4;
  }

  std::expected<void, CaptureError> CheckGeometry(xcb_get_geometry_cookie_t cookie) {
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_->get_geometry_reply(connection_, cookie, nullptr));
    if (!geometry) {
      return Lost("GetGeometry");
    }
    if (geometry->width != size_.width || geometry->height != size_.height) {
      return Failure(Kind::kSizeChanged,
                     "the screen is now " + std::to_string(geometry->width) + "x" + std::to_string(geometry->height));
    }
    return {};
  }

  std::unexpected<CaptureError> ImageFailure(const char* request, const xcb_generic_error_t* error) {
    if (error == nullptr) {
      return Lost(request);
    }
    return Failure(Kind::kCapture, XError(request, error));
  }

  std::unexpected<CaptureError> Lost(const char* request) {
    if (xcb_->connection_has_error(connection_) != 0) {
      return Failure(Kind::kCapture, "the connection to the X server was lost");
    }
    return Failure(Kind::kCapture, std::string(request) + " got no answer");
  }

  XcbLease xcb_;  // kept loaded until the connection is closed
  xcb_connection_t* connection_;
  xcb_window_t root_;
  ScreenSize size_;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* shared_ = nullptr;
  ScreenCaptureOptions::Cursor cursor_ = ScreenCaptureOptions::Cursor::kNone;
  PointerState pointer_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> ScreenCapture::Open(const ScreenCaptureOptions& options) {
  const char* display = options.display.empty() ? std::getenv("DISPLAY") : options.display.c_str();
  if (display == nullptr || *display == '\0') {
    return Failure(Kind::kNoDisplay, "DISPLAY is not set");
  }
  auto loaded = AcquireXcb();
  if (!loaded) {
    return Failure(Kind::kNoLibrary, loaded.error());
  }
  XcbLease xcb = std::move(*loaded);
  int screen_number = 0;
  xcb_connection_t* connection = xcb->connect(display, &screen_number);
  if (const int error = xcb->connection_has_error(connection); error != 0) {
    xcb->disconnect(connection);
    return Failure(Kind::kConnect, "cannot connect to X display " + std::string(display) + " (XCB error " +
                                       std::to_string(error) + ")");
  }
  const xcb_setup_t* setup = xcb->get_setup(connection);
  auto screens = xcb->setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem != 0; ++i) {
    xcb->screen_next(&screens);
  }
  if (screens.rem == 0) {
    xcb->disconnect(connection);
    return Failure(Kind::kConnect,
                   "X display " + std::string(display) + " has no screen " + std::to_string(screen_number));
  }
  const xcb_screen_t* screen = screens.data;
  if (auto format = CheckPixelFormat(*xcb, setup, screen); !format) {
    xcb->disconnect(connection);
    return std::unexpected(std::move(format.error()));
  }
  auto capture = std::make_unique<X11ScreenCapture>(xcb, connection, screen->root,
                                                    ScreenSize{screen->width_in_pixels, screen->height_in_pixels});
  if (options.allow_shared_memory) {
    capture->TryShareMemory();
  }
  if (options.cursor != ScreenCaptureOptions::Cursor::kNone) {
    capture->TryIncludeCursor(options.cursor);
  }
  return capture;
}

}  // namespace varnolt::platform
