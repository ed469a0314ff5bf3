# tarvex_embed(<out_cpp> SYMBOL <name> FILE <path> [BROTLI])
# Generates a .cpp defining `extern const std::span<const std::uint8_t> <name>` at build time.
find_program(BROTLI_EXECUTABLE brotli REQUIRED)
function(tarvex_embed out_cpp)
  cmake_parse_arguments(E "BROTLI" "SYMBOL;FILE" "" ${ARGN})
  get_filename_component(abs "${E_FILE}" ABSOLUTE)
  set(input "${abs}")
  set(deps "${abs}")
  if(E_BROTLI)
    set(input "${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}.br")
    add_custom_command(OUTPUT "${input}"
      COMMAND ${BROTLI_EXECUTABLE} -q 11 -f -o "${input}" "${abs}"
      DEPENDS "${abs}" VERBATIM)
    set(deps "${input}")
  endif()
  add_custom_command(OUTPUT "${out_cpp}"
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out_cpp} -DSYMBOL=${E_SYMBOL}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS "${deps}" ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake VERBATIM)
endfunction()
