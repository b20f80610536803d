# libpng and libjpeg for the Windows build. Debian ships both only for Linux, so their Debian
# source packages are fetched into the build tree and built here as static mingw libraries;
# zlib comes from libz-mingw-w64-dev. The framework's image codecs are the only users.
#
# Provides the interface library kestrune_windows_image_codecs.
include(ExternalProject)

find_path(KESTRUNE_MINGW_ZLIB_INCLUDE_DIR zlib.h REQUIRED)
# The static archive, never the import library of zlib1.dll.
find_library(KESTRUNE_MINGW_ZLIB_LIBRARY NAMES libz.a REQUIRED)

set(codecsRoot "${CMAKE_BINARY_DIR}/codecs")
set(codecsPrefix "${codecsRoot}/install")
set(codecsApt "${codecsRoot}/apt")
set(fetchScript "${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-debian-source.sh")

set(codecsCommonArgs
    -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${codecsPrefix}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON)

ExternalProject_Add(kestrune_libjpeg
    PREFIX "${codecsRoot}/libjpeg"
    SOURCE_DIR "${codecsRoot}/src/libjpeg-turbo"
    DOWNLOAD_COMMAND bash "${fetchScript}" libjpeg-turbo "${codecsRoot}/src/libjpeg-turbo" "${codecsApt}"
    CMAKE_ARGS ${codecsCommonArgs}
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target jpeg-static
    INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory ${codecsPrefix}/lib ${codecsPrefix}/include
        COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/libjpeg.a ${codecsPrefix}/lib/
        COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/jconfig.h <SOURCE_DIR>/jpeglib.h
            <SOURCE_DIR>/jmorecfg.h <SOURCE_DIR>/jerror.h <SOURCE_DIR>/jpegint.h ${codecsPrefix}/include/
        # The framework includes jpeglib.h inside a namespace after windows.h and expects
        # `boolean` there; it is unsigned char either way, so declare it unconditionally.
        COMMAND sed -i "s|^#ifndef __RPCNDR_H__.*|#if 1|" ${codecsPrefix}/include/jconfig.h
    BUILD_BYPRODUCTS ${codecsPrefix}/lib/libjpeg.a)

# The framework compiles its JPEG glue with JPEG_INTERNALS, hence jpegint.h.
# The second fetch waits for the first, which sets up the shared apt state.
ExternalProject_Add(kestrune_libpng
    DEPENDS kestrune_libjpeg
    PREFIX "${codecsRoot}/libpng"
    SOURCE_DIR "${codecsRoot}/src/libpng"
    DOWNLOAD_COMMAND bash "${fetchScript}" libpng1.6 "${codecsRoot}/src/libpng" "${codecsApt}"
    CMAKE_ARGS ${codecsCommonArgs}
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF
        -DPNG_HARDWARE_OPTIMIZATIONS=ON
        -DZLIB_INCLUDE_DIR=${KESTRUNE_MINGW_ZLIB_INCLUDE_DIR}
        -DZLIB_LIBRARY=${KESTRUNE_MINGW_ZLIB_LIBRARY}
    BUILD_BYPRODUCTS ${codecsPrefix}/lib/libpng16.a)

file(MAKE_DIRECTORY ${codecsPrefix}/include)

add_library(kestrune_windows_image_codecs INTERFACE)
add_dependencies(kestrune_windows_image_codecs kestrune_libpng kestrune_libjpeg)
target_include_directories(kestrune_windows_image_codecs SYSTEM INTERFACE
    ${codecsPrefix}/include ${KESTRUNE_MINGW_ZLIB_INCLUDE_DIR})
target_link_libraries(kestrune_windows_image_codecs INTERFACE
    ${codecsPrefix}/lib/libpng16.a ${codecsPrefix}/lib/libjpeg.a ${KESTRUNE_MINGW_ZLIB_LIBRARY})
