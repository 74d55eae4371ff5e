# Precompiled headers for the heaviest headers the code includes: Poco
# (Foundation, JSON, Net), GoogleTest/GoogleMock and the web-engine layer
# (platform/cef). Parsing them is most of the compile time of a source file
# that uses them, and the suite compiles every file three times (release,
# asan, tsan).
#
# No folder asks for them: at the end of the configuration every C++ target
# of the project is looked at, and a target gets the precompiled header of
# exactly the libraries it compiles against (its own link libraries and what
# they pass on to it), so that a new target anywhere gets them too. Each
# such set of libraries has one small donor target that builds the header
# (headunit_pch_<set>_<pic|pie>), and its users take it with
# target_precompile_headers(REUSE_FROM). The donors live in the top folder:
# they are compiled with the build's own flags, so the sanitizer flavours
# build their own with their flags.
#
# A target is left alone when it
#   - uses none of those libraries,
#   - is a media-engine plug-in or compiles without exceptions or run-time
#     type information (dax_add_plugin, -fno-exceptions, -fno-rtti): a header
#     built with other flags must never reach it,
#   - or sets the target property HEADUNIT_NO_PCH to ON.
# A user whose flags still differ from its donor's where the compiler cares
# (a macro the headers read, say) is told so by a -Winvalid-pch warning, and
# the compiler then reads the headers as text: slower, never wrong.
#
# Only with HEADUNIT_PCH=ON (HeadunitOptions.cmake says why it is off by
# default). With ccache, compilations that use a precompiled header are
# cached only with the sloppiness ccache documents for them;
# HeadunitOptions.cmake then sets it for the build's compilations.

# The headers of each library set, in the order they are included. Standard
# headers come first: every set's users include them anyway.
set(_headunit_pch_std_headers
  <algorithm> <atomic> <chrono> <condition_variable> <functional> <map> <memory>
  <mutex> <set> <sstream> <string> <thread> <unordered_map> <vector>)
set(_headunit_pch_poco_headers
  <Poco/Exception.h> <Poco/SharedPtr.h> <Poco/Types.h> <Poco/String.h> <Poco/Timespan.h>)
set(_headunit_pch_json_headers
  <Poco/Dynamic/Var.h> <Poco/JSON/Object.h> <Poco/JSON/Array.h> <Poco/JSON/Parser.h>)
set(_headunit_pch_net_headers
  <Poco/Net/NetException.h> <Poco/Net/SocketAddress.h> <Poco/Net/StreamSocket.h>
  <Poco/Net/HTTPRequest.h> <Poco/Net/HTTPResponse.h> <Poco/Net/HTTPServerRequest.h>
  <Poco/Net/HTTPServerResponse.h> <Poco/Net/WebSocket.h>)
# (In angle brackets: a quoted name would be taken relative to this folder.)
set(_headunit_pch_cef_headers
  <include/cef_base.h> <include/base/cef_logging.h> <include/base/cef_bind.h>
  <include/cef_task.h> <include/cef_values.h> <include/wrapper/cef_closure_task.h>)
set(_headunit_pch_gtest_headers <gtest/gtest.h>)
set(_headunit_pch_gmock_headers <gmock/gmock.h>)

# Imported targets are seen only in the folder that found them, and the
# targets are looked at from the top folder.
find_package(Poco QUIET COMPONENTS Foundation JSON Net)

# The library that brings each set. A target gets the sets of exactly the
# libraries it compiles against: a header can pull in code of its library
# (Poco::Net's inline virtual functions, say), which a target that does not
# link that library cannot take. The donor links the same libraries, so it
# compiles with the same include paths and definitions as its users.
set(_headunit_pch_poco_target Poco::Foundation)
set(_headunit_pch_json_target Poco::JSON)
set(_headunit_pch_net_target Poco::Net)
set(_headunit_pch_cef_target cef)
set(_headunit_pch_gtest_target GTest::gtest)
set(_headunit_pch_gmock_target GTest::gmock)
set(_headunit_pch_sets poco json net cef gtest gmock)

# Appends to <out> the targets whose headers <target> compiles against: its
# link libraries and, from there on, what each passes on (the interface),
# leaving out what is passed only for linking.
function(_headunit_compile_closure out target)
  set(seen "")
  set(pending "")
  get_target_property(direct ${target} LINK_LIBRARIES)
  if(direct)
    list(APPEND pending ${direct})
  endif()
  while(pending)
    list(POP_FRONT pending item)
    # Generator expressions are skipped: $<LINK_ONLY:...>, the common one,
    # passes a library on for linking only.
    if(item MATCHES "^\\$<")
      continue()
    endif()
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND seen ${aliased})
      set(item ${aliased})
    endif()
    get_target_property(passed ${item} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND pending ${passed})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The donor of one library set for one kind of code (pic: libraries, pie:
# executables, plain: neither); made when first needed.
function(_headunit_pch_donor out sets kind)
  string(JOIN "_" name headunit_pch ${sets} ${kind})
  if(NOT TARGET ${name})
    set(source ${CMAKE_BINARY_DIR}/headunit_pch/${name}.cc)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Anchors the precompiled header of ${name}.\n")
    endif()
    add_library(${name} OBJECT ${source})
    set(headers ${_headunit_pch_std_headers})
    foreach(set IN LISTS sets)
      list(APPEND headers ${_headunit_pch_${set}_headers})
      target_link_libraries(${name} PRIVATE ${_headunit_pch_${set}_target})
    endforeach()
    target_link_libraries(${name} PRIVATE Threads::Threads)
    if(kind STREQUAL "pic")
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    elseif(kind STREQUAL "pie")
      # What an executable is compiled with when position-independent code
      # is on; the compiler refuses a header made with -fPIC there.
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    else()
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    endif()
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Sets <sets_out> to the library sets of <target> and <kind_out> to its kind
# of code (pic: libraries, pie: executables, plain: neither); both empty
# when the target is left alone.
function(_headunit_pch_wants sets_out kind_out target)
  set(${sets_out} "" PARENT_SCOPE)
  set(${kind_out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  get_target_property(opted_out ${target} HEADUNIT_NO_PCH)
  get_target_property(own_headers ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(imported OR opted_out OR own_headers OR reused OR target MATCHES "^headunit_pch_")
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options MATCHES "-fno-exceptions|-fno-rtti")
    return()
  endif()
  _headunit_compile_closure(closure ${target})
  set(sets "")
  foreach(set IN LISTS _headunit_pch_sets)
    if(${_headunit_pch_${set}_target} IN_LIST closure)
      list(APPEND sets ${set})
    endif()
  endforeach()
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
    set(kind pic)
  elseif(NOT pic)
    set(kind plain)
  elseif(type STREQUAL "EXECUTABLE")
    set(kind pie)
  else()
    set(kind pic)
  endif()
  set(${sets_out} ${sets} PARENT_SCOPE)
  set(${kind_out} ${kind} PARENT_SCOPE)
endfunction()

# Sets <cxx_out> to the C++ sources of <target> and <other_out> to its C and
# assembler ones (absolute paths).
function(_headunit_pch_sources cxx_out other_out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(cxx "")
  set(other "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${dir}/${source}")
    endif()
    if(source MATCHES "\\.(cc|cpp|cxx)$")
      list(APPEND cxx ${source})
    elseif(source MATCHES "\\.(c|S|s)$")
      list(APPEND other ${source})
    endif()
  endforeach()
  set(${cxx_out} ${cxx} PARENT_SCOPE)
  set(${other_out} ${other} PARENT_SCOPE)
endfunction()

function(_headunit_pch_targets_of out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _headunit_pch_targets_of(child_targets ${child})
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A header is worth building only for enough sources: building one costs
# about as much as compiling a few of its users, and a user that needs only
# part of it still loads all of it. A target whose set has too few sources
# takes the largest built set of the same kind within its own (the gtest
# set for a test that also uses Poco::Net, say), or none.
set(HEADUNIT_PCH_MIN_SOURCES 8 CACHE STRING
  "Fewest C++ sources that share a library set for its precompiled header to be built")

# Called once, after every folder has been read.
function(headunit_apply_precompiled_headers)
  if(NOT HEADUNIT_PCH)
    return()
  endif()
  _headunit_pch_targets_of(targets ${CMAKE_SOURCE_DIR})
  set(users "")
  set(keys "")
  foreach(target IN LISTS targets)
    _headunit_pch_wants(sets kind ${target})
    if(NOT sets)
      continue()
    endif()
    _headunit_pch_sources(cxx other ${target})
    if(NOT cxx)
      continue()
    endif()
    list(LENGTH cxx count)
    string(JOIN "_" key ${sets} ${kind})
    list(APPEND users ${target})
    set(key_of_${target} ${key})
    set(sets_of_${target} ${sets})
    set(kind_of_${target} ${kind})
    set(other_of_${target} ${other})
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(count_of_${key} 0)
      set(sets_of_${key} ${sets})
      set(kind_of_${key} ${kind})
    endif()
    math(EXPR count_of_${key} "${count_of_${key}} + ${count}")
  endforeach()
  set(built "")
  foreach(key IN LISTS keys)
    if(count_of_${key} GREATER_EQUAL HEADUNIT_PCH_MIN_SOURCES)
      list(APPEND built ${key})
    endif()
  endforeach()

  foreach(target IN LISTS users)
    set(choice "")
    if(key_of_${target} IN_LIST built)
      set(choice ${key_of_${target}})
    else()
      set(best_size 0)
      foreach(key IN LISTS built)
        if(NOT kind_of_${key} STREQUAL kind_of_${target})
          continue()
        endif()
        set(inside TRUE)
        foreach(set IN LISTS sets_of_${key})
          if(NOT set IN_LIST sets_of_${target})
            set(inside FALSE)
          endif()
        endforeach()
        list(LENGTH sets_of_${key} size)
        if(inside AND size GREATER best_size)
          set(choice ${key})
          set(best_size ${size})
        endif()
      endforeach()
    endif()
    if(NOT choice)
      continue()
    endif()
    _headunit_pch_donor(donor "${sets_of_${choice}}" ${kind_of_${choice}})
    message(DEBUG "${target}: precompiled header of ${donor}")
    target_precompile_headers(${target} REUSE_FROM ${donor})
    # A mismatch costs speed, not the build: see the top of this file.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
    if(other_of_${target})
      set_source_files_properties(${other_of_${target}} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL headunit_apply_precompiled_headers)
