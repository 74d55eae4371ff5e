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
# A source with compile settings of its own (COMPILE_OPTIONS,
# COMPILE_DEFINITIONS, COMPILE_FLAGS or INCLUDE_DIRECTORIES on the source)
# reads the headers as text.
#
# A user is compiled exactly as its donor: the donor is keyed, beside the
# library set and kind of code, by every setting of the user that reaches the
# compiler's command line (its compile definitions and options with what its
# libraries pass on, its folder's definitions, its compile features, its
# visibility presets and language level), and is given them. clang refuses a
# header made with another visibility, position-independence or thread
# setting, or a macro defined otherwise, and silently drops from the headers
# a macro the user adds (so a -D_XOPEN_SOURCE=500 that Poco passes on would
# come after features.h has fixed it); gcc warns (-Winvalid-pch) and reads the
# headers as text. Neither happens when the settings are the same: with clang
# an invalid-pch warning is an error under HEADUNIT_WERROR like any other.
#
# Only with HEADUNIT_PCH=ON (HeadunitOptions.cmake says why it is on by
# default only in the sanitizer flavours built with clang). With ccache, compilations that use a precompiled header are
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
# executables, plain: neither) and one set of compile settings (<flags>, the
# name of the variables _headunit_pch_flags set); made when first needed.
function(_headunit_pch_donor out sets kind flags)
  string(JOIN "_" name headunit_pch ${sets} ${kind} ${${flags}_id})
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
    # The users' settings, whole: what the set's libraries pass on comes
    # twice, which CMake folds.
    if(${flags}_definitions)
      target_compile_definitions(${name} PRIVATE ${${flags}_definitions})
    endif()
    if(${flags}_options)
      target_compile_options(${name} PRIVATE ${${flags}_options})
    endif()
    if(${flags}_features)
      target_compile_features(${name} PRIVATE ${${flags}_features})
    endif()
    foreach(property IN LISTS _headunit_pch_flag_properties)
      if(NOT "${${flags}_${property}}" STREQUAL "")
        set_property(TARGET ${name} PROPERTY ${property} "${${flags}_${property}}")
      endif()
    endforeach()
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
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # clang records each header's modification time in the header it
      # builds and refuses it when one differs; ccache hands back a header
      # built before cmake_pch.hxx was written anew (a fresh build folder at
      # the same path), so it must record none.
      target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Target properties that change a compilation and are set on the donor as
# the user has them.
set(_headunit_pch_flag_properties
  CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN CXX_STANDARD CXX_STANDARD_REQUIRED
  CXX_EXTENSIONS COMPILE_FLAGS)

# A target's own compile definitions that the precompiled headers may read
# (anything else that is not a plain name, a generator expression say,
# counts as read).
set(_headunit_pch_read_definitions "^(_|POCO_|GTEST_|GMOCK_|CEF_|NDEBUG([=]|$)|[^A-Za-z_])")

# Sets, in the caller, <prefix>_definitions, <prefix>_options,
# <prefix>_features, <prefix>_<property> for each of
# _headunit_pch_flag_properties, and <prefix>_id: a short name of them all,
# equal for two targets exactly when they compile with the same settings.
# <closure> is the target's _headunit_compile_closure.
macro(_headunit_pch_flags prefix target closure)
  set(${prefix}_definitions "")
  set(${prefix}_options "")
  set(${prefix}_features "")
  get_target_property(_headunit_pch_dir ${target} SOURCE_DIR)
  get_directory_property(_headunit_pch_value DIRECTORY ${_headunit_pch_dir} COMPILE_DEFINITIONS)
  list(APPEND ${prefix}_definitions ${_headunit_pch_value})
  foreach(_headunit_pch_kind definitions options features)
    string(TOUPPER "COMPILE_${_headunit_pch_kind}" _headunit_pch_property)
    get_target_property(_headunit_pch_value ${target} ${_headunit_pch_property})
    if(_headunit_pch_value AND _headunit_pch_kind STREQUAL "definitions")
      # The target's own macros (the paths of its test data and programs,
      # mostly) are left to the target when no precompiled header can read
      # them: they then come after the headers, which is where they would
      # have taken effect. Reserved names, the precompiled libraries' own
      # prefixes and NDEBUG are read by those headers, and stay in.
      list(FILTER _headunit_pch_value INCLUDE REGEX "${_headunit_pch_read_definitions}")
    endif()
    if(_headunit_pch_value)
      list(APPEND ${prefix}_${_headunit_pch_kind} ${_headunit_pch_value})
    endif()
    foreach(_headunit_pch_lib IN LISTS ${closure})
      get_target_property(_headunit_pch_value ${_headunit_pch_lib} INTERFACE_${_headunit_pch_property})
      if(_headunit_pch_value)
        list(APPEND ${prefix}_${_headunit_pch_kind} ${_headunit_pch_value})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES ${prefix}_${_headunit_pch_kind})
  endforeach()
  # Distinct macros and features do not depend on their order; options may.
  list(SORT ${prefix}_definitions)
  list(SORT ${prefix}_features)
  set(_headunit_pch_all "${${prefix}_definitions}|${${prefix}_options}|${${prefix}_features}")
  foreach(_headunit_pch_property IN LISTS _headunit_pch_flag_properties)
    get_target_property(_headunit_pch_value ${target} ${_headunit_pch_property})
    if(NOT _headunit_pch_value)
      set(_headunit_pch_value "")
    endif()
    set(${prefix}_${_headunit_pch_property} "${_headunit_pch_value}")
    string(APPEND _headunit_pch_all "|${_headunit_pch_value}")
  endforeach()
  string(MD5 _headunit_pch_value "${_headunit_pch_all}")
  string(SUBSTRING "${_headunit_pch_value}" 0 8 ${prefix}_id)
endmacro()

# Sets <sets_out> to the library sets of <target>, <kind_out> to its kind
# of code (pic: libraries, pie: executables, plain: neither) and
# <closure_out> to its _headunit_compile_closure; all empty when the target
# is left alone.
function(_headunit_pch_wants sets_out kind_out closure_out target)
  set(${sets_out} "" PARENT_SCOPE)
  set(${kind_out} "" PARENT_SCOPE)
  set(${closure_out} "" PARENT_SCOPE)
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
  _headunit_compile_closure(closure ${target})
  # What its libraries pass on counts too.
  get_target_property(options ${target} COMPILE_OPTIONS)
  foreach(lib IN LISTS closure)
    get_target_property(passed ${lib} INTERFACE_COMPILE_OPTIONS)
    if(passed)
      list(APPEND options ${passed})
    endif()
  endforeach()
  if(options MATCHES "-fno-exceptions|-fno-rtti")
    return()
  endif()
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
  set(${closure_out} ${closure} PARENT_SCOPE)
endfunction()

# Sets <cxx_out> to the C++ sources of <target> that can take its
# precompiled header and <other_out> to the rest: C and assembler sources
# and C++ ones with compile settings of their own (absolute paths).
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
    set(own "")
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ${property})
      endif()
    endforeach()
    if(source MATCHES "\\.(cc|cpp|cxx)$" AND NOT own)
      list(APPEND cxx ${source})
    elseif(source MATCHES "\\.(c|S|s|cc|cpp|cxx)$")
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
# takes the largest built set of the same kind and compile settings within
# its own (the gtest set for a test that also uses Poco::Net, say), or none.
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
    _headunit_pch_wants(sets kind closure ${target})
    if(NOT sets)
      continue()
    endif()
    _headunit_pch_sources(cxx other ${target})
    if(NOT cxx)
      continue()
    endif()
    list(LENGTH cxx count)
    _headunit_pch_flags(flags_of_${target} ${target} closure)
    set(id ${flags_of_${target}_id})
    string(JOIN "_" key ${sets} ${kind} ${id})
    list(APPEND users ${target})
    set(key_of_${target} ${key})
    set(sets_of_${target} ${sets})
    set(kind_of_${target} ${kind})
    set(id_of_${target} ${id})
    set(other_of_${target} ${other})
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(count_of_${key} 0)
      set(sets_of_${key} ${sets})
      set(kind_of_${key} ${kind})
      set(id_of_${key} ${id})
      # Every target of the key has these settings.
      set(flags_of_${key} flags_of_${target})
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
        if(NOT kind_of_${key} STREQUAL kind_of_${target} OR NOT id_of_${key} STREQUAL id_of_${target})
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
      message(DEBUG "${target}: no precompiled header (${count_of_${key_of_${target}}} sources share its settings)")
      continue()
    endif()
    _headunit_pch_donor(donor "${sets_of_${choice}}" ${kind_of_${choice}} ${flags_of_${choice}})
    message(DEBUG "${target}: precompiled header of ${donor}")
    target_precompile_headers(${target} REUSE_FROM ${donor})
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # gcc, should a setting the key does not hold still differ, reads the
      # headers as text: slower, not wrong (clang would refuse the header).
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
    endif()
    if(other_of_${target})
      set_source_files_properties(${other_of_${target}} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL headunit_apply_precompiled_headers)
