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

# On glibc, a thread that ends with pthread_exit (as the interpreter ends a daemon thread that
# takes its lock back during finalization) is unwound by libgcc_s, which calls the personality
# routine of each C++ frame to run its destructors. Zig links its own unwinder into the module
# by default, and a personality routine bound to that unwinder cannot read libgcc_s's frames:
# the thread crashes. So the module's C++ runtime is bound to libgcc_s's unwinder instead, as
# g++ binds it. Zig has no libgcc_s for the target; a stub with the same name and versioned
# symbols (those of every glibc architecture's libgcc_s since GCC 4.2) stands in for it at link
# time, and the target's own libgcc_s.so.1 is loaded at run time. Linked first, its symbols
# leave the bundled unwinder's archive unused. musl has no forced unwinding (its pthread_exit
# runs no destructors), so musl targets keep the bundled unwinder and need no libgcc_s.
if(TARNEL_ZIG_TARGET MATCHES "-linux-gnu")
  set(unwind_versions "GCC_3.0" "GCC_3.3" "GCC_4.2.0")
  set(unwind_GCC_3.0 _Unwind_DeleteException _Unwind_Find_FDE _Unwind_ForcedUnwind
      _Unwind_GetDataRelBase _Unwind_GetGR _Unwind_GetIP _Unwind_GetLanguageSpecificData
      _Unwind_GetRegionStart _Unwind_GetTextRelBase _Unwind_RaiseException _Unwind_Resume
      _Unwind_SetGR _Unwind_SetIP)
  set(unwind_GCC_3.3 _Unwind_Backtrace _Unwind_FindEnclosingFunction _Unwind_GetCFA
      _Unwind_Resume_or_Rethrow)
  set(unwind_GCC_4.2.0 _Unwind_GetIPInfo)
  set(stub_dir "${zig_tools}/libgcc_s-stub")
  set(source "")
  set(map "")
  set(previous "")
  foreach(version IN LISTS unwind_versions)
    string(APPEND map "${version} {\n  global:\n")
    foreach(symbol IN LISTS unwind_${version})
      string(APPEND source "void ${symbol}(void) {}\n")
      string(APPEND map "    ${symbol};\n")
    endforeach()
    if(previous)
      string(APPEND map "} ${previous};\n")
    else()
      string(APPEND map "  local: *;\n};\n")
    endif()
    set(previous "${version}")
  endforeach()
  set(stub "${stub_dir}/libgcc_s.so.1")
  set(stub_inputs "${source}${map}${TARNEL_ZIG}")
  if(EXISTS "${stub}.inputs")
    file(READ "${stub}.inputs" old_inputs)
  endif()
  if(NOT EXISTS "${stub}" OR NOT old_inputs STREQUAL stub_inputs)
    file(WRITE "${stub_dir}/stub.c" "${source}")
    file(WRITE "${stub_dir}/stub.map" "${map}")
    execute_process(
      COMMAND "${TARNEL_ZIG}" cc -target "${TARNEL_ZIG_TARGET}" -shared -fPIC -nostdlib
              -Wl,-soname,libgcc_s.so.1 "-Wl,--version-script=${stub_dir}/stub.map"
              -o "${stub}" "${stub_dir}/stub.c"
      RESULT_VARIABLE stub_failed ERROR_VARIABLE stub_error)
    if(stub_failed)
      message(FATAL_ERROR "zig toolchain: the libgcc_s stub did not link: ${stub_error}")
    endif()
    file(WRITE "${stub}.inputs" "${stub_inputs}")
  endif()
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "\"${stub}\"")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "\"${stub}\"")
endif()
