#include "src/platform/posix/xcb_library.h"

namespace varnolt::platform {

void XcbApi::Bind(SymbolBinder& bind) {
  bind("xcb_connect", connect);
  bind("xcb_connection_has_error", connection_has_error);
  bind("xcb_disconnect", disconnect);
  bind("xcb_flush", flush);
  bind("xcb_generate_id", generate_id);
  bind("xcb_get_setup", get_setup);
  bind("xcb_setup_roots_iterator", setup_roots_iterator);
  bind("xcb_setup_pixmap_formats_iterator", setup_pixmap_formats_iterator);
  bind("xcb_screen_next", screen_next);
  bind("xcb_screen_allowed_depths_iterator", screen_allowed_depths_iterator);
  bind("xcb_depth_next", depth_next);
  bind("xcb_depth_visuals_iterator", depth_visuals_iterator);
  bind("xcb_format_next", format_next);
  bind("xcb_visualtype_next", visualtype_next);
  bind("xcb_get_extension_data", get_extension_data);
  bind("xcb_request_check", request_check);
  bind("xcb_discard_reply", discard_reply);
  bind("xcb_poll_for_event", poll_for_event);
  bind("xcb_get_geometry", get_geometry);
  bind("xcb_get_geometry_reply", get_geometry_reply);
  bind("xcb_get_image", get_image);
  bind("xcb_get_image_reply", get_image_reply);
  bind("xcb_get_image_data", get_image_data);
  bind("xcb_get_image_data_length", get_image_data_length);
  bind("xcb_get_keyboard_mapping", get_keyboard_mapping);
  bind("xcb_get_keyboard_mapping_reply", get_keyboard_mapping_reply);
  bind("xcb_get_keyboard_mapping_keysyms", get_keyboard_mapping_keysyms);
  bind("xcb_get_keyboard_mapping_keysyms_length", get_keyboard_mapping_keysyms_length);
  bind("xcb_shm_id", shm_id);
  bind("xcb_shm_query_version", shm_query_version);
  bind("xcb_shm_query_version_reply", shm_query_version_reply);
  bind("xcb_shm_attach_checked", shm_attach_checked);
  bind("xcb_shm_detach", shm_detach);
  bind("xcb_shm_get_image", shm_get_image);
  bind("xcb_shm_get_image_reply", shm_get_image_reply);
  bind("xcb_test_id", test_id);
  bind("xcb_test_get_version", test_get_version);
  bind("xcb_test_get_version_reply", test_get_version_reply);
  bind("xcb_test_fake_input_checked", test_fake_input_checked);
  bind("xcb_xfixes_id", xfixes_id);
  bind("xcb_xfixes_query_version", xfixes_query_version);
  bind("xcb_xfixes_query_version_reply", xfixes_query_version_reply);
  bind("xcb_xfixes_get_cursor_image", xfixes_get_cursor_image);
  bind("xcb_xfixes_get_cursor_image_reply", xfixes_get_cursor_image_reply);
  bind("xcb_xfixes_get_cursor_image_cursor_image", xfixes_get_cursor_image_cursor_image);
  bind("xcb_xfixes_get_cursor_image_cursor_image_length", xfixes_get_cursor_image_cursor_image_length);
}

}  // namespace varnolt::platform
