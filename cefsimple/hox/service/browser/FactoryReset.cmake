# browser_factory_reset: the browser's share of a head-unit factory reset:
# the service-registry listener, the registration at the factory-reset
# controller and the reset flow with its process-status pipe. Linked into the
# browser_service executable, hence position-independent.
#
# Included once by the folder that builds browser_rest_service.
find_package(Poco REQUIRED COMPONENTS Foundation JSON Net)

add_library(browser_factory_reset STATIC
  ${CMAKE_CURRENT_LIST_DIR}/factoryreset_listener.cc
  ${CMAKE_CURRENT_LIST_DIR}/factoryresetcontroller_listener.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_registry_listener.cc
)
set_target_properties(browser_factory_reset PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(browser_factory_reset
  PUBLIC browser_rest_service hox_clients fifo_read_handler cef Poco::JSON Poco::Foundation
  PRIVATE hox Threads::Threads)
