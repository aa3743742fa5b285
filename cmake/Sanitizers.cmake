# Whole-build sanitizers: 'address' means ASan and UBSan together, 'thread' means TSan.
if(VARNOLT_SANITIZE STREQUAL "address")
  # GCC 12's -Wmaybe-uninitialized misfires on instrumented code (std::regex, std::function), and
  # with -Werror that would stop the build for no fault of ours.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(VARNOLT_SANITIZE STREQUAL "thread")
  # TSan cannot see a lone std::atomic_thread_fence, which Asio uses around handlers and in its
  # reference counts: GCC refuses such code under TSan, and the report would be wrong anyway. These
  # switch Asio to forms TSan understands (its scheduler hands work over under a mutex regardless).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
elseif(NOT VARNOLT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VARNOLT_SANITIZE must be empty, 'address' or 'thread'")
endif()
