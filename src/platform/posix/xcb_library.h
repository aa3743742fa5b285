// The XCB entry points the screen capture and the input injection call, from libxcb and its MIT-SHM,
// XTEST and XFIXES libraries, loaded when a screen or an injector is opened (see
// src/platform/shared_libraries.h). Private to the POSIX layer.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <expected>
#include <string>

#include "src/platform/shared_libraries.h"

namespace varnolt::platform {

// Each entry is the XCB function (or extension record) of the same name less its "xcb_" prefix.
struct XcbApi {
  static constexpr const char* kName = "the XCB libraries";
  static constexpr const char* kSonames[] = {"libxcb.so.1", "libxcb-shm.so.0", "libxcb-xtest.so.0",
                                             "libxcb-xfixes.so.0"};

  decltype(&xcb_connect) connect;
  decltype(&xcb_connection_has_error) connection_has_error;
  decltype(&xcb_disconnect) disconnect;
  decltype(&xcb_flush) flush;
  decltype(&xcb_generate_id) generate_id;
  decltype(&xcb_get_setup) get_setup;
  decltype(&xcb_setup_roots_iterator) setup_roots_iterator;
  decltype(&xcb_setup_pixmap_formats_iterator) setup_pixmap_formats_iterator;
  decltype(&xcb_screen_next) screen_next;
  decltype(&xcb_screen_allowed_depths_iterator) screen_allowed_depths_iterator;
  decltype(&xcb_depth_next) depth_next;
  decltype(&xcb_depth_visuals_iterator) depth_visuals_iterator;
  decltype(&xcb_format_next) format_next;
  decltype(&xcb_visualtype_next) visualtype_next;
  decltype(&xcb_get_extension_data) get_extension_data;
  decltype(&xcb_request_check) request_check;
  decltype(&xcb_discard_reply) discard_reply;
  decltype(&xcb_poll_for_event) poll_for_event;
  decltype(&xcb_get_geometry) get_geometry;
  decltype(&xcb_get_geometry_reply) get_geometry_reply;
  decltype(&xcb_get_image) get_image;
  decltype(&xcb_get_image_reply) get_image_reply;
  decltype(&xcb_get_image_data) get_image_data;
  decltype(&xcb_get_image_data_length) get_image_data_length;
  decltype(&xcb_get_keyboard_mapping) get_keyboard_mapping;
  decltype(&xcb_get_keyboard_mapping_reply) get_keyboard_mapping_reply;
  decltype(&xcb_get_keyboard_mapping_keysyms) get_keyboard_mapping_keysyms;
  decltype(&xcb_get_keyboard_mapping_keysyms_length) get_keyboard_mapping_keysyms_length;
  // MIT-SHM
  xcb_extension_t* shm_id;
  decltype(&xcb_shm_query_version) shm_query_version;
  decltype(&xcb_shm_query_version_reply) shm_query_version_reply;
  decltype(&xcb_shm_attach_checked) shm_attach_checked;
  decltype(&xcb_shm_detach) shm_detach;
  decltype(&xcb_shm_get_image) shm_get_image;
  decltype(&xcb_shm_get_image_reply) shm_get_image_reply;
  // XTEST
  xcb_extension_t* test_id;
  decltype(&xcb_test_get_version) test_get_version;
  decltype(&xcb_test_get_version_reply) test_get_version_reply;
  decltype(&xcb_test_fake_input_checked) test_fake_input_checked;
  // XFIXES
  xcb_extension_t* xfixes_id;
  decltype(&xcb_xfixes_query_version) xfixes_query_version;
  decltype(&xcb_xfixes_query_version_reply) xfixes_query_version_reply;
  decltype(&xcb_xfixes_get_cursor_image) xfixes_get_cursor_image;
  decltype(&xcb_xfixes_get_cursor_image_reply) xfixes_get_cursor_image_reply;
  decltype(&xcb_xfixes_get_cursor_image_cursor_image) xfixes_get_cursor_image_cursor_image;
  decltype(&xcb_xfixes_get_cursor_image_cursor_image_length) xfixes_get_cursor_image_cursor_image_length;

  void Bind(SymbolBinder& bind);
};

using XcbLease = LibraryLease<XcbApi>;

// Loads the XCB libraries (or takes another lease on them): "cannot load the XCB libraries:
// libxcb-xtest.so.0: cannot open shared object file: ..." when one is missing.
inline std::expected<XcbLease, std::string> AcquireXcb() { return AcquireLibraries<XcbApi>(); }

}  // namespace varnolt::platform
