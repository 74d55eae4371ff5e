# browser_engine_host: the browser-process classes of the browser service:
# the web-engine client of one browser instance (ZolbBrowser) with its
# delegate and listener interfaces, the web-app manager's command interface
# (watchers, command thread, dispatchers), touch translation and the
# on-screen keyboard bridge. Linked into browser_service, hence PIC.
include_guard(GLOBAL)

add_library(browser_engine_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/juxifc_dispatcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/juxifc_handler_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/juxifc_watcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/zolb_browser.cc
  ${CMAKE_CURRENT_LIST_DIR}/zolb_browser_ext.cc
  ${CMAKE_CURRENT_LIST_DIR}/hox/client/browser/speller/hox_fepuihandler_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/hox/client/browser/speller/speller_client_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/hox/client/input/hox_touch_message_handler.cc
)
set_target_properties(browser_engine_host PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Users include "zolb_browser.h" and "hox/client/...", as the service does.
target_include_directories(browser_engine_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# hox_clients: the instance client's state texts and the log prefix.
target_link_libraries(browser_engine_host
  PUBLIC cef cef_browser hox_clients
  PRIVATE zunder Threads::Threads)
