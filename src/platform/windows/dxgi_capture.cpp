// The Windows screen through DXGI Desktop Duplication: one IDXGIOutputDuplication per monitor
// attached to the desktop, made on a D3D11 device of the monitor's adapter. A frame the compositor
// hands over is copied on the GPU into a CPU-readable staging texture kept per monitor; every
// capture maps each monitor's staging texture and copies its rows into the caller's frame at the
// monitor's place. A monitor whose picture did not change since the last capture gives no frame
// (AcquireNextFrame times out at once) and its staging texture still holds its picture, so the
// caller always gets the whole screen.
//
// Unlike GDI, no full-screen copy goes through the graphics driver when nothing changed, and the
// picture comes straight from the compositor's surface (full-screen programs included).
// d3d11.dll and dxgi.dll are loaded here, at run time: the executable still starts where they are
// missing, and GDI takes over.
#include "src/platform/windows/dxgi_capture.h"

#include <windows.h>

// windows.h first: the Direct3D headers build on it.
#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/windows/system_library.h"

namespace varnolt::platform::windows {
namespace {

using Microsoft::WRL::ComPtr;
using Kind = CaptureError::Kind;

// How long Open waits for each monitor's first picture (kFirstFrameTries waits of kFirstFrameWaitMs,
// 1 s in all), and a duplication made again after it was lost for its first picture. A new
// duplication's first frame is the whole picture and comes at once; a monitor that gives none in
// that time is not one to rely on.
constexpr UINT kFirstFrameWaitMs = 100;
constexpr int kFirstFrameTries = 10;

using CreateDxgiFactory1Fn = HRESULT(WINAPI*)(REFIID, void**);

std::unexpected<CaptureError> Failure(Kind kind, std::string text) {
  return std::unexpected(CaptureError{kind, std::move(text)});
}

std::string Failed(const char* call, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  return std::string(call) + " failed (" + code + ")";
}

std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

ScreenRect RectOf(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

bool Rotated(DXGI_MODE_ROTATION rotation) {
  return rotation != DXGI_MODE_ROTATION_IDENTITY && rotation != DXGI_MODE_ROTATION_UNSPECIFIED;
}

// Hands the frame back to the duplication however the copy ends: the next AcquireNextFrame fails
// while one is held.
class HeldFrame {
 public:
  explicit HeldFrame(IDXGIOutputDuplication* duplication) : duplication_(duplication) {}
  ~HeldFrame() { duplication_->ReleaseFrame(); }
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;

 private:
  IDXGIOutputDuplication* duplication_;
};

// One monitor: its duplication, the device that made it, and its last picture.
struct Monitor {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutput1> output;
  ComPtr<IDXGIOutputDuplication> duplication;
  ComPtr<ID3D11Texture2D> staging;  // the last picture, CPU-readable; null until the first frame
  DXGI_FORMAT staging_format = DXGI_FORMAT_UNKNOWN;
  ScreenRect desktop;   // where the monitor lies on the desktop
  ScreenRect in_frame;  // where its picture goes in the frame
};

enum class Refreshed {
  kNew,        // a new picture is in the staging texture
  kUnchanged,  // no new picture: the staging texture holds the last one
  kLost,       // the duplication is gone (desktop switch, mode change, full-screen program)
};

// Takes the monitor's next frame, waiting at most timeout_ms for one, into its staging texture.
std::expected<Refreshed, CaptureError> Refresh(Monitor& monitor, UINT timeout_ms) {
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  const HRESULT acquired = monitor.duplication->AcquireNextFrame(timeout_ms, &info, resource.GetAddressOf());
  if (acquired == DXGI_ERROR_WAIT_TIMEOUT) return Refreshed::kUnchanged;
  if (acquired == DXGI_ERROR_ACCESS_LOST) return Refreshed::kLost;
  if (FAILED(acquired)) return Failure(Kind::kCapture, Failed("AcquireNextFrame", acquired));
  const HeldFrame held(monitor.duplication.Get());
  // Only the pointer moved (the cursor is not part of the picture): the picture is the last one.
  if (info.LastPresentTime.QuadPart == 0 && monitor.staging) return Refreshed::kUnchanged;
  ComPtr<ID3D11Texture2D> texture;
  if (const HRESULT got = resource.As(&texture); FAILED(got)) {
    return Failure(Kind::kCapture, Failed("the desktop image's texture", got));
  }
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
    return Failure(Kind::kUnsupported, "the desktop image's format is " + std::to_string(desc.Format) + ", not BGRA");
  }
  if (static_cast<int>(desc.Width) != monitor.desktop.width ||
      static_cast<int>(desc.Height) != monitor.desktop.height) {
    return Failure(Kind::kSizeChanged,
                   "a monitor is now " + SizeText(static_cast<int>(desc.Width), static_cast<int>(desc.Height)));
  }
  if (!monitor.staging || monitor.staging_format != desc.Format) {
    D3D11_TEXTURE2D_DESC staging{};
    staging.Width = desc.Width;
    staging.Height = desc.Height;
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.Format = desc.Format;
    staging.SampleDesc.Count = 1;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    monitor.staging.Reset();
    if (const HRESULT made = monitor.device->CreateTexture2D(&staging, nullptr, monitor.staging.GetAddressOf());
        FAILED(made)) {
      return Failure(Kind::kCapture, Failed("CreateTexture2D", made));
    }
    monitor.staging_format = desc.Format;
  }
  monitor.context->CopyResource(monitor.staging.Get(), texture.Get());
  return Refreshed::kNew;
}

// Makes the monitor's duplication (again), for the monitor where it was when the capture opened.
std::expected<void, CaptureError> Duplicate(Monitor& monitor) {
  monitor.duplication.Reset();
  ComPtr<IDXGIOutputDuplication> duplication;
  if (const HRESULT made = monitor.output->DuplicateOutput(monitor.device.Get(), duplication.GetAddressOf());
      FAILED(made)) {
    // DXGI_ERROR_UNSUPPORTED (remote sessions, some drivers), DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
    // (too many duplications), E_ACCESSDENIED (the secure desktop), E_NOTIMPL (Wine).
    return Failure(Kind::kCapture, Failed("DuplicateOutput", made));
  }
  DXGI_OUTDUPL_DESC desc{};
  duplication->GetDesc(&desc);
  if (Rotated(desc.Rotation)) return Failure(Kind::kUnsupported, "a monitor is rotated");
  if (static_cast<int>(desc.ModeDesc.Width) != monitor.desktop.width ||
      static_cast<int>(desc.ModeDesc.Height) != monitor.desktop.height) {
    return Failure(Kind::kSizeChanged, "a monitor is now " + SizeText(static_cast<int>(desc.ModeDesc.Width),
                                                                      static_cast<int>(desc.ModeDesc.Height)));
  }
  monitor.duplication = std::move(duplication);
  return {};
}

class DxgiScreenCapture final : public ScreenCapture {
 public:
  explicit DxgiScreenCapture(ScreenCaptureOptions::Cursor cursor)
      : d3d11_(L"d3d11.dll"), dxgi_(L"dxgi.dll"), cursor_(cursor) {}

  // Every monitor's duplication and first picture.
  std::expected<void, CaptureError> Open() {
    if (!d3d11_) return Failure(Kind::kConnect, "d3d11.dll: " + d3d11_.LoadError());
    if (!dxgi_) return Failure(Kind::kConnect, "dxgi.dll: " + dxgi_.LoadError());
    const auto create_device = d3d11_.Find<PFN_D3D11_CREATE_DEVICE>("D3D11CreateDevice");
    const auto create_factory = dxgi_.Find<CreateDxgiFactory1Fn>("CreateDXGIFactory1");
    if (create_device == nullptr || create_factory == nullptr) {
      return Failure(Kind::kConnect, "D3D11CreateDevice or CreateDXGIFactory1 is missing");
    }
    ComPtr<IDXGIFactory1> factory;
    if (const HRESULT made = create_factory(IID_PPV_ARGS(factory.GetAddressOf())); FAILED(made)) {
      return Failure(Kind::kConnect, Failed("CreateDXGIFactory1", made));
    }
    for (UINT a = 0;; ++a) {
      ComPtr<IDXGIAdapter1> adapter;
      const HRESULT found = factory->EnumAdapters1(a, adapter.GetAddressOf());
      if (found == DXGI_ERROR_NOT_FOUND) break;
      if (FAILED(found)) return Failure(Kind::kConnect, Failed("EnumAdapters1", found));
      if (auto added = AddMonitors(adapter.Get(), create_device); !added) return added;
    }
    if (monitors_.empty()) return Failure(Kind::kNoDisplay, "no monitor is attached to the desktop");

    std::vector<ScreenRect> rects;
    for (const Monitor& m : monitors_) rects.push_back(m.desktop);
    screen_ = CurrentVirtualScreen();
    // The monitors must make up the virtual screen the system reports (they do not where the
    // process is not DPI-aware and the metrics are scaled): otherwise the sizes would disagree.
    if (const ScreenRect bounds = BoundingRect(rects); bounds != screen_) {
      return Failure(Kind::kUnsupported, "the monitors span " + SizeText(bounds.width, bounds.height) +
                                             ", the virtual screen is " + SizeText(screen_.width, screen_.height));
    }
    covered_ = CoversWithoutGaps(rects, screen_);
    for (Monitor& m : monitors_) {
      m.in_frame = PlaceInFrame(m.desktop, screen_);
      if (auto first = FirstPicture(m); !first) return first;
    }
    return {};
  }

  ScreenSize Size() const override { return {screen_.width, screen_.height}; }

  Method CaptureMethod() const override { return Method::kDxgi; }

  const PointerState* Pointer() const override {
    return cursor_ == ScreenCaptureOptions::Cursor::kBeside && pointer_.serial != 0 ? &pointer_ : nullptr;
  }

  std::expected<void, CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    const ScreenSize size = Size();
    if (!FitsFrame(size, pixels.size(), stride)) {
      return Failure(Kind::kBadBuffer,
                     "the frame buffer cannot hold a " + SizeText(size.width, size.height) + " image");
    }
    if (const ScreenRect now = CurrentVirtualScreen(); now != screen_) {
      return Failure(Kind::kSizeChanged, "the screen is now " + SizeText(now.width, now.height));
    }
    for (Monitor& m : monitors_) {
      auto refreshed = Refresh(m, 0);
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
      if (*refreshed == Refreshed::kLost) {
        if (auto again = Reduplicate(m); !again) return again;
      }
    }
    if (!covered_) ClearFrame(pixels, stride, size);
    for (Monitor& m : monitors_) {
      D3D11_MAPPED_SUBRESOURCE mapped{};
      if (const HRESULT got = m.context->Map(m.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(got)) {
        return Failure(Kind::kCapture, Failed("Map", got));
      }
      CopyIntoFrame(static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch, m.in_frame, pixels, stride, size);
      m.context->Unmap(m.staging.Get(), 0);
    }
    // Duplication leaves the pointer out of the picture.
    TakePointer(cursor_, screen_, pixels, stride, pointer_);
    return {};
  }

 private:
  // The monitors of one adapter that are attached to the desktop, with a device of that adapter
  // (a duplication is made only on a device of the monitor's own adapter).
  std::expected<void, CaptureError> AddMonitors(IDXGIAdapter1* adapter, PFN_D3D11_CREATE_DEVICE create_device) {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    for (UINT o = 0;; ++o) {
      ComPtr<IDXGIOutput> output;
      const HRESULT found = adapter->EnumOutputs(o, output.GetAddressOf());
      if (found == DXGI_ERROR_NOT_FOUND) return {};
      if (FAILED(found)) return Failure(Kind::kConnect, Failed("EnumOutputs", found));
      DXGI_OUTPUT_DESC desc{};
      if (const HRESULT got = output->GetDesc(&desc); FAILED(got)) {
        return Failure(Kind::kConnect, Failed("IDXGIOutput::GetDesc", got));
      }
      if (!desc.AttachedToDesktop) continue;
      // The duplication's picture of a rotated monitor is not turned: GDI's is.
      if (Rotated(desc.Rotation)) return Failure(Kind::kUnsupported, "a monitor is rotated");
      if (!device) {
        // D3D_DRIVER_TYPE_UNKNOWN: the device of this adapter, not of the default one.
        if (const HRESULT made =
                create_device(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, context.GetAddressOf());
            FAILED(made)) {
          return Failure(Kind::kConnect, Failed("D3D11CreateDevice", made));
        }
      }
      Monitor monitor;
      monitor.device = device;
      monitor.context = context;
      monitor.desktop = RectOf(desc.DesktopCoordinates);
      if (const HRESULT got = output.As(&monitor.output); FAILED(got)) {
        return Failure(Kind::kConnect, Failed("IDXGIOutput1", got));
      }
      if (auto made = Duplicate(monitor); !made) return made;
      monitors_.push_back(std::move(monitor));
    }
  }

  static std::expected<void, CaptureError> FirstPicture(Monitor& m) {
    for (int i = 0; i < kFirstFrameTries; ++i) {
      auto refreshed = Refresh(m, kFirstFrameWaitMs);
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
      if (*refreshed == Refreshed::kLost) return Failure(Kind::kCapture, "the duplication was lost at once");
      if (*refreshed == Refreshed::kNew) return {};
    }
    return Failure(Kind::kCapture, "a monitor gave no picture");
  }

  // Makes a lost duplication again, once, and takes its first picture if it comes at once; until
  // one comes, the last picture stands. A monitor now of another size, or now rotated, asks for a
  // new Open (kSizeChanged), which takes GDI for a rotated one.
  static std::expected<void, CaptureError> Reduplicate(Monitor& m) {
    if (auto made = Duplicate(m); !made) {
      if (made.error().kind == Kind::kSizeChanged || made.error().kind == Kind::kUnsupported) {
        return Failure(Kind::kSizeChanged, made.error().text);
      }
      return Failure(Kind::kCapture, "the screen was lost and cannot be duplicated again: " + made.error().text);
    }
    auto refreshed = Refresh(m, kFirstFrameWaitMs);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    if (*refreshed == Refreshed::kLost) return Failure(Kind::kCapture, "the screen was lost again");
    return {};
  }

  // Declared first so that they are unloaded last, after every COM object made from them.
  SystemLibrary d3d11_;
  SystemLibrary dxgi_;
  std::vector<Monitor> monitors_;
  ScreenRect screen_;
  bool covered_ = true;  // whether the monitors leave no part of the frame uncovered
  ScreenCaptureOptions::Cursor cursor_;
  PointerState pointer_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> OpenDxgiCapture(ScreenCaptureOptions::Cursor cursor) {
  auto capture = std::make_unique<DxgiScreenCapture>(cursor);
  if (auto opened = capture->Open(); !opened) return std::unexpected(std::move(opened.error()));
  return capture;
}

}  // namespace varnolt::platform::windows
