# What the Windows cross build adds to the plug-in (see scripts/test-windows.sh): libpng and
# libjpeg for the framework's image codecs, a stripped module, and the module tests that run
# under Wine.
option(KESTRUNE_BUILD_WINDOWS_TESTS "Build the Windows module tests, which run under Wine" ON)

if(TARGET Kestrune)
    include(${CMAKE_CURRENT_LIST_DIR}/KestruneWindowsImageCodecs.cmake)
    target_link_libraries(Kestrune PRIVATE kestrune_windows_image_codecs)
    add_dependencies(Kestrune kestrune_libpng kestrune_libjpeg)
endif()

if(TARGET Kestrune_VST3)
    # Symbols nearly double the module's size, and a host never needs them.
    target_link_options(Kestrune_VST3 PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)

    if(KESTRUNE_BUILD_WINDOWS_TESTS)
        enable_testing()
        set(KESTRUNE_WINDOWS_MODULE_TARGET Kestrune_VST3)
        add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
    endif()
endif()
