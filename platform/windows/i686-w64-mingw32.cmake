# The 32-bit Windows build with Debian's mingw-w64 cross compiler.
#
# The POSIX thread model gives std::thread and std::mutex. Everything links
# its C and C++ runtimes in statically, so the connector DLL a host loads
# needs nothing but the host DLL and the system's own libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ISC_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ISC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ISC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ISC_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${ISC_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${ISC_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ISC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
