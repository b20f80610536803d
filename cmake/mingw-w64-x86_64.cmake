# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KESTRUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KESTRUNE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The framework's CMake package is the build machine's: its modules are plain sources, and
# juceaide, which it imports, runs here during the build.
if(NOT JUCE_DIR)
    file(GLOB KESTRUNE_HOST_JUCE_DIRS /usr/lib/*/cmake/JUCE-* /usr/lib/cmake/JUCE-*)
    if(KESTRUNE_HOST_JUCE_DIRS)
        list(GET KESTRUNE_HOST_JUCE_DIRS 0 KESTRUNE_HOST_JUCE_DIR)
        set(JUCE_DIR "${KESTRUNE_HOST_JUCE_DIR}" CACHE PATH "The build machine's JUCE CMake package")
    endif()
endif()

# The compiler's own runtime (libgcc, libstdc++, winpthreads) goes into every binary, so that a
# module or test program needs nothing but the DLLs every Windows has.
set(KESTRUNE_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KESTRUNE_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KESTRUNE_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KESTRUNE_MINGW_STATIC_RUNTIME}")

# Debug objects of the framework are huge, and Debian's GNU ar and ld for mingw take many minutes
# over them; llvm-ar and lld (package lld) take seconds. Release builds keep the GNU tools.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    find_program(KESTRUNE_LLVM_AR NAMES llvm-ar llvm-ar-14)
    find_program(KESTRUNE_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14)
    find_program(KESTRUNE_LLD NAMES ld.lld ld.lld-14)
    if(KESTRUNE_LLVM_AR AND KESTRUNE_LLVM_RANLIB AND KESTRUNE_LLD)
        set(CMAKE_AR "${KESTRUNE_LLVM_AR}" CACHE FILEPATH "" FORCE)
        set(CMAKE_RANLIB "${KESTRUNE_LLVM_RANLIB}" CACHE FILEPATH "" FORCE)
        foreach(kind EXE SHARED MODULE)
            set(CMAKE_${kind}_LINKER_FLAGS_DEBUG_INIT "-fuse-ld=lld")
        endforeach()
    endif()
endif()
