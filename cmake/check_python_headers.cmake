# A cross build compiles the module against the headers of an interpreter that runs elsewhere.
# Their pyconfig.h states the sizes and alignments of C types as that interpreter's machine
# has them; the module is sound only where the target's are the same, so compare them here.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${Python_INCLUDE_DIRS})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles([[
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/types.h>

#define SAME_SIZE(type, macro) static_assert(sizeof(type) == macro, #macro)
SAME_SIZE(short, SIZEOF_SHORT);
SAME_SIZE(int, SIZEOF_INT);
SAME_SIZE(long, SIZEOF_LONG);
SAME_SIZE(long long, SIZEOF_LONG_LONG);
SAME_SIZE(float, SIZEOF_FLOAT);
SAME_SIZE(double, SIZEOF_DOUBLE);
SAME_SIZE(long double, SIZEOF_LONG_DOUBLE);
SAME_SIZE(void*, SIZEOF_VOID_P);
SAME_SIZE(std::size_t, SIZEOF_SIZE_T);
SAME_SIZE(std::uintptr_t, SIZEOF_UINTPTR_T);
SAME_SIZE(wchar_t, SIZEOF_WCHAR_T);
SAME_SIZE(bool, SIZEOF__BOOL);
SAME_SIZE(std::time_t, SIZEOF_TIME_T);
SAME_SIZE(off_t, SIZEOF_OFF_T);
SAME_SIZE(pid_t, SIZEOF_PID_T);
SAME_SIZE(std::fpos_t, SIZEOF_FPOS_T);
SAME_SIZE(pthread_t, SIZEOF_PTHREAD_T);
SAME_SIZE(pthread_key_t, SIZEOF_PTHREAD_KEY_T);
static_assert(alignof(long) == ALIGNOF_LONG, "ALIGNOF_LONG");
static_assert(alignof(std::size_t) == ALIGNOF_SIZE_T, "ALIGNOF_SIZE_T");
static_assert(alignof(std::max_align_t) == ALIGNOF_MAX_ALIGN_T, "ALIGNOF_MAX_ALIGN_T");
#ifdef WORDS_BIGENDIAN
static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "WORDS_BIGENDIAN");
#else
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WORDS_BIGENDIAN");
#endif
int main() { return 0; }
]] TARNEL_PYTHON_HEADERS_FIT_TARGET)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT TARNEL_PYTHON_HEADERS_FIT_TARGET)
  message(FATAL_ERROR "The Python headers in ${Python_INCLUDE_DIRS} assume sizes of C types "
                      "that the target does not have; CMakeConfigureLog.yaml names them.")
endif()
