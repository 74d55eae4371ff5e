# cef_browser: the browser part of the web engine (browsers, frames, hosts,
# the client's handlers, request context and cookies, downloads, file
# streams) behind a scriptable engine: pages are fetched over HTTP with
# Poco, the engine's callbacks are played out on the UI thread, and tests
# read and raise engine events through "include/test/cef_engine_script.h".
include_guard(GLOBAL)
find_package(Poco REQUIRED COMPONENTS Foundation Net)

add_library(cef_browser STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/browser_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/cookie_manager_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/download_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/engine_script.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/file_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/frame_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/page_fetcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/process_message_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/request_context_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/request_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/browser/response_impl.cc
)
set_target_properties(cef_browser PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(cef_browser PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(cef_browser
  PUBLIC cef
  PRIVATE Poco::Net Poco::Foundation Threads::Threads)
