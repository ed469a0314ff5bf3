# tarvex_cached_folder(<var> <script> <doc>): a cache path that, when left empty, is the last line
# that scripts/<script> prints (the folder of something it fetched or built and cached outside
# the clone).
function(tarvex_cached_folder var script doc)
  set(${var} "" CACHE PATH "${doc}")
  if(NOT ${var} STREQUAL "")
    return()
  endif()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/${script}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/${script} failed")
  endif()
  string(REGEX REPLACE ".*\n" "" out "${out}")
  set(${var} "${out}" CACHE PATH "${doc}" FORCE)
endfunction()
