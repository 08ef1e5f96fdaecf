# Cross-builds with zig's bundled clang, libc headers and libc++, for release wheels
# (scripts/wheel) and the macOS build check (scripts/macos-build).
#
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DTARNEL_ZIG=/path/to/zig
#   -DTARNEL_ZIG_TARGET=x86_64-linux-gnu.2.28 | aarch64-linux-gnu.2.28 | x86_64-linux-musl |
#                       aarch64-macos | x86_64-macos
#
# TARNEL_ZIG defaults to a zig on PATH. CMake wants one program per tool, so small wrapper
# scripts that call zig with the target are written into the build directory.
foreach(var TARNEL_ZIG TARNEL_ZIG_TARGET)
  if(NOT DEFINED ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT TARNEL_ZIG)
  find_program(TARNEL_ZIG zig)
endif()
if(NOT TARNEL_ZIG OR NOT TARNEL_ZIG_TARGET)
  message(FATAL_ERROR "zig toolchain: set TARNEL_ZIG (the zig program) and TARNEL_ZIG_TARGET")
endif()
# try_compile projects read this file again and need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNEL_ZIG TARNEL_ZIG_TARGET)

string(REGEX MATCH "^[^-]+" zig_arch "${TARNEL_ZIG_TARGET}")
if(TARNEL_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-darwin-rules.cmake")
elseif(TARNEL_ZIG_TARGET MATCHES "-linux")
  set(CMAKE_SYSTEM_NAME Linux)
else()
  message(FATAL_ERROR "zig toolchain: unknown system in ${TARNEL_ZIG_TARGET}")
endif()
set(CMAKE_SYSTEM_PROCESSOR "${zig_arch}")

set(zig_tools "${CMAKE_BINARY_DIR}/zig-tools")
function(zig_wrapper name command)
  set(text "#!/bin/sh\nexec '${TARNEL_ZIG}' ${command} \"$@\"\n")
  set(path "${zig_tools}/${name}")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()
zig_wrapper(cc "cc -target ${TARNEL_ZIG_TARGET}")
zig_wrapper(c++ "c++ -target ${TARNEL_ZIG_TARGET}")
zig_wrapper(ar "ar")
zig_wrapper(ranlib "ranlib")

set(CMAKE_C_COMPILER "${zig_tools}/cc")
set(CMAKE_CXX_COMPILER "${zig_tools}/c++")
set(CMAKE_AR "${zig_tools}/ar" CACHE FILEPATH "archiver" FORCE)
set(CMAKE_RANLIB "${zig_tools}/ranlib" CACHE FILEPATH "ranlib" FORCE)

# Headers and libraries of the build machine (the interpreter's headers) stay visible: zig
# brings the target's libc itself.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
