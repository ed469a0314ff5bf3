# Every tree compiles through ccache when it is there. Paths are hashed relative to the clone and
# the working folder is left out, so a fresh clone in another folder (a CI run, a second work
# tree) reuses what an earlier clone compiled, debug builds included.
find_program(TARVEX_CCACHE ccache)
if(TARVEX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_tarvex_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true ${TARVEX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_tarvex_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tarvex_launcher})
endif()
