# Read after CMake's rules for macOS (through CMAKE_USER_MAKE_RULES_OVERRIDE_CXX): zig's
# Mach-O linker does not make bundles (-bundle), so the module is linked as a dynamic library,
# which the interpreter loads the same way.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
