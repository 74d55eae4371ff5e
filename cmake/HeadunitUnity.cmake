# Unity builds: each target's sources are compiled in batches, one
# translation unit per batch, which costs a fraction of the CPU of compiling
# them one by one (headers are parsed once per batch). Every file-local name
# must therefore be unique within its target. A developer who rebuilds after
# small edits can switch them off (-DHEADUNIT_UNITY=OFF): an edit then
# recompiles one source instead of its batch. The batch size is the measured
# best (docs/build-and-test-times.md); 0 puts a whole target in one batch.
option(HEADUNIT_UNITY "Compile each target's sources in unity batches" ON)
set(HEADUNIT_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: the whole target)")
set(CMAKE_UNITY_BUILD ${HEADUNIT_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${HEADUNIT_UNITY_BATCH_SIZE})

# headunit_balance_unity_batches(<target> [MAX_BYTES <n>])
# CMake fills a target's batches in the order of its sources, eight at a
# time, so one batch can hold the three longest sources and the next the
# short ones; a batch's compile time follows the bytes of its sources. This
# cuts the same sources, in the same order, into the same number of batches
# (ceil(sources / batch size)), or into more when MAX_BYTES above 0 bounds a
# batch's bytes, at the points that make the largest batch smallest.
# Neighbouring sources stay together: they tend to share headers and the
# templates they instantiate, which a batch compiles once (spreading the
# largest sources over the batches regardless of order cost a seventh to
# a fifth more CPU). Sources kept out of batches stay out; a generated source not yet
# written counts as empty. A source that two targets of one folder share
# takes the batch the later one gives it.
function(headunit_balance_unity_batches target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAX_BYTES" "")
  if(NOT HEADUNIT_UNITY OR NOT HEADUNIT_UNITY_BATCH_SIZE GREATER 0)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(paths "")
  set(sizes "")
  set(total 0)
  set(largest 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    endif()
    get_source_file_property(skip "${source}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${folder}")
    set(size 0)
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      file(SIZE "${path}" size)
    endif()
    list(APPEND paths "${path}")
    list(APPEND sizes ${size})
    math(EXPR total "${total} + ${size}")
    if(size GREATER largest)
      set(largest ${size})
    endif()
  endforeach()
  list(LENGTH paths count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${count} + ${HEADUNIT_UNITY_BATCH_SIZE} - 1) / ${HEADUNIT_UNITY_BATCH_SIZE}")
  if(arg_MAX_BYTES GREATER 0)
    headunit_count_unity_batches(by_bytes "${sizes}" ${arg_MAX_BYTES})
    if(by_bytes GREATER batches)
      set(batches ${by_bytes})
    endif()
  endif()
  if(batches LESS 2)
    return()
  endif()
  # The smallest bound on a batch's bytes that cuts the sources into no
  # more batches than that.
  math(EXPR low "(${total} + ${batches} - 1) / ${batches}")
  if(largest GREATER low)
    set(low ${largest})
  endif()
  set(high ${total})
  while(low LESS high)
    math(EXPR middle "(${low} + ${high}) / 2")
    headunit_count_unity_batches(needed "${sizes}" ${middle})
    if(needed GREATER batches)
      math(EXPR low "${middle} + 1")
    else()
      set(high ${middle})
    endif()
  endwhile()
  headunit_cut_unity_batches(cut "${sizes}" ${low})
  foreach(path batch IN ZIP_LISTS paths cut)
    set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${batch})
  endforeach()
  set_property(TARGET ${target} PROPERTY UNITY_BUILD_MODE GROUP)
endfunction()

# The batch of each source, for sources of these sizes in this order, when
# a batch holds at most HEADUNIT_UNITY_BATCH_SIZE of them and, beyond its
# first, at most bound bytes.
function(headunit_cut_unity_batches out sizes bound)
  set(cut "")
  set(batch -1)
  set(bytes 0)
  set(held 0)
  foreach(size IN LISTS sizes)
    math(EXPR after "${bytes} + ${size}")
    if(held EQUAL 0 OR after GREATER bound OR held EQUAL HEADUNIT_UNITY_BATCH_SIZE)
      math(EXPR batch "${batch} + 1")
      set(after ${size})
      set(held 0)
    endif()
    set(bytes ${after})
    math(EXPR held "${held} + 1")
    list(APPEND cut ${batch})
  endforeach()
  set(${out} "${cut}" PARENT_SCOPE)
endfunction()

# How many batches that cut makes.
function(headunit_count_unity_batches out sizes bound)
  headunit_cut_unity_batches(cut "${sizes}" ${bound})
  list(POP_BACK cut last)
  math(EXPR batches "${last} + 1")
  set(${out} ${batches} PARENT_SCOPE)
endfunction()
