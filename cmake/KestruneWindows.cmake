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
    # The version record (1.1.0.0, company, product and description) that Windows shows in the
    # module's properties. This framework version writes one for apps only, so add it here
    # with the framework's own generator and the plug-in's identity.
    set(versionResource "${CMAKE_CURRENT_BINARY_DIR}/KestruneVersion.rc")
    add_custom_command(OUTPUT "${versionResource}"
        COMMAND juce::juceaide rcfile "$<TARGET_PROPERTY:Kestrune,JUCE_INFO_FILE>" "${versionResource}"
        DEPENDS "$<TARGET_PROPERTY:Kestrune,JUCE_INFO_FILE>"
        VERBATIM)
    # The module target lives in another directory, which must be told that the file is made.
    add_custom_target(kestrune_version_resource DEPENDS "${versionResource}")
    set_source_files_properties("${versionResource}" TARGET_DIRECTORY Kestrune_VST3 PROPERTIES GENERATED TRUE)
    target_sources(Kestrune_VST3 PRIVATE "${versionResource}")
    add_dependencies(Kestrune_VST3 kestrune_version_resource)

    # Symbols nearly double the module's size, and a host never needs them.
    target_link_options(Kestrune_VST3 PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)

    if(KESTRUNE_BUILD_WINDOWS_TESTS)
        enable_testing()
        set(KESTRUNE_WINDOWS_MODULE_TARGET Kestrune_VST3)
        add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
    endif()
endif()
