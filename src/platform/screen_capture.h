// The screen as pixels: opens the local display, reports its size, and copies what it shows into a
// frame buffer the caller owns, 4 bytes a pixel in memory order blue, green, red, then one byte that
// means nothing (BGRX; read as BGRA, its alpha is undefined), rows top to bottom, `stride` bytes
// apart.
//
// Linux: the X11 screen named by $DISPLAY (or by the options), through XCB, the root window of its
// default screen (every monitor of that screen); the image comes through a MIT-SHM segment shared
// with the X server when the server offers it and can attach our segment (not over a remote or
// forwarded connection, nor from another IPC namespace), else through plain GetImage requests, which
// carry the image over the connection (slower, one more copy). The pointer is part of the image
// only when asked for (drawn in, or kept beside it), from the XFIXES extension's cursor image.
// Wayland sessions are not covered: a Wayland compositor gives no client the screen through X11
// (under Xwayland the root window shows only X clients), and its own capture goes through the
// desktop portal's screen-cast request and PipeWire, which this layer does not speak.
//
// Windows: the virtual screen (every monitor), each monitor at its place on the desktop and any
// area no monitor shows black. Open takes DXGI Desktop Duplication when every monitor allows it:
// one duplication per monitor on a D3D11 device of its adapter, whose frames (only when the
// picture changed; otherwise the last one is kept) are copied into a CPU-readable texture and from
// there into the caller's buffer; d3d11.dll and dxgi.dll are loaded only then. A duplication lost
// to a desktop switch, a mode change or a full-screen program is made again once: when that fails,
// the capture fails (kCapture), and a monitor now of another size gives kSizeChanged. GDI (a
// BitBlt from the screen's device context into a DIB section, then copied into the caller's
// buffer) is used wherever any step of that fails or is not offered: no D3D11, remote sessions, a
// rotated monitor, Wine, too many duplications, or the options turn duplication off. Either way
// the process sees the screen only in its own desktop: not the secure desktop (UAC prompts, the
// lock screen) nor another session's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varnolt::platform {

struct ScreenSize {
  int width = 0;
  int height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct CaptureError {
  enum class Kind {
    kNoDisplay,    // no display to open ($DISPLAY unset, or no desktop for this process)
    kNoLibrary,    // a library the capture needs cannot be loaded (Linux: XCB and its extensions)
    kConnect,      // the display could not be reached
    kUnsupported,  // a pixel format other than 32-bit BGRX
    kBadBuffer,    // the caller's buffer or stride cannot hold the image
    kSizeChanged,  // the screen's size is no longer Size(): open the screen again
    kCapture,      // the system refused this image (the display went away, a desktop switch)
  };
  Kind kind;
  std::string text;  // what went wrong, for the log ("DISPLAY is not set")
};

struct ScreenCaptureOptions {
  // Linux: the X display to open ("" = $DISPLAY). Windows: unused.
  std::string display;
  // Linux: whether shared-memory capture may be used; off forces the GetImage path.
  bool allow_shared_memory = true;
  // Windows: whether DXGI Desktop Duplication may be used; off forces the GDI path.
  bool allow_desktop_duplication = true;
  // The pointer (Linux: through XFIXES, when the server has it; Windows: the cursor the system
  // shows, with either capture): left out, drawn into the image, or kept beside it (Pointer()) for
  // a viewer that draws it over the picture, which then stays free of it.
  enum class Cursor { kNone, kDrawn, kBeside };
  Cursor cursor = Cursor::kNone;
};

// The pointer as the screen shows it, kept beside the picture.
struct PointerState {
  bool shown = false;
  int x = 0;  // the hot spot, in the frame's pixels
  int y = 0;
  // The shape: the same serial, the same shape (its pixels are read again only when it changes).
  std::uint64_t serial = 0;
  int hot_x = 0;
  int hot_y = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // alpha, red, green, blue from the top byte; premultiplied
};

class ScreenCapture {
 public:
  enum class Method {
    kX11SharedMemory,  // MIT-SHM segment shared with the X server
    kX11GetImage,      // plain GetImage over the connection
    kGdi,              // BitBlt into a DIB section
    kDxgi,             // DXGI Desktop Duplication of every monitor
  };

  static std::expected<std::unique_ptr<ScreenCapture>, CaptureError> Open(const ScreenCaptureOptions& options = {});

  virtual ~ScreenCapture() = default;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // The screen's size when it was opened; every capture is this size.
  virtual ScreenSize Size() const = 0;
  virtual Method CaptureMethod() const = 0;

  // Copies the screen into pixels: Size().height rows of Size().width BGRX pixels, row r at
  // pixels[r * stride]. The stride must be at least 4 * width and the buffer must hold the last row.
  // When the screen's size has changed since Open, fails with kSizeChanged and writes nothing.
  virtual std::expected<void, CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) = 0;

  // The screen as captured now, in memory this object owns: Size().height rows of Size().width
  // BGRX pixels, stride bytes apart, valid until the next capture or until this object is gone.
  // Where the image already lies in memory the process can read (X11's shared segment) this spares
  // a copy of the whole screen per frame; elsewhere it is Capture into a buffer of the object's own.
  struct View {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
  };
  virtual std::expected<View, CaptureError> CaptureView();

  // With Cursor::kBeside, the pointer as of the last capture; otherwise (or before any capture, or
  // where the system cannot tell) nothing.
  virtual const PointerState* Pointer() const { return nullptr; }

 protected:
  ScreenCapture() = default;

 private:
  std::vector<std::uint8_t> own_pixels_;  // CaptureView's buffer where the image needs one
};

// The method's name for logs and tests: "x11-shm", "x11-getimage", "gdi", "dxgi".
const char* MethodName(ScreenCapture::Method method);

// Whether a buffer of this size holds an image of size with rows stride bytes apart.
bool FitsFrame(ScreenSize size, std::size_t buffer_bytes, std::size_t stride);

}  // namespace varnolt::platform
